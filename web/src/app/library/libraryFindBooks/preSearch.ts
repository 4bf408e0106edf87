// Title pre-search: the first five distinct AI titles are searched in advance, 500 ms apart, so
// that their detail pages open with results. Results are kept by title as they arrive.
import { createStore } from "zustand/vanilla";
import { titleStreamUrl, type OpenStream } from "./streams";
import { resultsOfEvent, type AiResult, type StoreResult } from "./types";

export const PRE_SEARCH_COUNT = 5;
export const PRE_SEARCH_SPACING_MS = 500;
export const PRE_SEARCH_DELAY_MS = 1_000;

/** The titles to search in advance: none below five results, else the first five distinct. */
export function preSearchTitles(results: readonly AiResult[]): { title: string; author: string }[] {
  if (results.length < PRE_SEARCH_COUNT) return [];
  const picked: { title: string; author: string }[] = [];
  for (const result of results) {
    const title = result.title.trim();
    if (title === "" || picked.some((entry) => entry.title === title)) continue;
    picked.push({ title, author: result.author.trim() });
    if (picked.length === PRE_SEARCH_COUNT) break;
  }
  return picked;
}

export interface PreSearchState {
  /** Results by trimmed title. */
  preloaded: Record<string, StoreResult[]>;
  /** Titles whose search is scheduled or open. */
  running: string[];
}

export interface PreSearchDeps {
  openStream: OpenStream;
  setTimer: (run: () => void, ms: number) => unknown;
  clearTimer: (timer: unknown) => void;
}

export function createPreSearch(deps: PreSearchDeps) {
  const store = createStore<PreSearchState>(() => ({ preloaded: {}, running: [] }));
  const closers = new Map<string, () => void>();
  const timers = new Set<unknown>();

  const finish = (title: string) => {
    closers.get(title)?.();
    closers.delete(title);
    store.setState((state) => ({ running: state.running.filter((entry) => entry !== title) }));
  };

  const open = (title: string, author: string, stores: readonly string[], size: number) => {
    const close = deps.openStream(titleStreamUrl(title, author, stores, size), {
      onEvent: (type, data) => {
        if (type === "BOOK")
          store.setState((state) => ({
            preloaded: {
              ...state.preloaded,
              [title]: [...(state.preloaded[title] ?? []), ...resultsOfEvent(data)],
            },
          }));
        else if (type === "END") finish(title);
      },
      onError: () => finish(title),
    });
    closers.set(title, close);
  };

  return {
    store,
    /** Starts the searches for the titles of `results` (see `preSearchTitles`). */
    start(results: readonly AiResult[], stores: readonly string[], size: number): void {
      const titles = preSearchTitles(results).filter(
        ({ title }) => !store.getState().running.includes(title),
      );
      if (titles.length === 0) return;
      store.setState((state) => ({ running: [...state.running, ...titles.map(({ title }) => title)] }));
      titles.forEach(({ title, author }, index) => {
        if (index === 0) return open(title, author, stores, size);
        const timer = deps.setTimer(() => {
          timers.delete(timer);
          open(title, author, stores, size);
        }, index * PRE_SEARCH_SPACING_MS);
        timers.add(timer);
      });
    },
    /** Stops every scheduled and open search; what arrived stays. */
    stop(): void {
      for (const timer of timers) deps.clearTimer(timer);
      timers.clear();
      for (const close of closers.values()) close();
      closers.clear();
      store.setState({ running: [] });
    },
    isRunning: (title: string) => store.getState().running.includes(title.trim()),
    resultsFor: (title: string) => store.getState().preloaded[title.trim()] ?? [],
  };
}

export type PreSearch = ReturnType<typeof createPreSearch>;
