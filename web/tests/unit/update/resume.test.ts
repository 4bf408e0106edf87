// The library sync stopped by the shutdown hooks runs again when an installation fails after them.
import { describe, expect, it, vi } from "vitest";
import { registerShutdownHook, runResumeSteps, runShutdownHooks, type ResumeStep } from "@/bridge";
import { createSyncLifecycle } from "@/store/sync/lifecycle";
import { createDesktopUpdater, type UpdaterDeps } from "@/services/update/updater";

function fakeSync() {
  const engine = {
    running: false,
    start: vi.fn(),
    stop: vi.fn(),
    refresh: vi.fn(),
    tick: vi.fn(async () => undefined),
    halt: vi.fn(async () => undefined),
  };
  engine.start.mockImplementation(() => (engine.running = true));
  engine.stop.mockImplementation(() => (engine.running = false));
  engine.halt.mockImplementation(async () => void (engine.running = false));
  const lifecycle = createSyncLifecycle({
    engine,
    loadSession: async () => ({ profileId: "p", database: "AppFileSystem", generation: 1 }),
    currentDatabase: () => "AppFileSystem",
    isLogoutPending: () => false,
    migrate: async () => undefined,
    refreshProjection: async () => undefined,
    protect: () => () => undefined,
    publish: () => undefined,
    waitForTransactions: async () => undefined,
  });
  return { engine, lifecycle };
}

describe("resume after an abandoned installation", () => {
  it("collects resume steps even when another hook fails, and runs each once", async () => {
    const resumed: string[] = [];
    const removers = [
      registerShutdownHook(() => () => resumed.push("a")),
      registerShutdownHook(() => Promise.reject(new Error("hook failed"))),
      registerShutdownHook(async () => () => resumed.push("b")),
    ];
    const steps: ResumeStep[] = [];
    await expect(runShutdownHooks(steps)).rejects.toThrow("hook failed");
    await runResumeSteps(steps);
    await runResumeSteps(steps);
    expect(resumed).toEqual(["a", "b"]);
    removers.forEach((remove) => remove());
  });

  it.each(["hooks", "prepare", "install"] as const)(
    "the sync runs again after a failure in %s",
    async (point) => {
      const { engine, lifecycle } = fakeSync();
      await lifecycle.start();
      expect(engine.running).toBe(true);
      const removers = [registerShutdownHook(() => lifecycle.suspend())];
      if (point === "hooks") removers.push(registerShutdownHook(() => Promise.reject(new Error("hook"))));
      const refused = { code: "UPDATE_INSTALL_FAILED", message: "refused", retryable: true };
      let runningAtPrepare: boolean | null = null;
      const deps: UpdaterDeps = {
        check: async () => ({ update: { currentVersion: "1.1.0", version: "1.2.0" }, packageState: "ready" }),
        download: async () => null,
        prepare: async () => {
          runningAtPrepare = engine.running;
          if (point === "prepare") throw refused;
        },
        install: async () => {
          if (point === "install") throw refused;
        },
        runShutdownHooks,
        runResumeSteps,
        appVersion: async () => "1.1.0",
        listenProgress: async () => () => undefined,
        language: () => "en",
        isOnline: () => true,
        onOnline: () => () => undefined,
        setInterval: () => 0,
        clearInterval: () => undefined,
      };
      const updater = createDesktopUpdater(deps);
      await updater.check();
      await updater.install();
      removers.forEach((remove) => remove());
      expect(updater.getState().status).toBe("ready");
      if (point !== "hooks") expect(runningAtPrepare).toBe(false);
      expect(engine.running).toBe(true);
      expect(engine.start).toHaveBeenCalledTimes(2);
    },
  );
});
