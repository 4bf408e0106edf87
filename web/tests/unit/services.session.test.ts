import { afterEach, describe, expect, it, vi } from "vitest";
import { installNativeFake } from "../support/nativeFake";
import { BASE_URL, freshServices, stageShell } from "./servicesSupport";

afterEach(() => {
  vi.useRealTimers();
});

const loadSessionModule = async () => {
  await freshServices();
  return import("@/services/apiSession");
};

describe("API session", () => {
  it("is loaded once for concurrent callers, frozen, and dropped when the shell says it changed", async () => {
    const stage = stageShell();
    const { loadApiSession } = await freshServices();
    const [a, b] = await Promise.all([loadApiSession(), loadApiSession()]);
    expect(a).toBe(b);
    expect(Object.isFrozen(a)).toBe(true);
    expect(stage.sessionCalls()).toBe(1);
    stage.changeSession(4);
    expect((await loadApiSession()).generation).toBe(4);
    expect(stage.sessionCalls()).toBe(2);
  });

  it("a load that overlaps a change reads again instead of caching the old session", async () => {
    const stage = stageShell();
    let answers = 0;
    stage.fake.handle("get_api_session", () => {
      answers += 1;
      // The change arrives while the first answer is on its way.
      if (answers === 1) stage.changeSession(4);
      return { profileId: "profile-1", database: "AppFileSystem", generation: answers === 1 ? 3 : 4 };
    });
    const { loadApiSession, assertApiSession } = await freshServices();
    expect((await loadApiSession()).generation).toBe(4);
    await expect(
      assertApiSession({ profileId: "profile-1", database: "AppFileSystem", generation: 3 }),
    ).rejects.toMatchObject({
      code: "API_SESSION_CHANGED",
      message: "The API session changed",
      retryable: false,
    });
  });

  it("a failed load fails the caller unless the session changed meanwhile", async () => {
    const stage = stageShell();
    stage.fake.handle("get_api_session", () => {
      throw { code: "STORAGE_INIT_FAILED", message: "disk", retryable: false };
    });
    const { loadApiSession } = await freshServices();
    await expect(loadApiSession()).rejects.toMatchObject({ code: "STORAGE_INIT_FAILED" });
    let calls = 0;
    stage.fake.handle("get_api_session", () => {
      calls += 1;
      if (calls === 1) {
        stage.changeSession();
        throw { code: "STORAGE_INIT_FAILED", message: "busy", retryable: true };
      }
      return { ...stage.session };
    });
    expect((await loadApiSession()).generation).toBe(4);
  });

  it("a watcher that could not be installed is tried again on the next use", async () => {
    const stage = stageShell();
    const listen = window.__QUORVEL_NATIVE__!.listen;
    let refuse = true;
    Object.defineProperty(window, "__QUORVEL_NATIVE__", {
      configurable: true,
      value: {
        ...window.__QUORVEL_NATIVE__,
        listen: (event: string, handler: (payload: string, event: string) => void) =>
          refuse ? Promise.reject(new Error("no listener")) : listen(event, handler),
      },
    });
    const { loadApiSession } = await freshServices();
    await expect(loadApiSession()).rejects.toThrow("no listener");
    refuse = false;
    await loadApiSession();
    expect(stage.fake.listenerCount("quorvel://api-session-changed")).toBe(1);
  });

  it("a change aborts every registered request; an aborted controller is refused", async () => {
    const stage = stageShell();
    const { registerRequestController } = await loadSessionModule();
    const running = new AbortController();
    const remove = await registerRequestController(running);
    const finished = new AbortController();
    (await registerRequestController(finished))();
    stage.changeSession();
    expect(running.signal.reason).toMatchObject({ code: "API_SESSION_CHANGED" });
    expect(finished.signal.aborted).toBe(false);
    remove();
    await expect(registerRequestController(running)).rejects.toMatchObject({ code: "API_SESSION_CHANGED" });
  });
});

