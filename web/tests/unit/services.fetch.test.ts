import { afterEach, describe, expect, it, vi } from "vitest";
import {
  BASE_URL,
  byteStream,
  drain,
  freshServices,
  json,
  manualStream,
  stageShell,
  stubFetch,
} from "./servicesSupport";

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const MiB = 1 << 20;

describe("authenticated fetch: the request", () => {
  it("sends the context's headers to its origin only, without the caller's credentials", async () => {
    stageShell();
    const sent = stubFetch(() => json({ code: 0 }));
    const services = await freshServices();
    services.setInterfaceLanguageSource(() => "fr");
    const response = await services.authenticatedFetch("/api/books?page=2", {
      headers: {
        "x-token": "forged",
        Cookie: "a=b",
        Authorization: "Bearer forged",
        "x-g-token": "forged",
        "x-quorvel-generation": "9",
        "content-length": "5",
        "x-caller": "kept",
      },
    });
    expect(response.status).toBe(200);
    const [request] = sent;
    expect(request?.url).toBe(`${BASE_URL}api/books?page=2`);
    expect(request?.init).toMatchObject({ method: "GET", credentials: "omit", redirect: "error" });
    expect(Object.fromEntries(request!.headers)).toEqual({
      "x-app-name": "quorvelai",
      "x-device-id": "device-1",
      "x-g-token": "t1",
      "x-lang": "fr",
      "x-os": "linux/12/x86_64",
      "x-caller": "kept",
    });
  });

  it("forwards keep-alive, still without the caller's credentials", async () => {
    stageShell();
    const sent = stubFetch(() => json({ code: 0 }));
    const services = await freshServices();
    await services.authenticatedFetch("/api/reading/pdf-parses/t1/cancel", {
      method: "POST",
      body: "{}",
      keepalive: true,
      credentials: "same-origin",
    });
    await services.authenticatedFetch("/api/a");
    expect(sent[0]?.init).toMatchObject({ keepalive: true, credentials: "omit" });
    expect(sent[0]!.headers.get("x-g-token")).toBe("t1");
    expect(sent[1]?.init).not.toHaveProperty("keepalive");
  });

  it("strips every one of the nineteen headers, and keeps the context's own", async () => {
    stageShell();
    const sent = stubFetch(() => json({ code: 0 }));
    const services = await freshServices();
    const forged = Object.fromEntries(services.STRIPPED_REQUEST_HEADERS.map((name) => [name, "forged"]));
    await services.authenticatedFetch("/api/a", { method: "POST", body: "{}", headers: forged });
    const headers = Object.fromEntries(sent[0]!.headers);
    expect(Object.values(headers)).not.toContain("forged");
    expect(headers["x-g-token"]).toBe("t1");
    expect(headers["x-lang"]).toBe("en-US");
  });

  it.each([
    ["/api/reading/podcasts", "linux"],
    ["/api/reading/podcasts/7", "linux"],
    ["/api/reading/podcastsx", "linux/12/x86_64"],
  ])("x-os on %s is %s", async (path, os) => {
    stageShell();
    const sent = stubFetch(() => json({ code: 0 }));
    const services = await freshServices();
    await services.authenticatedFetch(path);
    expect(sent[0]!.headers.get("x-os")).toBe(os);
  });

  it("refuses targets outside the service paths before any shell call", async () => {
    const stage = stageShell();
    stubFetch(() => json({ code: 0 }));
    const services = await freshServices();
    await expect(services.authenticatedFetch("https://elsewhere.test/api/a")).rejects.toThrow(
      new TypeError("Authenticated requests must target a Quorvel service path"),
    );
    expect(stage.fake.calls).toHaveLength(0);
  });

  it("sends a body of exactly 32 MiB and refuses one byte more before any context call", async () => {
    const stage = stageShell();
    const sent = stubFetch(() => json({ code: 0 }));
    const services = await freshServices();
    await services.authenticatedFetch("/api/upload", { method: "POST", body: new Uint8Array(32 * MiB) });
    expect((sent[0]?.init.body as Uint8Array).byteLength).toBe(32 * MiB);
    expect(stage.contextCalls()).toHaveLength(1);

    const streamed = byteStream(32 * MiB + 1, 4 * MiB);
    await expect(
      services.authenticatedFetch("/api/upload", {
        method: "PUT",
        body: streamed,
        duplex: "half",
      } as RequestInit),
    ).rejects.toMatchObject({ code: "API_REQUEST_INVALID", message: "Request body exceeds 32 MiB" });
    await expect(
      services.authenticatedFetch("/api/upload", { method: "POST", body: new Uint8Array(32 * MiB + 1) }),
    ).rejects.toMatchObject({ code: "API_REQUEST_INVALID" });
    expect(stage.contextCalls()).toHaveLength(1);
    expect(sent).toHaveLength(1);
  });

  it("passes errors of the shell's commands on unchanged", async () => {
    const stage = stageShell();
    const refusal = {
      code: "UPDATE_REQUIRED",
      message: "Update Quorvel to continue using online features.",
      retryable: false,
    };
    stage.fake.handle("get_webview_request_context", () => {
      throw refusal;
    });
    stubFetch(() => json({ code: 0 }));
    const services = await freshServices();
    await expect(services.authenticatedFetch("/api/a")).rejects.toEqual(refusal);
  });

  it("passes the caller's abort reason on, before and during the request", async () => {
    stageShell();
    stubFetch(
      ({ init }) =>
        new Promise((_resolve, reject) =>
          init.signal!.addEventListener("abort", () => reject(init.signal!.reason)),
        ),
    );
    const services = await freshServices();
    const before = new AbortController();
    before.abort("early");
    await expect(services.authenticatedFetch("/api/a", { signal: before.signal })).rejects.toBe("early");
    const during = new AbortController();
    const pending = services.authenticatedFetch("/api/a", { signal: during.signal });
    await vi.waitFor(() => expect(vi.mocked(fetch)).toHaveBeenCalled());
    during.abort("late");
    await expect(pending).rejects.toBe("late");
  });
});

