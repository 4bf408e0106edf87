import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  isLogoutPending,
  runLogout,
  readPendingLogout,
  registerLogoutCleanup,
  type LogoutDeps,
} from "@/services/auth";

interface Stage {
  deps: LogoutDeps;
  steps: string[];
  clearing: string[];
  native: { mark: unknown; failMark: boolean };
}

const SUMMARY = { status: "idle", accountId: null };

function stage(fail: Partial<Record<string, unknown>> = {}): Stage {
  const steps: string[] = [];
  const clearing: string[] = [];
  const native = { mark: null as unknown, failMark: false };
  const failing = (name: string) => {
    if (name in fail) throw fail[name];
  };
  const deps: LogoutDeps = {
    storage: window.localStorage,
    invoke: <T>(command: string, args?: Record<string, unknown>) => {
      steps.push(args ? `${command} ${JSON.stringify(args)}` : command);
      failing(command);
      if (command === "logout_account") {
        native.mark ??= { accountId: "acc-1", profileId: "p-1", reason: "logout" };
        native.mark = { ...(native.mark as object), nativeCleared: true };
        return Promise.resolve(SUMMARY as T);
      }
      if (command === "get_pending_logout") return Promise.resolve(native.mark as T);
      if (command === "acknowledge_logout") native.mark = null;
      return Promise.resolve(null as T);
    },
    runShutdownHooks: async () => {
      steps.push("shutdownHooks");
      failing("shutdownHooks");
    },
    waitForTransactions: async () => {
      steps.push("waitForTransactions");
      failing("waitForTransactions");
    },
    markDatabasesClearing: (names) => clearing.push(...names),
    deleteDatabase: async (name) => {
      steps.push(`delete ${name}`);
      failing(`delete ${name}`);
    },
  };
  return { deps, steps, clearing, native };
}

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("user", JSON.stringify({ userId: "acc-1", nickname: "n" }));
  localStorage.setItem("token", "t");
  localStorage.setItem("userLocalCache.acc-1", JSON.stringify({ tempBooksAdded: true, keep: 1 }));
  localStorage.setItem("defaultLocalCache", "{broken");
});
afterEach(() => localStorage.clear());

describe("logout hand-shake", () => {
  it("clears the page, runs the native half, deletes both databases and acknowledges, in order", async () => {
    const s = stage();
    const result = await runLogout({ accountId: "acc-1", reason: "sessionExpired" }, s.deps);
    expect(result).toEqual(SUMMARY);
    expect(s.steps).toEqual([
      "shutdownHooks",
      "waitForTransactions",
      'logout_account {"sessionExpired":true}',
      "get_pending_logout",
      "delete acc-1",
      "delete AppFileSystem",
      "acknowledge_logout",
    ]);
    expect(new Set(s.clearing)).toEqual(new Set(["acc-1", "AppFileSystem"]));
    expect(localStorage.getItem("user")).toBeNull();
    expect(localStorage.getItem("token")).toBeNull();
    expect(localStorage.getItem("desktop.pendingLogout")).toBeNull();
    expect(JSON.parse(localStorage.getItem("userLocalCache.acc-1") ?? "")).toEqual({ keep: 1 });
    expect(localStorage.getItem("defaultLocalCache")).toBeNull();
    expect(isLogoutPending()).toBe(false);
  });

  // A step that fails: whether the logout fails, and what the retry then finds.
  it.each([
    { step: "shutdownHooks", fails: false },
    { step: "waitForTransactions", fails: false },
    { step: "get_pending_logout", fails: false },
    { step: "logout_account", fails: true },
    { step: "delete acc-1", fails: true },
    { step: "delete AppFileSystem", fails: true },
    { step: "acknowledge_logout", fails: true },
  ])("a failure of $step fails the logout: $fails; a retry completes it", async ({ step, fails }) => {
    const error = { code: "X_FAILED", message: `${step} failed` };
    const s = stage({ [step]: error });
    const outcome = runLogout({ accountId: "acc-1", reason: "logout" }, s.deps);
    if (!fails) {
      await expect(outcome).resolves.toEqual(SUMMARY);
      expect(localStorage.getItem("desktop.pendingLogout")).toBeNull();
      return;
    }
    await expect(outcome).rejects.toBe(error);
    // The page's mark stays, so the flag holds sync back and the next start resumes.
    expect(isLogoutPending()).toBe(true);
    const mark = await readPendingLogout(stage().deps);
    expect(mark).toMatchObject({ accountId: "acc-1", reason: "logout" });
    const retry = stage();
    retry.native.mark = s.native.mark;
    await expect(runLogout(mark!, retry.deps)).resolves.toEqual(SUMMARY);
    expect(retry.steps.at(-1)).toBe("acknowledge_logout");
    expect(localStorage.getItem("desktop.pendingLogout")).toBeNull();
  });

  it.each([
    {
      name: "the native mark",
      native: { accountId: "acc-9", profileId: "p-9", reason: "sessionExpired", nativeCleared: true },
      page: { accountId: "acc-1", reason: "logout" },
      expected: { accountId: "acc-9", reason: "sessionExpired" },
    },
    {
      name: "the page's mark",
      native: null,
      page: { accountId: "acc-1", reason: "logout" },
      expected: { accountId: "acc-1", reason: "logout" },
    },
    { name: "no mark", native: null, page: null, expected: null },
  ])("the start resumes from $name", async ({ native, page, expected }) => {
    const s = stage();
    s.native.mark = native;
    if (page) localStorage.setItem("desktop.pendingLogout", JSON.stringify(page));
    const mark = await readPendingLogout(s.deps);
    if (expected === null) expect(mark).toBeNull();
    else expect(mark).toMatchObject(expected);
  });

  it("a resumed mark of another account deletes that account's database", async () => {
    const s = stage();
    s.native.mark = { accountId: "acc-9", profileId: "p-9", reason: "logout", nativeCleared: true };
    await runLogout({ accountId: "acc-9", reason: "logout" }, s.deps);
    expect(s.steps).toContain("delete acc-9");
    expect(s.steps).toContain("delete AppFileSystem");
  });

  it("a guest's logout deletes the guest database once", async () => {
    const s = stage();
    s.native.mark = { accountId: null, profileId: "anon", reason: "logout" };
    await runLogout({ accountId: null, reason: "logout" }, s.deps);
    expect(s.steps.filter((step) => step.startsWith("delete"))).toEqual(["delete AppFileSystem"]);
  });

  it("a second request joins the running one; clean-up hooks run before the transactions are awaited", async () => {
    const s = stage();
    const order: string[] = [];
    const remove = registerLogoutCleanup(() => order.push(`cleanup after ${s.steps.at(-1)}`));
    const first = runLogout({ accountId: "acc-1", reason: "logout" }, s.deps);
    const second = runLogout({ accountId: "other", reason: "sessionExpired" }, s.deps);
    expect(second).toBe(first);
    expect(isLogoutPending()).toBe(true);
    await first;
    remove();
    expect(order).toEqual(["cleanup after shutdownHooks"]);
    expect(s.steps.filter((step) => step.startsWith("logout_account"))).toHaveLength(1);
  });
});