describe("request contexts", () => {
  const session = { profileId: "profile-1", database: "AppFileSystem", generation: 3 };

  it("are cached until refreshAfter, a rejection of their version, or either event", async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    const stage = stageShell({ refreshAfter: 1_000_000 + 5_000 });
    const { requestContext } = await freshServices();
    const first = await requestContext(session);
    expect(await requestContext(session)).toBe(first);
    expect(await requestContext(session, "not-the-version")).toBe(first);
    expect((await requestContext(session, first.credentialVersion)).credentialVersion).toBe("v2");
    vi.setSystemTime(1_000_000 + 5_000);
    expect((await requestContext(session)).credentialVersion).toBe("v3");
    stage.fake.emit("quorvel://auth-state-changed", {});
    vi.setSystemTime(1_000_000);
    expect((await requestContext(session)).credentialVersion).toBe("v4");
    expect(stage.contextCalls().map((call) => call.rejectedVersion ?? null)).toEqual([
      null,
      "v1",
      null,
      null,
    ]);
  });

  it("a refused credential is renewed even while an ask that does not name it is on its way", async () => {
    // The shell keeps its token until a caller names it as refused; an event cleared the cache
    // and another caller asked again before the refusal came in.
    let version = 1;
    const asked: (string | null)[] = [];
    let release = () => undefined as void;
    const fake = installNativeFake({
      get_api_session: () => ({ ...session }),
      get_webview_request_context: async (args: { rejectedVersion?: string }) => {
        asked.push(args.rejectedVersion ?? null);
        if (args.rejectedVersion === `v${version}`) version += 1;
        const current = version;
        if (asked.length === 2) await new Promise<void>((resolve) => (release = resolve));
        return {
          refreshAfter: Date.now() + 3_600_000,
          baseUrl: BASE_URL,
          headers: { "x-g-token": `t${current}` },
          credentialVersion: `v${current}`,
          account: false,
        };
      },
    });
    const { requestContext } = await freshServices();
    expect((await requestContext(session)).credentialVersion).toBe("v1");
    fake.emit("quorvel://auth-state-changed", {});
    const plain = requestContext(session);
    await vi.waitFor(() => expect(asked).toHaveLength(2));
    const renewed = requestContext(session, "v1");
    release();
    expect((await plain).credentialVersion).toBe("v1");
    expect((await renewed).credentialVersion).toBe("v2");
    expect(asked).toEqual([null, null, "v1"]);
  });

  it("an invalidation is never cached and clears the cache", async () => {
    const stage = stageShell();
    const { requestContext } = await freshServices();
    await requestContext(session);
    expect((await requestContext(session, "v1", true)).credentialVersion).toBe("v2");
    expect((await requestContext(session)).credentialVersion).toBe("v3");
    expect(stage.contextCalls().map((call) => call.invalidate)).toEqual([false, true, false]);
  });

  it("are refused for a session that is no longer current, before the shell is asked", async () => {
    const stage = stageShell();
    const { requestContext } = await freshServices();
    await expect(requestContext({ ...session, generation: 2 })).rejects.toMatchObject({
      code: "API_SESSION_CHANGED",
    });
    expect(stage.contextCalls()).toHaveLength(0);
  });

  it("when the second listener cannot be installed the first is removed and the next call tries again", async () => {
    const stage = stageShell();
    const native = window.__QUORVEL_NATIVE__!;
    let refuseAuth = true;
    Object.defineProperty(window, "__QUORVEL_NATIVE__", {
      configurable: true,
      value: {
        ...native,
        listen: (event: string, handler: (payload: string, event: string) => void) =>
          refuseAuth && event === "quorvel://auth-state-changed"
            ? Promise.reject(new Error("refused"))
            : native.listen(event, handler),
      },
    });
    const { requestContext, loadApiSession } = await freshServices();
    await loadApiSession();
    await expect(requestContext(session)).rejects.toThrow("refused");
    expect(stage.fake.listenerCount("quorvel://api-session-changed")).toBe(1);
    refuseAuth = false;
    await requestContext(session);
    expect(stage.fake.listenerCount("quorvel://api-session-changed")).toBe(2);
    expect(stage.fake.listenerCount("quorvel://auth-state-changed")).toBe(1);
  });
});
