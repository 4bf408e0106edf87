import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  AuthController,
  failureSummary,
  type AuthClient,
  type AuthControllerDeps,
  type AuthSessionSummary,
} from "@/services/auth";

function summary(patch: Partial<AuthSessionSummary> = {}): AuthSessionSummary {
  return {
    status: "idle",
    profile: null,
    accountId: null,
    displayName: null,
    accessExpiresAt: null,
    error: null,
    ...patch,
  };
}

const SIGNED_IN = summary({ status: "authenticated", accountId: "acc-1", displayName: "Ann" });

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

function setup(client: Partial<AuthClient> = {}, extra: Partial<AuthControllerDeps> = {}) {
  const users: unknown[] = [];
  const locations: string[] = [];
  const listeners: Array<(s: AuthSessionSummary) => void> = [];
  const fullClient: AuthClient = {
    state: vi.fn(async () => summary()),
    ensureGuest: vi.fn(async () => summary()),
    start: vi.fn(async () => summary({ status: "authorizing" })),
    cancel: vi.fn(async () => summary()),
    userInfo: vi.fn(async () => ({ nickname: "From service", email: "a@b.co", token: "secret" })),
    listen: async (handler) => {
      listeners.push(handler);
      return () => undefined;
    },
    ...client,
  };
  const deps: AuthControllerDeps = {
    client: fullClient,
    storage: window.localStorage,
    readPendingLogout: async () => null,
    runLogout: vi.fn(async () => undefined),
    dispatchUser: (user) => users.push(user),
    replaceLocation: (url) => locations.push(url),
    reload: vi.fn(),
    step: (_stage, work) => work(),
    ...extra,
  };
  const controller = new AuthController(deps);
  return {
    controller,
    deps,
    client: fullClient,
    users,
    locations,
    emit: (s: AuthSessionSummary) => listeners.forEach((l) => l(s)),
  };
}

beforeEach(() => localStorage.clear());
afterEach(() => localStorage.clear());

describe("applying a summary", () => {
  it.each([
    { name: "guest", given: summary(), user: { guestId: "native-desktop-guest" }, stored: null },
    {
      name: "signed out account",
      given: summary({ status: "failed", accountId: "acc-1" }),
      user: null,
      stored: null,
    },
    {
      name: "authenticated",
      given: SIGNED_IN,
      user: { nickname: "From service", email: "a@b.co", userId: "acc-1" },
      stored: { nickname: "From service", email: "a@b.co", userId: "acc-1" },
    },
  ])("$name", async ({ given, user, stored }) => {
    const s = setup();
    localStorage.setItem("user", JSON.stringify({ userId: "old" }));
    await s.controller.apply(given);
    expect(s.controller.getState().user).toEqual(user);
    expect(JSON.parse(localStorage.getItem("user") ?? "null")).toEqual(stored);
    expect(s.users).toEqual([user]);
  });

  it.each([
    {
      name: "same account keeps its stored fields",
      stored: { userId: "acc-1", avatar: "a.png" },
      expected: { userId: "acc-1", avatar: "a.png", nickname: "Ann" },
    },
    {
      name: "another account's record is not used",
      stored: { userId: "acc-2", avatar: "b.png" },
      expected: { userId: "acc-1", nickname: "Ann" },
    },
  ])("unavailable user information: $name", async ({ stored, expected }) => {
    const s = setup({ userInfo: async () => Promise.reject(new Error("User information HTTP 500")) });
    localStorage.setItem("user", JSON.stringify({ ...stored, accessToken: "leak" }));
    await s.controller.apply(SIGNED_IN);
    expect(s.controller.getState().user).toEqual(expected);
    expect(localStorage.getItem("user")).not.toContain("leak");
  });

  it("fetches once more after an API session change", async () => {
    const userInfo = vi
      .fn()
      .mockRejectedValueOnce({ code: "API_SESSION_CHANGED" })
      .mockResolvedValueOnce({ nickname: "second" });
    const s = setup({ userInfo });
    await s.controller.apply(SIGNED_IN);
    expect(userInfo).toHaveBeenCalledTimes(2);
    expect(s.controller.getState().user).toMatchObject({ nickname: "second" });
  });

  it("a slower application that is no longer the newest is dropped", async () => {
    const slow = deferred<Record<string, unknown>>();
    const userInfo = vi.fn().mockReturnValueOnce(slow.promise).mockResolvedValueOnce({ nickname: "new" });
    const s = setup({ userInfo });
    const first = s.controller.apply(SIGNED_IN);
    await s.controller.apply({ ...SIGNED_IN, displayName: "B" });
    slow.resolve({ nickname: "old" });
    await first;
    expect(s.controller.getState().user).toMatchObject({ nickname: "new" });
    expect(s.users).toHaveLength(1);
  });

  it("a reauthRequired summary of an account starts one expired-session logout and ignores events meanwhile", async () => {
    const running = deferred<undefined>();
    const s = setup({}, { runLogout: vi.fn(() => running.promise) });
    s.controller.listen();
    await s.controller.start();
    s.emit(summary({ status: "reauthRequired", accountId: "acc-1" }));
    s.emit(summary({ status: "reauthRequired", accountId: "acc-1" }));
    s.emit(SIGNED_IN);
    expect(s.deps.runLogout).toHaveBeenCalledTimes(1);
    expect(s.deps.runLogout).toHaveBeenCalledWith({ accountId: "acc-1", reason: "sessionExpired" });
    expect(s.controller.getState()).toMatchObject({ cleaning: true, summary: null, user: null });
    running.resolve(undefined);
    await vi.waitFor(() => expect(s.locations).toEqual(["/library?sessionExpired=1"]));
  });
});