describe("authenticated fetch: rejected credentials", () => {
  it.each([
    [
      "401 with any body",
      false,
      () => new Response("nope", { status: 401, headers: { "content-type": "text/html" } }),
      true,
    ],
    ["guest 200007", false, () => json({ code: 200007 }), true],
    ["guest 200007 as text", false, () => json({ code: "200007" }), true],
    ["account 200007", true, () => json({ code: 200007 }), false],
    ["account 200000", true, () => json({ code: 200000 }), true],
    ["account 200001", true, () => json({ code: "200001" }), true],
    ["account 200035", true, () => json({ code: 200035 }), true],
    ["guest 200035", false, () => json({ code: 200035 }), false],
    [
      "text/plain envelope",
      false,
      () => new Response('{"code":200007}', { headers: { "content-type": "text/plain" } }),
      true,
    ],
    ["no content type", false, () => new Response(new TextEncoder().encode('{"code":200007}')), true],
    [
      "octet-stream",
      false,
      () => new Response('{"code":200007}', { headers: { "content-type": "application/octet-stream" } }),
      false,
    ],
    [
      "unparsable JSON",
      false,
      () => new Response("{code", { headers: { "content-type": "application/json" } }),
      false,
    ],
    ["success", false, () => json({ code: 0 }), false],
  ])("%s (account context: %s) is a rejection: %s", async (_what, account, answer, rejected) => {
    const stage = stageShell({ account });
    stubFetch(answer, () => json({ code: 0, data: "second" }));
    const services = await freshServices();
    const response = await services.authenticatedFetch("/api/a");
    expect(stage.contextCalls().map((call) => call.rejectedVersion ?? null)).toEqual(
      rejected ? [null, "v1"] : [null],
    );
    if (rejected) expect(await response.json()).toEqual({ code: 0, data: "second" });
  });

  it("two 401s: one renewal with the rejected version, one invalidation, then AUTH_REAUTH_REQUIRED", async () => {
    const stage = stageShell();
    const sent = stubFetch(() => new Response("", { status: 401 }));
    const services = await freshServices();
    await expect(services.authenticatedFetch("/api/a")).rejects.toMatchObject({
      code: "AUTH_REAUTH_REQUIRED",
      message: "Authentication rejected",
      retryable: false,
    });
    const calls = stage
      .contextCalls()
      .map(({ rejectedVersion, invalidate }) => ({ rejectedVersion, invalidate }));
    expect(calls).toEqual([
      { rejectedVersion: undefined, invalidate: false },
      { rejectedVersion: "v1", invalidate: false },
      { rejectedVersion: "v2", invalidate: true },
    ]);
    expect(sent.map((request) => request.headers.get("x-g-token"))).toEqual(["t1", "t2"]);
  });
});

