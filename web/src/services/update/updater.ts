// The desktop updater's state machine, free of React: automatic checks every ten minutes, the
// download with its progress, installation behind the shutdown hooks, and the error rules. The
// provider renders its state; tests drive it with fake commands and timers.
import type { ResumeStep } from "@/bridge";

export type UpdateStatus =
  | "idle"
  | "checking"
  | "noUpdate"
  | "downloading"
  | "ready"
  | "installing"
  | "restarting"
  | "offline"
  | "failed";

export interface UpdateInfo {
  currentVersion: string;
  version: string;
  publishedAt?: string | null;
  notes?: string | null;
  mandatoryBlocked?: boolean;
  channel?: string | null;
}

export interface UpdateError {
  code: string;
  message: string;
  retryable: boolean;
}

export interface UpdateCheckResult {
  update: UpdateInfo | null;
  packageState: "missing" | "ready";
  warning?: unknown;
}

export interface DownloadProgress {
  version: string;
  downloadedBytes: number;
  totalBytes: number | null;
}

export interface UpdaterState {
  status: UpdateStatus;
  info: UpdateInfo | null;
  currentVersion: string;
  downloadedBytes: number;
  totalBytes: number | null;
  error: UpdateError | null;
  dialogOpen: boolean;
  toastDismissed: boolean;
}