describe("start", () => {
  it("removes older credentials, applies the guest summary and becomes ready", async () => {
    localStorage.setItem("refreshToken", "r");
    localStorage.setItem("user", JSON.stringify({ userId: "acc-1", refreshToken: "r", nickname: "n" }));
    const s = setup({ ensureGuest: async () => Promise.reject(new Error("down")) });
    await s.controller.start();
    expect(localStorage.getItem("refreshToken")).toBeNull();
    expect(s.client.state).toHaveBeenCalledTimes(1);
    expect(s.controller.getState()).toMatchObject({ ready: true, user: { guestId: "native-desktop-guest" } });
  });

  it.each([
    { mark: { accountId: "acc-1", reason: "logout" as const }, location: "/library" },
    {
      mark: { accountId: "acc-1", reason: "sessionExpired" as const },
      location: "/library?sessionExpired=1",
    },
  ])("resumes a pending $mark.reason logout instead of signing in", async ({ mark, location }) => {
    const s = setup({}, { readPendingLogout: async () => mark });
    await s.controller.start();
    expect(s.client.ensureGuest).not.toHaveBeenCalled();
    expect(s.deps.runLogout).toHaveBeenCalledWith(mark);
    expect(s.locations).toEqual([location]);
    expect(s.controller.getState().ready).toBe(false);
  });

  it.each([
    { error: { code: "STORAGE_INIT_FAILED", message: "disk" }, text: "disk (STORAGE_INIT_FAILED)" },
    { error: "plain", text: "Desktop authentication failed. (AUTH_NETWORK_FAILED)" },
  ])("a failed start shows $text; its retry reloads", async ({ error, text }) => {
    const fail = async () => Promise.reject(error);
    const s = setup({ ensureGuest: fail, state: fail });
    await s.controller.start();
    expect(s.controller.getState().cleanupError).toBe(text);
    s.controller.retry();
    expect(s.deps.reload).toHaveBeenCalled();
  });

  it("a failed logout shows its error and the retry runs it again with the remembered mark", async () => {
    const runLogout = vi.fn().mockRejectedValueOnce(new Error("")).mockResolvedValueOnce(undefined);
    const s = setup(
      {},
      { readPendingLogout: async () => ({ accountId: "acc-1", reason: "logout" }), runLogout },
    );
    await s.controller.start();
    expect(s.controller.getState().cleanupError).toBe("本地数据清理失败，请重试。");
    s.controller.retry();
    await vi.waitFor(() => expect(s.locations).toEqual(["/library"]));
    expect(runLogout).toHaveBeenLastCalledWith({ accountId: "acc-1", reason: "logout" });
  });
});

describe("sign-in actions", () => {
  it("starting while authorizing cancels first; two quick clicks start once", async () => {
    const s = setup();
    await s.controller.apply(summary({ status: "authorizing" }));
    await Promise.all([s.controller.startDesktopLogin(), s.controller.startDesktopLogin()]);
    expect(s.client.cancel).toHaveBeenCalledTimes(1);
    expect(s.client.start).toHaveBeenCalledTimes(1);
    expect(s.controller.getState()).toMatchObject({ busy: false, summary: { status: "authorizing" } });
  });

  it.each([
    {
      error: { code: "AUTH_UNAVAILABLE", message: "u", retryable: false },
      status: "unavailable",
      expected: { code: "AUTH_UNAVAILABLE", message: "u", retryable: false },
    },
    {
      error: { code: "CREDENTIAL_UNAVAILABLE", message: "c" },
      status: "unavailable",
      expected: { code: "CREDENTIAL_UNAVAILABLE", message: "c", retryable: true },
    },
    {
      error: { code: "AUTH_BROWSER_OPEN_FAILED", message: "b" },
      status: "failed",
      expected: { code: "AUTH_BROWSER_OPEN_FAILED", message: "b", retryable: true },
    },
    {
      error: 42,
      status: "failed",
      expected: { code: "AUTH_NETWORK_FAILED", message: "Desktop authentication failed.", retryable: true },
    },
  ])("a failure $error becomes status $status", ({ error, status, expected }) => {
    const current = summary({ accountId: "acc-1", displayName: "Ann" });
    expect(failureSummary(current, error)).toEqual({ ...current, status, error: expected });
  });

  it("updateProfile keeps userId and makes a running application stale", async () => {
    const slow = deferred<Record<string, unknown>>();
    const s = setup({ userInfo: () => slow.promise });
    const running = s.controller.apply(SIGNED_IN);
    s.controller.updateProfile({ nickname: "Mine", userId: "evil", userToken: "t" });
    slow.resolve({ nickname: "stale" });
    await running;
    expect(JSON.parse(localStorage.getItem("user") ?? "")).toEqual({ nickname: "Mine" });
  });
});
