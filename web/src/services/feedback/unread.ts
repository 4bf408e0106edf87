// The shared unread counter of the side bar and the drawer: one state, polled while anyone
// listens, refreshed on focus and when the page shows again, reset when the last one leaves.
import { useEffect, useSyncExternalStore } from "react";
import { fetchUnreadTotal } from "./api";

export const UNREAD_POLL_MS = 300_000;

export interface UnreadState {
  total: number;
  loading: boolean;
}

export interface UnreadCounterDeps {
  fetchTotal(): Promise<number>;
  target: Pick<Window, "addEventListener" | "removeEventListener" | "setInterval" | "clearInterval">;
  document: Pick<Document, "addEventListener" | "removeEventListener" | "visibilityState">;
}

const INITIAL: UnreadState = { total: 0, loading: false };

export function createUnreadCounter(deps: UnreadCounterDeps) {
  let state = INITIAL;
  let generation = 0;
  const listeners = new Set<() => void>();
  const changeListeners = new Set<(total: number) => void>();
  const intervals = new Map<symbol, number>();
  let timer: number | null = null;
  let timerMs = 0;

  const publish = (next: UnreadState) => {
    const changed = next.total !== state.total;
    state = next;
    for (const listener of listeners) listener();
    if (changed) for (const listener of changeListeners) listener(next.total);
  };

  async function refresh(): Promise<void> {
    const mine = generation;
    publish({ ...state, loading: true });
    const total = await deps.fetchTotal().catch(() => 0);
    if (mine !== generation) return;
    publish({ total: Math.max(0, total), loading: false });
  }

  const onFocus = () => void refresh();
  const onVisible = () => {
    if (deps.document.visibilityState === "visible") void refresh();
  };

  function schedule() {
    const shortest = Math.min(...intervals.values());
    if (timer !== null && shortest === timerMs) return;
    if (timer !== null) deps.target.clearInterval(timer);
    timerMs = shortest;
    timer = deps.target.setInterval(() => void refresh(), shortest);
  }

  function stop() {
    if (timer !== null) deps.target.clearInterval(timer);
    timer = null;
    deps.target.removeEventListener("focus", onFocus);
    deps.document.removeEventListener("visibilitychange", onVisible);
    generation += 1;
    state = INITIAL;
    for (const listener of listeners) listener();
  }

  return {
    getState: () => state,
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    onChange(listener: (total: number) => void) {
      changeListeners.add(listener);
      return () => void changeListeners.delete(listener);
    },
    /** Joins the pollers; returns the leave. */
    join(intervalMs = UNREAD_POLL_MS): () => void {
      const id = Symbol("unread");
      const first = intervals.size === 0;
      intervals.set(id, intervalMs);
      if (first) {
        deps.target.addEventListener("focus", onFocus);
        deps.document.addEventListener("visibilitychange", onVisible);
        void refresh();
      }
      schedule();
      return () => {
        intervals.delete(id);
        if (intervals.size === 0) stop();
        else schedule();
      };
    },
    refresh,
    reset: stop,
  };
}

export type UnreadCounter = ReturnType<typeof createUnreadCounter>;

let shared: UnreadCounter | null = null;
function sharedCounter(): UnreadCounter {
  shared ??= createUnreadCounter({ fetchTotal: () => fetchUnreadTotal(), target: window, document });
  return shared;
}

export interface UnreadOptions {
  enabled?: boolean;
  intervalMs?: number;
  /** Another account leaves and joins again, so that its state starts afresh. */
  account?: string;
}

export function useFeedbackUnreadCount(
  { enabled = true, intervalMs = UNREAD_POLL_MS, account }: UnreadOptions = {},
  counter: UnreadCounter = sharedCounter(),
): UnreadState & { refresh: () => Promise<void>; onChange: UnreadCounter["onChange"] } {
  useEffect(
    () => (enabled ? counter.join(intervalMs) : undefined),
    // The account is a key here: a change rejoins even when nothing else changed.
    [counter, enabled, intervalMs, account],
  );
  const state = useSyncExternalStore(counter.subscribe, counter.getState);
  return { ...state, refresh: counter.refresh, onChange: counter.onChange };
}