describe("authenticated fetch: limits and time", () => {
  it.each([
    ["/api/file", 64 * MiB, "application/octet-stream", true],
    ["/api/file", 64 * MiB + 1, "application/octet-stream", false],
    ["/zxkf/messaging/file/v1/download", 100 * MiB, "application/octet-stream", true],
    ["/zxkf/messaging/file/v1/download", 100 * MiB + 1, "application/octet-stream", false],
    ["/api/stream", 80 * MiB, "text/event-stream", true],
  ])("%s with %i bytes of %s passes: %s", async (path, size, type, passes) => {
    stageShell();
    stubFetch(() => new Response(byteStream(size, 4 * MiB), { headers: { "content-type": type } }));
    const services = await freshServices();
    const response = await services.authenticatedFetch(path, { headers: { accept: type } });
    if (passes) expect(await drain(response)).toBe(size);
    else
      await expect(drain(response)).rejects.toMatchObject({
        code: "API_RESPONSE_TOO_LARGE",
        message: "Response too large",
      });
  });

  it("times out after 60 s, also while the body is read; an event stream is never cut", async () => {
    vi.useFakeTimers();
    stageShell();
    const bodies: ReturnType<typeof manualStream>[] = [];
    stubFetch(({ headers }) => {
      const body = manualStream();
      bodies.push(body);
      return new Response(body.stream, {
        headers: { "content-type": headers.get("accept") ?? "application/json" },
      });
    });
    const services = await freshServices();
    const plain = await services.authenticatedFetch("/api/slow", {
      headers: { accept: "application/octet-stream" },
    });
    const reading = drain(plain);
    const outcome = reading.then(
      () => "finished",
      (error: DOMException) => `${error.name}: ${error.message}`,
    );
    await vi.advanceTimersByTimeAsync(59_999);
    bodies[0]!.push("{");
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe("TimeoutError: Request timed out");

    const stream = await services.authenticatedFetch("/api/events", {
      headers: { accept: "text/event-stream" },
    });
    const streamed = drain(stream);
    for (let minute = 0; minute < 5; minute += 1) {
      bodies[1]!.push("data: x\n\n");
      await vi.advanceTimersByTimeAsync(60_000);
    }
    bodies[1]!.end();
    expect(await streamed).toBe(5 * 9);
  });
});

describe("authenticated fetch: session changes", () => {
  it("a request of generation 3 fails as soon as the generation becomes 4, mid-body too", async () => {
    const stage = stageShell();
    const body = manualStream();
    stubFetch(() => new Response(body.stream, { headers: { "content-type": "application/octet-stream" } }));
    const services = await freshServices();
    const response = await services.authenticatedFetch("/api/file");
    const reader = response.body!.getReader();
    body.push("first");
    expect((await reader.read()).value?.byteLength).toBe(5);
    stage.changeSession(4);
    body.push("second");
    await expect(reader.read()).rejects.toMatchObject({ code: "API_SESSION_CHANGED" });
    // A request pinned to the old session fails before it is sent.
    const old = { profileId: "profile-1", database: "AppFileSystem", generation: 3 };
    await expect(services.authenticatedFetch("/api/a", {}, old)).rejects.toMatchObject({
      code: "API_SESSION_CHANGED",
    });
  });

  it("concurrent callers share one session load and one context call", async () => {
    const stage = stageShell();
    stubFetch(() => json({ code: 0 }));
    const services = await freshServices();
    await Promise.all(Array.from({ length: 5 }, () => services.authenticatedFetch("/api/a")));
    expect(stage.sessionCalls()).toBe(1);
    expect(stage.contextCalls()).toHaveLength(1);
  });

  it("a cache cleared during an in-flight context call starts the call over", async () => {
    const stage = stageShell();
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const original = stage.fake;
    let first = true;
    const answer = (args: { profileId: string; generation: number }) => ({
      refreshAfter: Date.now() + 60_000,
      baseUrl: BASE_URL,
      headers: { "x-g-token": first ? "stale" : "fresh" },
      credentialVersion: first ? "stale" : "fresh",
      account: args.generation < 0,
    });
    original.handle("get_webview_request_context", async (args) => {
      if (first) {
        await held;
        const value = answer(args);
        first = false;
        return value;
      }
      return answer(args);
    });
    const sent = stubFetch(() => json({ code: 0 }));
    const services = await freshServices();
    const pending = services.authenticatedFetch("/api/a");
    await vi.waitFor(() => expect(stage.contextCalls()).toHaveLength(1));
    original.emit("quorvel://auth-state-changed", {});
    release();
    await pending;
    await services.authenticatedFetch("/api/b");
    expect(stage.contextCalls()).toHaveLength(2);
    expect(sent.map((request) => request.headers.get("x-g-token"))).toEqual(["fresh", "fresh"]);
  });
});
