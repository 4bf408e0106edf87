// What makes the session lifecycle act: the browser's online, focus and visibility events and the
// pages' library events ask for a refresh; the shell's sign-in change restarts the session; a
// change of the current database makes the engine tick.
import type { EventBus } from "@/services";
import type { SyncLifecycle } from "./lifecycle";

export const REFRESH_EVENTS = [
  "globalUserChange",
  "libraryPull",
  "libraryPush",
  "syncBooks",
  "importFinal",
] as const;

export interface TriggerSources {
  window: Window;
  bus: EventBus;
  /** Listens to the shell's sign-in change; resolves with its removal. */
  listenAuthChanged(handler: () => void): Promise<() => void>;
  subscribeChanges(listener: (name: string) => void): () => void;
  /** Registers the logout's clean-up hook; returns its removal. */
  registerLogoutCleanup(hook: () => Promise<void>): () => void;
}

/** Connects `lifecycle` to its triggers; the returned function disconnects it again. */
export function connectSyncTriggers(lifecycle: SyncLifecycle, sources: TriggerSources): () => void {
  const { window: target, bus } = sources;
  const refresh = () => void lifecycle.trigger();
  const visible = () => {
    if (target.document.visibilityState === "visible") refresh();
  };
  target.addEventListener("online", refresh);
  target.addEventListener("focus", refresh);
  target.document.addEventListener("visibilitychange", visible);
  for (const name of REFRESH_EVENTS) bus.on(name, refresh);
  const unsubscribe = sources.subscribeChanges((name) => lifecycle.databaseChanged(name));
  const unregister = sources.registerLogoutCleanup(() => lifecycle.logoutCleanup());
  let unlisten: (() => void) | null = null;
  let gone = false;
  void sources
    .listenAuthChanged(() => void lifecycle.authChanged())
    .then(
      (remove) => {
        if (gone) remove();
        else unlisten = remove;
      },
      () => undefined,
    );
  return () => {
    gone = true;
    target.removeEventListener("online", refresh);
    target.removeEventListener("focus", refresh);
    target.document.removeEventListener("visibilitychange", visible);
    for (const name of REFRESH_EVENTS) bus.off(name, refresh);
    unsubscribe();
    unregister();
    unlisten?.();
  };
}
