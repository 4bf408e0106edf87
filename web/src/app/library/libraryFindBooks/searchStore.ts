// The search store of the page and the searches it runs: the AI stream first, the keyword
// stream when the service says the query is a plain title or author, covers by title, and the
// title pre-search once the AI has answered.
import { createStore } from "zustand/vanilla";
import { isSafeCoverUrl } from "@/store/covers";
import { PRE_SEARCH_COUNT, PRE_SEARCH_DELAY_MS, type PreSearch } from "./preSearch";
import { END_SHOWN_MS, nextStatus, type SearchSignal, type SearchStatus } from "./states";
import { DEFAULT_RESULT_SIZE, type StoreSettings } from "./storeSettings";
import { aiStreamUrl, keywordStreamUrl, type OpenStream } from "./streams";
import {
  aiResultsOfEvent,
  resultsOfEvent,
  suggestionsOfEvent,
  type AiResult,
  type BookStore,
  type StoreResult,
} from "./types";

export const PAGE_SIZE = 10;

export interface SearchState {
  bookStores: BookStore[];
  userStores: BookStore[];
  storeResultSize: number;
  searchType: "main" | "result";
  searchText: string;
  searchStatus: SearchStatus;
  analyText: string;
  suggestion: string[];
  aiRecommendedWord: string;
  currentPage: number;
  searchResult: StoreResult[];
  allSearchResult: StoreResult[];
  aiResults: AiResult[];
  /** Loaded of all (the number of chosen stores). */
  progress: { loaded: number; all: number };
}

export interface SearchDeps {
  openStream: OpenStream;
  lookupCover: (title: string) => Promise<string | null>;
  preSearch: Pick<PreSearch, "start" | "stop">;
  setTimer: (run: () => void, ms: number) => unknown;
  clearTimer: (timer: unknown) => void;
}

export const pageOf = (results: readonly StoreResult[], page: number) =>
  results.slice((page - 1) * PAGE_SIZE, page * PAGE_SIZE);

const emptyAnswers = {
  analyText: "",
  suggestion: [] as string[],
  aiRecommendedWord: "",
  currentPage: 1,
  searchResult: [] as StoreResult[],
  allSearchResult: [] as StoreResult[],
  aiResults: [] as AiResult[],
};

