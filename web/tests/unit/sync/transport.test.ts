import { describe, expect, it } from "vitest";
import type { ApiSession } from "@/services";
import { SyncError, sendRequest } from "@/store/sync";
import type { SessionFetch } from "@/store/sync/transport";

const session: ApiSession = { profileId: "p", database: "u-1", generation: 1 };
const json = (value: unknown, status = 200) => new Response(JSON.stringify(value), { status });

async function failure(reply: () => Response | Promise<Response>, method = "POST"): Promise<SyncError> {
  const fetchFn: SessionFetch = () => Promise.resolve().then(reply);
  try {
    await sendRequest(fetchFn, session, { method, path: "/api/x", body: {} });
  } catch (error) {
    return error as SyncError;
  }
  throw new Error("no failure");
}

const thrown = (error: unknown) => () => {
  throw error;
};

describe("transport classification", () => {
  it.each<[string, () => Response, string, Partial<SyncError>]>([
    [
      "a cut connection on POST",
      thrown(new TypeError("x")),
      "POST",
      { message: "请求未完成", code: "SYNC_NETWORK", retryable: true, uncertain: true },
    ],
    ["a cut connection on GET", thrown(new TypeError("x")), "GET", { uncertain: false }],
    [
      "a final service error",
      thrown(Object.assign(new Error("x"), { code: "AUTH_REAUTH_REQUIRED", retryable: false })),
      "POST",
      { code: "AUTH_REAUTH_REQUIRED", retryable: false },
    ],
    [
      "401",
      () => json({}, 401),
      "POST",
      { message: "请重新登录", code: "SYNC_AUTH", retryable: false, uncertain: false },
    ],
    [
      "404",
      () => json({}, 404),
      "POST",
      { message: "请求失败 (404)", code: "SYNC_HTTP", retryable: false, uncertain: false },
    ],
    ["408 on POST", () => json({}, 408), "POST", { retryable: true, uncertain: true }],
    ["429", () => json({}, 429), "POST", { retryable: true, uncertain: false }],
    ["503 on POST", () => json({}, 503), "POST", { retryable: true, uncertain: true }],
    ["503 on GET", () => json({}, 503), "GET", { retryable: true, uncertain: false }],
    [
      "a body that is no JSON",
      () => new Response("<html>"),
      "POST",
      { code: "SYNC_RESPONSE", retryable: false, uncertain: true },
    ],
    ["an array body", () => json([]), "POST", { code: "SYNC_RESPONSE" }],
    [
      "a code that is an object",
      () => json({ code: {} }),
      "GET",
      { code: "SYNC_RESPONSE", uncertain: false },
    ],
    ["a missing code", () => json({ data: 1 }), "POST", { code: "SYNC_RESPONSE" }],
    ["a sign-in code", () => json({ code: 200035 }), "POST", { code: "SYNC_AUTH", retryable: false }],
    [
      "a refusal",
      () => json({ code: 230005 }),
      "POST",
      { message: "服务端拒绝了此修改", code: "230005", retryable: false, uncertain: false },
    ],
  ])("%s", async (_label, reply, method, expected) => {
    const error = await failure(reply, method);
    expect(error).toBeInstanceOf(SyncError);
    expect(error).toMatchObject(expected);
  });

  it("a session change while the body is read passes unchanged", async () => {
    const changed = Object.assign(new Error("changed"), { code: "API_SESSION_CHANGED" });
    const body = new ReadableStream({ pull: (controller) => controller.error(changed) });
    const error = await failure(() => new Response(body));
    expect(error).toBe(changed);
  });

  it("sends JSON with the application's headers and returns the envelope's data", async () => {
    const seen: { input: unknown; init: RequestInit; session: ApiSession }[] = [];
    const fetchFn: SessionFetch = (input, init, pinned) => {
      seen.push({ input, init, session: pinned });
      return Promise.resolve(json({ code: "0", data: { ok: 1 } }));
    };
    const data = await sendRequest(fetchFn, session, {
      method: "put",
      path: "/api/reading/v2/records",
      body: { a: 1 },
    });
    expect(data).toEqual({ ok: 1 });
    expect(seen[0]).toEqual({
      input: "/api/reading/v2/records",
      init: {
        method: "PUT",
        headers: { "content-type": "application/json", "x-app-name": "quorvelai" },
        body: '{"a":1}',
      },
      session,
    });
  });
});
