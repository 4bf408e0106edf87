// The filter conditions of the shelf. Type, sort and order live in the per-user local cache
// ("libraryFilterInfo"); the search does not. The search history keeps ten texts, newest first.
import { create } from "zustand";
import { getLocalCacheItem, setLocalCacheItems } from "@/frame/localCache";
import {
  DEFAULT_FILTER,
  SHELF_SORTS,
  SHELF_TYPES,
  chooseSort,
  type FilterConditions,
  type ShelfSort,
  type ShelfType,
} from "@/store/shelf";

export const FILTER_CACHE_ITEM = "libraryFilterInfo";
export const SEARCH_HISTORY_ITEM = "palvex_search_filter_history";
export const SEARCH_HISTORY_LIMIT = 10;

function savedFilter(): Pick<FilterConditions, "selectedType" | "selectedSort" | "sortOrder"> {
  const saved = getLocalCacheItem(FILTER_CACHE_ITEM) as
    { type?: unknown; sort?: unknown; order?: unknown } | undefined;
  const type = SHELF_TYPES.find((candidate) => candidate === saved?.type);
  const sort = SHELF_SORTS.find((candidate) => candidate === saved?.sort);
  const order = saved?.order === "old" ? "old" : "new";
  return {
    selectedType: type ?? DEFAULT_FILTER.selectedType,
    selectedSort: sort ?? DEFAULT_FILTER.selectedSort,
    sortOrder: sort ? order : DEFAULT_FILTER.sortOrder,
  };
}

function savedHistory(): string[] {
  const value = getLocalCacheItem(SEARCH_HISTORY_ITEM);
  return Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === "string") : [];
}

interface FilterState extends FilterConditions {
  history: string[];
  /** Reads the saved choices of the current user again (after an identity change). */
  reload: () => void;
  setSearch: (value: string) => void;
  setType: (type: ShelfType) => void;
  chooseSort: (sort: ShelfSort) => void;
  removeHistory: (text: string) => void;
}

function persist(state: Pick<FilterConditions, "selectedType" | "selectedSort" | "sortOrder">): void {
  setLocalCacheItems({
    [FILTER_CACHE_ITEM]: { type: state.selectedType, sort: state.selectedSort, order: state.sortOrder },
  });
}

export const useFilterStore = create<FilterState>((set, get) => ({
  ...DEFAULT_FILTER,
  ...savedFilter(),
  history: savedHistory(),
  reload: () => set({ ...savedFilter(), history: savedHistory(), searchValue: "" }),
  setSearch: (value) => {
    const text = value.trim();
    set({ searchValue: value });
    if (!text) return;
    const history = [text, ...get().history.filter((entry) => entry !== text)].slice(0, SEARCH_HISTORY_LIMIT);
    set({ history });
    setLocalCacheItems({ [SEARCH_HISTORY_ITEM]: history });
  },
  setType: (selectedType) => {
    set({ selectedType });
    persist(get());
  },
  chooseSort: (sort) => {
    set(chooseSort(get(), sort));
    persist(get());
  },
  removeHistory: (text) => {
    const history = get().history.filter((entry) => entry !== text);
    set({ history });
    setLocalCacheItems({ [SEARCH_HISTORY_ITEM]: history });
  },
}));
