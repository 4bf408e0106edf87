import { afterEach, describe, expect, it, vi } from "vitest";
import { freshServices, json, stageShell, stubFetch } from "./servicesSupport";

afterEach(() => {
  vi.unstubAllGlobals();
});

async function client(answer: () => Response | Promise<Response>) {
  const stage = stageShell();
  const sent = stubFetch(answer);
  const services = await freshServices();
  const toasts: unknown[] = [];
  services.eventBus.on("globalMessage", (event) => void toasts.push(event.detail));
  const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
  const entries: { event: string; metadata: unknown }[] = [];
  (await import("@/log")).setLogSink((entry) => entries.push(entry));
  const reported = () =>
    entries.filter((entry) => entry.event === "app.business_exception").map((entry) => entry.metadata);
  return { services, sent, toasts, errors, stage, reported };
}

describe("HTTP client envelopes", () => {
  it.each([
    ["code 0", { code: 0, data: 1 }, "resolves", 0],
    ['code "0"', { code: "0", data: 1 }, "resolves", 0],
    ["no code (a record)", { name: "file" }, "resolves", 0],
    ["code 1001", { code: 1001, message: "x" }, "rejects", 1],
    ["code 200000", { code: 200000, message: "token" }, "rejects", 0],
    ["code 200001", { code: "200001", message: "token" }, "rejects", 0],
    ["code 200007", { code: 200007, message: "guest" }, "rejects", 0],
  ])("%s: %s with %i toasts", async (_what, envelope, outcome, toastCount) => {
    const { services, toasts } = await client(() => json(envelope));
    const call = services.httpClient.get("https://elsewhere.test/x");
    if (outcome === "resolves") await expect(call).resolves.toEqual(envelope);
    else await expect(call).rejects.toEqual(envelope);
    await Promise.resolve();
    expect(toasts).toHaveLength(toastCount);
  });

  it("a failed envelope toasts its message as text once, unless silenced", async () => {
    const markup = "<img src=x onerror=alert(1)>";
    const { services, toasts } = await client(() => json({ code: 1001, message: markup }));
    const error = await services.httpClient.get("/api/x").catch((failure: unknown) => failure);
    expect(toasts).toEqual([{ msgType: "error", content: markup }]);
    expect(services.wasShown(error)).toBe(true);
    for (const option of [{ silent: true }, { skipGlobalBusinessError: true }]) {
      const quiet = await services.httpClient.get("/api/x", option).catch((failure: unknown) => failure);
      expect(services.wasShown(quiet)).toBe(false);
    }
    expect(toasts).toHaveLength(1);
  });

  it("an empty answer rejects with ERROR REQUEST; text and files come back as they are", async () => {
    const { services } = await client(() => new Response(null, { status: 204 }));
    await expect(services.httpClient.get("/api/x")).rejects.toMatchObject({
      status: 204,
      error: new Error("ERROR REQUEST"),
    });
    vi.unstubAllGlobals();
    stubFetch(() => new Response("plain words", { headers: { "content-type": "text/plain" } }));
    await expect(services.httpClient.get("/api/x")).resolves.toBe("plain words");
  });

  it("sends JSON bodies with the client's headers and the query", async () => {
    const { services, sent } = await client(() => json({ code: 0 }));
    await services.httpClient.post(
      "/api/share/addToShelf",
      { shareId: "s" },
      { params: { a: 1, skip: undefined } },
    );
    await services.shareApi.addToShelf("s", ["b1"]);
    await services.shareApi.shareDetail("s 1");
    expect(
      sent.map((request) => [request.init.method, request.url.replace(/^https:\/\/service\.test/, "")]),
    ).toEqual([
      ["POST", "/api/share/addToShelf?a=1"],
      ["POST", "/api/share/addToShelf"],
      ["GET", "/api/share/detail?shareId=s+1"],
    ]);
    expect(sent[1]!.init.body).toEqual(
      new TextEncoder().encode('{"shareId":"s","bookIds":["b1"],"returnExisted":false}'),
    );
    expect(sent[0]!.headers.get("content-type")).toBe("application/json;charset=UTF-8");
    expect(sent[0]!.headers.get("x-app-name")).toBe("quorvelai");
  });
});

describe("HTTP client failures", () => {
  it("offline: fails at once, without a request or a report", async () => {
    const { services, sent, reported, errors } = await client(() => json({ code: 0 }));
    vi.spyOn(navigator, "onLine", "get").mockReturnValue(false);
    await expect(services.httpClient.get("/api/x?token=1")).rejects.toMatchObject({
      name: "OfflineError",
      message: "Network Error: You are offline",
    });
    expect(sent).toHaveLength(0);
    expect(reported()).toEqual([]);
    expect(errors).toHaveBeenCalledWith(
      "[API请求失败]",
      expect.objectContaining({ url: "/api/x", method: "GET" }),
    );
  });

  it.each([
    ["API_SESSION_CHANGED", () => Object.assign(new Error("changed"), { code: "API_SESSION_CHANGED" })],
    ["CanceledError", () => Object.assign(new Error("canceled"), { name: "CanceledError" })],
    ["RefreshTokenError", () => Object.assign(new Error("refresh"), { name: "RefreshTokenError" })],
    [
      "LoginSessionExpiredError",
      () => Object.assign(new Error("expired"), { name: "LoginSessionExpiredError" }),
    ],
  ])("%s is rejected unchanged and quietly", async (_name, make) => {
    const failure = make();
    const { services, toasts, reported } = await client(() => Promise.reject(failure));
    await expect(services.httpClient.get("https://elsewhere.test/x")).rejects.toBe(failure);
    expect(toasts).toEqual([]);
    expect(reported()).toEqual([]);
  });

  it("other failures are printed, reported as REQ_FAILED and shown once", async () => {
    const { services, toasts, reported, errors } = await client(() => json({ code: 9 }, { status: 502 }));
    const error = await services.httpClient.get("/api/x?secret=1").catch((failure: unknown) => failure);
    expect(error).toMatchObject({ status: 502, response: { status: 502, data: { code: 9 } } });
    expect(services.wasShown(error)).toBe(true);
    expect(toasts).toEqual([{ msgType: "error", content: "Request failed with status code 502" }]);
    expect(reported()).toEqual([{ eventType: "REQ_FAILED", errorCode: 502 }]);
    expect(errors).toHaveBeenCalledWith(
      "[API请求失败]",
      expect.objectContaining({ url: "/api/x", status: 502 }),
    );
  });

  it("the caller's abort is a quiet cancellation", async () => {
    const { services, toasts, reported, sent } = await client(
      () =>
        new Promise<Response>((_resolve, reject) =>
          sent[0]!.init.signal!.addEventListener("abort", () => reject(sent[0]!.init.signal!.reason)),
        ),
    );
    const controller = new AbortController();
    const call = services.httpClient.get("https://elsewhere.test/x", { signal: controller.signal });
    await vi.waitFor(() => expect(sent).toHaveLength(1));
    controller.abort();
    await expect(call).rejects.toMatchObject({ name: "CanceledError" });
    expect(toasts).toEqual([]);
    expect(reported()).toEqual([]);
  });
});