export function createSearchStore(deps: SearchDeps) {
  const store = createStore<SearchState>(() => ({
    bookStores: [],
    userStores: [],
    storeResultSize: DEFAULT_RESULT_SIZE,
    searchType: "main",
    searchText: "",
    searchStatus: "idle",
    progress: { loaded: 0, all: 0 },
    ...emptyAnswers,
  }));
  let closeAi: (() => void) | null = null;
  let closeKeyword: (() => void) | null = null;
  const timers = new Set<unknown>();
  // Each search has its own number: answers of an older one are dropped.
  let generation = 0;

  const signal = (name: SearchSignal) =>
    store.setState((state) => ({ searchStatus: nextStatus(state.searchStatus, name) }));
  const later = (run: () => void, ms: number) => {
    const timer = deps.setTimer(() => {
      timers.delete(timer);
      run();
    }, ms);
    timers.add(timer);
  };
  const stopAiStream = () => {
    closeAi?.();
    closeAi = null;
  };
  const stopKeywordStream = () => {
    closeKeyword?.();
    closeKeyword = null;
  };
  const stopAll = () => {
    generation += 1;
    stopAiStream();
    stopKeywordStream();
    for (const timer of timers) deps.clearTimer(timer);
    timers.clear();
    deps.preSearch.stop();
  };
  const storeIds = () => store.getState().userStores.map((entry) => entry.id);

  const startKeyword = (query: string, current: number) => {
    signal("keywordQuery");
    const ids = storeIds();
    closeKeyword = deps.openStream(keywordStreamUrl(query, ids, store.getState().storeResultSize), {
      onEvent: (type, data) => {
        if (current !== generation) return;
        if (type === "BOOK") {
          store.setState((state) => {
            const all = [...state.allSearchResult, ...resultsOfEvent(data)];
            const { loaded, all: total } = state.progress;
            return {
              allSearchResult: all,
              searchResult: pageOf(all, state.currentPage),
              progress: { loaded: loaded < total ? loaded + 1 : loaded, all: total },
            };
          });
        } else if (type === "END") {
          stopKeywordStream();
          signal("keywordEnd");
          later(() => signal("endShown"), END_SHOWN_MS);
        }
      },
      onError: () => {
        if (current !== generation) return;
        closeKeyword = null;
        signal("streamError");
      },
    });
  };

  const fillCover = (title: string, current: number) => {
    void deps
      .lookupCover(title)
      .then((cover) => {
        if (current !== generation || !isSafeCoverUrl(cover)) return;
        store.setState((state) => ({
          aiResults: state.aiResults.map((result) =>
            result.title === title && !result.cover ? { ...result, cover } : result,
          ),
        }));
      })
      .catch(() => undefined);
  };

  const onAiEvent = (query: string, current: number, type: string, data: string) => {
    if (current !== generation) return;
    switch (type) {
      case "AI_QUERY_PROCESS":
        store.setState((state) => ({ analyText: state.analyText + data }));
        break;
      case "AI_QUERY_OVERALL":
        store.setState((state) => ({ aiRecommendedWord: state.aiRecommendedWord + data }));
        break;
      case "AI_QUERY_EXTRA":
        store.setState({ suggestion: suggestionsOfEvent(data) });
        break;
      case "KEYWORD_QUERY":
        stopAiStream();
        store.setState({ analyText: "", aiRecommendedWord: "" });
        startKeyword(query, current);
        break;
      case "AI_QUERY_RESULT": {
        const results = aiResultsOfEvent(data);
        signal("aiResult");
        store.setState((state) => ({ analyText: "", aiResults: [...state.aiResults, ...results] }));
        for (const title of new Set(results.map((result) => result.title))) fillCover(title, current);
        break;
      }
      case "END":
        stopAiStream();
        signal("aiEnd");
        later(() => {
          const { aiResults, storeResultSize } = store.getState();
          if (aiResults.length >= PRE_SEARCH_COUNT)
            deps.preSearch.start(aiResults, storeIds(), storeResultSize);
        }, PRE_SEARCH_DELAY_MS);
        break;
    }
  };

  const actions = {
    store,
    applySettings(settings: StoreSettings): void {
      store.setState({ ...settings });
    },
    /** Starts a search; false (and nothing happens) for an empty query or no chosen store. */
    search(text: string): boolean {
      const query = text.trim();
      if (query === "" || store.getState().userStores.length === 0) return false;
      stopAll();
      const current = generation;
      store.setState({
        ...emptyAnswers,
        searchType: "result",
        searchText: query,
        progress: { loaded: 0, all: store.getState().userStores.length },
      });
      signal("start");
      closeAi = deps.openStream(aiStreamUrl(query), {
        onEvent: (type, data) => onAiEvent(query, current, type, data),
        onError: () => {
          if (current !== generation) return;
          closeAi = null;
          signal("streamError");
        },
      });
      return true;
    },
    retry(): boolean {
      return actions.search(store.getState().searchText);
    },
    stopKeyword(): void {
      generation += 1;
      stopKeywordStream();
      signal("stopKeyword");
    },
    stopAi(): void {
      generation += 1;
      stopAiStream();
      for (const timer of timers) deps.clearTimer(timer);
      timers.clear();
      deps.preSearch.stop();
      store.setState({ aiResults: [], analyText: "", aiRecommendedWord: "", suggestion: [] });
      signal("stopAi");
    },
    /** Back to the start view: everything stops. */
    back(): void {
      stopAll();
      store.setState({ ...emptyAnswers, searchType: "main" });
      signal("back");
    },
    setPage(page: number): void {
      store.setState((state) => ({ currentPage: page, searchResult: pageOf(state.allSearchResult, page) }));
    },
    /**
     * The page left: streams and timers end, a running search counts as stopped with what it
     * found; the title pre-searches end too unless the user went to a result's detail page,
     * which waits for them.
     */
    leave({ keepPreSearch = false } = {}): void {
      generation += 1;
      stopAiStream();
      stopKeywordStream();
      for (const timer of timers) deps.clearTimer(timer);
      timers.clear();
      if (!keepPreSearch) deps.preSearch.stop();
      const { searchStatus } = store.getState();
      if (searchStatus === "searching" || searchStatus === "end") signal("stopKeyword");
      else if (searchStatus === "checking" || searchStatus === "ai_searching")
        store.setState({ searchStatus: "ai_end" });
    },
  };
  return actions;
}

export type SearchController = ReturnType<typeof createSearchStore>;
