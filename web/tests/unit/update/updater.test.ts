import { describe, expect, it, vi } from "vitest";
import { runResumeSteps, type ResumeStep } from "@/bridge";
import {
  createDesktopUpdater,
  downloadPercent,
  formatBytes,
  normalizeUpdateError,
  type DownloadProgress,
  type UpdateCheckResult,
  type UpdaterDeps,
} from "@/services/update/updater";

const release = { currentVersion: "1.1.0", version: "1.2.0", notes: "Fixes", mandatoryBlocked: false };
const offered: UpdateCheckResult = { update: release, packageState: "missing" };
const installFailure = { code: "UPDATE_INSTALL_FAILED", message: "refused", retryable: true };

function harness(overrides: Partial<UpdaterDeps> = {}) {
  let progress: ((p: DownloadProgress) => void) | null = null;
  let tick: (() => void) | null = null;
  let online: (() => void) | null = null;
  const deps: UpdaterDeps = {
    check: vi.fn(async () => offered),
    download: vi.fn(async () => {
      progress?.({ version: "1.2.0", downloadedBytes: 5, totalBytes: 10 });
    }),
    prepare: vi.fn(async () => null),
    install: vi.fn(async () => null),
    runShutdownHooks: vi.fn(async () => undefined),
    runResumeSteps,
    appVersion: async () => "1.1.0",
    listenProgress: async (handler) => {
      progress = handler;
      return () => {
        progress = null;
      };
    },
    language: () => "fr",
    isOnline: () => true,
    onOnline: (handler) => {
      online = handler;
      return () => undefined;
    },
    setInterval: (handler) => {
      tick = handler;
      return 1;
    },
    clearInterval: () => {
      tick = null;
    },
    ...overrides,
  };
  const updater = createDesktopUpdater(deps);
  const settled = (status: string) => vi.waitFor(() => expect(updater.getState().status).toBe(status), 2000);
  return {
    deps,
    updater,
    settled,
    emit: (p: DownloadProgress) => progress?.(p),
    tick: () => tick?.(),
    goOnline: () => online?.(),
  };
}

describe("desktop updater", () => {
  it("checks on mount, downloads with progress for its own version only, and is ready", async () => {
    const h = harness();
    const stop = h.updater.start();
    await h.settled("ready");
    expect(h.deps.check).toHaveBeenCalledWith("fr");
    expect(h.updater.getState()).toMatchObject({
      currentVersion: "1.1.0",
      downloadedBytes: 5,
      totalBytes: 10,
    });
    h.emit({ version: "9.9.9", downloadedBytes: 99, totalBytes: 99 });
    expect(h.updater.getState().downloadedBytes).toBe(5);
    // Once a package is ready, further checks do nothing.
    h.tick();
    await h.updater.check();
    expect(h.deps.check).toHaveBeenCalledTimes(1);
    stop();
  });

  it("goes straight to ready when the package is already held", async () => {
    const h = harness({ check: vi.fn(async () => ({ update: release, packageState: "ready" as const })) });
    h.updater.start();
    await h.settled("ready");
    expect(h.deps.download).not.toHaveBeenCalled();
  });

  it.each([
    ["no update", { check: async () => ({ update: null, packageState: "missing" as const }) }, "noUpdate"],
    ["a failed check online", { check: () => Promise.reject(new Error("boom")) }, "failed"],
    [
      "a failed check offline",
      { check: () => Promise.reject(new Error("x")), isOnline: () => false },
      "offline",
    ],
    ["a failed download", { download: () => Promise.reject(installFailure) }, "failed"],
  ])("%s", async (_name, overrides, status) => {
    const h = harness(overrides as Partial<UpdaterDeps>);
    h.updater.start();
    await h.settled(status);
  });

  it("starts over at the next automatic check after a failed download, and rechecks when back online", async () => {
    const download = vi.fn().mockRejectedValueOnce(installFailure).mockResolvedValue(null);
    const check = vi.fn().mockRejectedValueOnce(new Error("offline")).mockResolvedValue(offered);
    let isOnline = false;
    const h = harness({ download, check, isOnline: () => isOnline });
    h.updater.start();
    await h.settled("offline");
    isOnline = true;
    h.goOnline();
    await h.settled("failed");
    h.tick();
    await h.settled("ready");
    expect(download).toHaveBeenCalledTimes(2);
  });

  // A hook stops a fake engine; whichever step fails, the engine runs again and the state is ready.
  it.each(["hooks", "prepare", "install"] as const)(
    "a failure in %s resumes what the hooks stopped and returns to ready",
    async (point) => {
      const engine = { running: true };
      const fail = () => Promise.reject(installFailure);
      const h = harness({
        runShutdownHooks: async (steps: ResumeStep[]) => {
          engine.running = false;
          steps.push(() => {
            engine.running = true;
          });
          if (point === "hooks") throw installFailure;
        },
        prepare: point === "prepare" ? fail : async () => null,
        install: point === "install" ? fail : async () => null,
      });
      h.updater.start();
      await h.settled("ready");
      await h.updater.install();
      expect(h.updater.getState()).toMatchObject({ status: "ready", error: installFailure });
      expect(engine.running).toBe(true);
    },
  );

  it("a successful installation leaves the hooks' work stopped", async () => {
    const engine = { running: true };
    const h = harness({
      runShutdownHooks: async (steps: ResumeStep[]) => {
        engine.running = false;
        steps.push(() => (engine.running = true));
      },
    });
    h.updater.start();
    await h.settled("ready");
    await h.updater.install();
    expect(h.updater.getState().status).toBe("restarting");
    expect(engine.running).toBe(false);
  });

  it("a user check opens the dialog and dismisses the toast", async () => {
    const h = harness({ check: async () => ({ update: null, packageState: "missing" as const }) });
    await h.updater.userCheck();
    expect(h.updater.getState()).toMatchObject({
      dialogOpen: true,
      toastDismissed: true,
      status: "noUpdate",
    });
  });
});

describe("updater formatting and errors", () => {
  it.each([
    [500_000, "488 KB"],
    [3_145_728, "3.0 MB"],
    [0, "0 KB"],
    [1_048_575, "1024 KB"],
  ])("%d bytes show as %s", (bytes, text) => expect(formatBytes(bytes)).toBe(text));

  it.each([
    [50, 100, 50],
    [150, 100, 100],
    [5, null, 0],
  ])("%d of %s is %d %%", (done, total, percent) => expect(downloadPercent(done, total)).toBe(percent));

  it.each([
    [
      { code: "A", message: "m" },
      { code: "A", message: "m", retryable: false },
    ],
    [
      { code: "A", message: "m", retryable: true },
      { code: "A", message: "m", retryable: true },
    ],
    [new Error("broken"), { code: "UPDATE_FAILED", message: "broken", retryable: true }],
    ["text", { code: "UPDATE_FAILED", message: "The update operation failed.", retryable: true }],
  ])("normalises %o", (error, normalized) => expect(normalizeUpdateError(error)).toEqual(normalized));
});
