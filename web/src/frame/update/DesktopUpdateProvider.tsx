// The updater's provider, outermost among the frame's providers: one state machine for the page's
// lifetime, running only inside the desktop shell, and the hook the account page and the library
// side bar read it through.
import { createContext, useContext, useEffect, useMemo, useSyncExternalStore, type ReactNode } from "react";
import {
  invokeCommand,
  invokeNative,
  isDesktopShell,
  listenNative,
  runResumeSteps,
  runShutdownHooks,
} from "@/bridge";
import {
  createDesktopUpdater,
  type DesktopUpdater,
  type DownloadProgress,
  type UpdateCheckResult,
  type UpdaterDeps,
  type UpdaterState,
} from "@/services/update/updater";
import { i18n } from "../i18n";

export const UPDATE_PROGRESS_EVENT = "quorvel://update-download-progress";

export function nativeUpdaterDeps(): UpdaterDeps {
  return {
    check: (language) => invokeCommand<UpdateCheckResult>("check_update", { language }),
    download: () => invokeCommand("download_update"),
    prepare: () => invokeCommand("prepare_for_update"),
    install: () => invokeCommand("install_update"),
    runShutdownHooks,
    runResumeSteps,
    appVersion: () => invokeNative<string>("plugin:app|version"),
    listenProgress: (handler) =>
      listenNative<DownloadProgress>(UPDATE_PROGRESS_EVENT, (event) => handler(event.payload)),
    language: () => i18n.resolvedLanguage ?? i18n.language ?? "en",
    isOnline: () => navigator.onLine,
    onOnline: (handler) => {
      window.addEventListener("online", handler);
      return () => window.removeEventListener("online", handler);
    },
    setInterval: (handler, ms) => window.setInterval(handler, ms),
    clearInterval: (handle) => window.clearInterval(handle as number),
  };
}

export interface DesktopUpdateValue {
  status: UpdaterState["status"];
  info: UpdaterState["info"];
  currentVersion: string;
  downloadedBytes: number;
  totalBytes: number | null;
  error: UpdaterState["error"];
  open(): void;
  check(): Promise<void>;
  install(): Promise<void>;
}

interface ContextValue {
  updater: DesktopUpdater;
  state: UpdaterState;
}

const DesktopUpdateContext = createContext<ContextValue | null>(null);

export function DesktopUpdateProvider({
  children,
  deps,
  enabled = isDesktopShell(),
}: {
  children?: ReactNode;
  /** Tests hand in fake commands; the page uses the shell's. */
  deps?: UpdaterDeps;
  enabled?: boolean;
}) {
  const updater = useMemo(() => createDesktopUpdater(deps ?? nativeUpdaterDeps()), [deps]);
  useEffect(() => (enabled ? updater.start() : undefined), [updater, enabled]);
  const state = useSyncExternalStore(updater.subscribe, updater.getState);
  const value = useMemo(() => ({ updater, state }), [updater, state]);
  return <DesktopUpdateContext.Provider value={value}>{children}</DesktopUpdateContext.Provider>;
}

/** The updater's machinery for its own views. */
export function useDesktopUpdater(): ContextValue {
  const context = useContext(DesktopUpdateContext);
  if (!context) throw new Error("useDesktopUpdate must be used within DesktopUpdateProvider");
  return context;
}

export function useDesktopUpdate(): DesktopUpdateValue {
  const { updater, state } = useDesktopUpdater();
  return useMemo(
    () => ({
      status: state.status,
      info: state.info,
      currentVersion: state.currentVersion,
      downloadedBytes: state.downloadedBytes,
      totalBytes: state.totalBytes,
      error: state.error,
      open: updater.openDialog,
      check: updater.userCheck,
      install: updater.install,
    }),
    [updater, state],
  );
}