export interface UpdaterDeps {
  check(language: string): Promise<UpdateCheckResult>;
  download(): Promise<unknown>;
  prepare(): Promise<unknown>;
  install(): Promise<unknown>;
  /** Runs the shutdown hooks, handing back the steps that undo what they stopped. */
  runShutdownHooks(resumeSteps: ResumeStep[]): Promise<void>;
  runResumeSteps(resumeSteps: ResumeStep[]): Promise<void>;
  appVersion(): Promise<string>;
  listenProgress(handler: (progress: DownloadProgress) => void): Promise<() => void>;
  language(): string;
  isOnline(): boolean;
  onOnline(handler: () => void): () => void;
  setInterval(handler: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export const AUTOMATIC_CHECK_INTERVAL_MS = 600_000;
export const INITIAL_VERSION = "0.1.0";
const FALLBACK_ERROR_MESSAGE = "The update operation failed.";

export const INITIAL_UPDATER_STATE: UpdaterState = {
  status: "idle",
  info: null,
  currentVersion: INITIAL_VERSION,
  downloadedBytes: 0,
  totalBytes: null,
  error: null,
  dialogOpen: false,
  toastDismissed: false,
};

export function normalizeUpdateError(error: unknown): UpdateError {
  if (error && typeof error === "object") {
    const { code, message, retryable } = error as { code?: unknown; message?: unknown; retryable?: unknown };
    if (typeof code === "string" && typeof message === "string")
      return { code, message, retryable: typeof retryable === "boolean" ? retryable : false };
    if (typeof message === "string" && message) return { code: "UPDATE_FAILED", message, retryable: true };
  }
  return { code: "UPDATE_FAILED", message: FALLBACK_ERROR_MESSAGE, retryable: true };
}

/** The rounded share of the download, at most 100; 0 while the total is unknown. */
export function downloadPercent(downloadedBytes: number, totalBytes: number | null): number {
  if (!totalBytes || totalBytes <= 0) return 0;
  return Math.min(100, Math.round((downloadedBytes / totalBytes) * 100));
}

export function formatBytes(bytes: number): string {
  if (bytes < 1_048_576) return `${Math.max(0, Math.round(bytes / 1024))} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

export function createDesktopUpdater(deps: UpdaterDeps) {
  let state: UpdaterState = INITIAL_UPDATER_STATE;
  let inFlight = false;
  let packageReady = false;
  const listeners = new Set<() => void>();

  const set = (patch: Partial<UpdaterState>) => {
    state = { ...state, ...patch };
    for (const listener of listeners) listener();
  };

  async function download(info: UpdateInfo): Promise<void> {
    set({ downloadedBytes: 0, totalBytes: null, status: "downloading" });
    console.info("desktop.update.download.started", { version: info.version });
    try {
      await deps.download();
      packageReady = true;
      set({ status: "ready" });
      console.info("desktop.update.download.ready", { version: info.version });
    } catch (error) {
      const normalized = normalizeUpdateError(error);
      set({ error: normalized, status: "failed" });
      console.warn("desktop.update.download.failed", { code: normalized.code });
    }
  }

  async function runCheck(): Promise<void> {
    if (inFlight || packageReady) return;
    inFlight = true;
    set({ status: "checking", error: null });
    console.info("desktop.update.check.started");
    try {
      let result: UpdateCheckResult;
      try {
        result = await deps.check(deps.language() || "en");
      } catch (error) {
        const normalized = normalizeUpdateError(error);
        set({ error: normalized, status: deps.isOnline() ? "failed" : "offline" });
        console.warn("desktop.update.check.failed", { code: normalized.code });
        return;
      }
      const info = result?.update ?? null;
      if (!info) {
        set({ info: null, downloadedBytes: 0, totalBytes: null, status: "noUpdate" });
        console.info("desktop.update.check.no_update");
        return;
      }
      set({ info, error: result.warning ? normalizeUpdateError(result.warning) : null });
      if (result.packageState === "ready") {
        packageReady = true;
        set({ status: "ready" });
        console.info("desktop.update.package.ready", { version: info.version });
        return;
      }
      await download(info);
    } finally {
      inFlight = false;
    }
  }

  async function install(): Promise<void> {
    if (state.status !== "ready" || inFlight) return;
    inFlight = true;
    const version = state.info?.version;
    set({ status: "installing", error: null });
    console.info("desktop.update.install.started", { version });
    // What the hooks stopped runs again unless the installation gets as far as the restart.
    const resumeSteps: ResumeStep[] = [];
    try {
      await deps.runShutdownHooks(resumeSteps);
      await deps.prepare();
      set({ status: "restarting" });
      await deps.install();
    } catch (error) {
      const normalized = normalizeUpdateError(error);
      set({ error: normalized, status: "ready" });
      console.warn("desktop.update.install.failed", { code: normalized.code });
      await deps.runResumeSteps(resumeSteps);
    } finally {
      inFlight = false;
    }
  }

  return {
    getState: (): UpdaterState => state,
    subscribe(listener: () => void): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    /** Mount: version, progress subscription, then the automatic checks; returns the unmount. */
    start(): () => void {
      let stopped = false;
      let unlisten: (() => void) | null = null;
      let timer: unknown = null;
      deps.appVersion().then(
        (version) => {
          if (!stopped && version) set({ currentVersion: version });
        },
        () => undefined,
      );
      const removeOnline = deps.onOnline(() => {
        if (state.status === "offline") void runCheck();
      });
      deps
        .listenProgress((progress) => {
          if (!state.info || progress.version !== state.info.version) return;
          set({ downloadedBytes: progress.downloadedBytes, totalBytes: progress.totalBytes ?? null });
        })
        .catch(() => () => undefined)
        .then((remove) => {
          if (stopped) {
            remove();
            return;
          }
          unlisten = remove;
          void runCheck();
          timer = deps.setInterval(() => void runCheck(), AUTOMATIC_CHECK_INTERVAL_MS);
        });
      return () => {
        stopped = true;
        unlisten?.();
        removeOnline();
        if (timer !== null) deps.clearInterval(timer);
      };
    },
    check: runCheck,
    /** A check the user asked for: the dialog opens and the toast goes first. */
    userCheck(): Promise<void> {
      set({ dialogOpen: true, toastDismissed: true });
      return runCheck();
    },
    install,
    openDialog: () => set({ dialogOpen: true }),
    closeDialog: () => set({ dialogOpen: false }),
    dismissToast: () => set({ toastDismissed: true }),
  };
}

export type DesktopUpdater = ReturnType<typeof createDesktopUpdater>;
