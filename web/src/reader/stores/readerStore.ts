// The reader page's state: one view state per open book key (its view element, loading and error
// state, progress, bookmark ribbon and effective view settings), the open book and the book whose
// toolbar shows. Positions written here go into the book data and library stores of the facade.
import { create } from "zustand";
import type { Location, TOCItem, View } from "@/engine";
import type { JsonObject } from "@/store";
import { readerFacade, type BookData } from "../facade";

export interface PageInfo {
  current: number;
  next?: number;
  total: number;
}

export interface ReaderProgress {
  location: string;
  sectionHref: string | undefined;
  sectionLabel: string | undefined;
  sectionId: number | undefined;
  section: PageInfo;
  pageinfo: PageInfo;
  range: Range | null;
}

export interface ViewState {
  key: string;
  view: View | null;
  isPrimary: boolean;
  loading: boolean;
  error: string | null;
  progress: ReaderProgress | null;
  ribbonVisible: boolean;
  viewSettings: JsonObject | null;
}

export const EMPTY_VIEW_STATE: ViewState = Object.freeze({
  key: "",
  view: null,
  isPrimary: false,
  loading: true,
  error: null,
  progress: null,
  ribbonVisible: false,
  viewSettings: null,
}) as ViewState;

/** The fields of `setProgress` other than the key. */
export interface ProgressInput {
  location: string;
  tocItem: (Pick<TOCItem, "href" | "label"> & { id?: number | string }) | null;
  section: PageInfo;
  pageinfo: PageInfo;
  range: Range | null;
  fraction: number;
  persist?: boolean;
}

export interface ReaderState {
  viewStates: Record<string, ViewState>;
  bookKey: string | null;
  hoveredBookKey: string | null;
  setBookKey: (key: string | null) => void;
  setHoveredBookKey: (key: string | null) => void;
  getView: (key: string | null) => View | null;
  setView: (key: string, view: View | null) => void;
  getViews: () => View[];
  getViewsById: (id: string) => View[];
  getViewState: (key: string) => ViewState | null;
  putViewState: (key: string, state: ViewState) => void;
  clearViewState: (key: string) => void;
  getViewSettings: (key: string) => JsonObject | null;
  setViewSettings: (key: string, viewSettings: JsonObject) => void;
  getProgress: (key: string) => ReaderProgress | null;
  setProgress: (key: string, input: ProgressInput) => void;
  markProgressUpdatedAt: (key: string) => void;
  setBookmarkRibbonVisibility: (key: string, visible: boolean) => void;
}

const isPdfBook = (data: BookData | null) => String(data?.book?.format ?? "").toUpperCase() === "PDF";
const isFixedLayout = (data: BookData | null) => data?.bookDoc?.rendition?.layout === "pre-paginated";

/** The page pair a position is saved with: [current page (1-based), total]. */
export function pagePairOf(
  input: Pick<ProgressInput, "section" | "pageinfo">,
  fixedLayout: boolean,
): [number, number] {
  const pair = fixedLayout ? input.section : input.pageinfo;
  return [pair.current + 1, pair.total];
}

/** The fraction a location stands for: the end of the book once reached, else where the page starts. */
export function fractionOfLocation(location: Pick<Location, "fraction" | "startFraction">): number {
  const fraction = location.fraction ?? 0;
  if (fraction >= 1) return 1;
  return location.startFraction ?? fraction;
}

export const useReaderStore = create<ReaderState>()((set, get) => {
  const patchState = (key: string, patch: Partial<ViewState>) => {
    const current = get().viewStates[key];
    if (!current) return;
    set({ viewStates: { ...get().viewStates, [key]: { ...current, ...patch } } });
  };
  return {
    viewStates: {},
    bookKey: null,
    hoveredBookKey: null,
    setBookKey: (key) => set({ bookKey: key }),
    setHoveredBookKey: (key) => set({ hoveredBookKey: key }),
    getView: (key) => (key ? (get().viewStates[key]?.view ?? null) : null),
    setView: (key, view) => patchState(key, { view }),
    getViews: () => Object.values(get().viewStates).flatMap((s) => (s.view ? [s.view] : [])),
    getViewsById: (id) =>
      Object.entries(get().viewStates).flatMap(([key, s]) => (key === id && s.view ? [s.view] : [])),
    getViewState: (key) => get().viewStates[key] ?? null,
    putViewState: (key, state) => set({ viewStates: { ...get().viewStates, [key]: state } }),
    clearViewState: (key) => {
      const { [key]: _gone, ...rest } = get().viewStates;
      set({ viewStates: rest });
    },
    getViewSettings: (key) => get().viewStates[key]?.viewSettings ?? null,
    setViewSettings: (key, viewSettings) => {
      const state = get().viewStates[key];
      if (!state) return;
      patchState(key, { viewSettings });
      if (!state.isPrimary) return;
      const facade = readerFacade();
      const data = facade.bookData.get(key);
      if (!data?.config) return;
      const stored = { ...viewSettings };
      // A PDF's page mode belongs to its PDF settings, not to the shared view settings.
      if (isPdfBook(data)) {
        delete stored.scrolled;
        delete stored.maxColumnCount;
      }
      facade.bookData.setConfig(key, { viewSettings: stored, updatedAt: Date.now() });
    },
    getProgress: (key) => get().viewStates[key]?.progress ?? null,
    setProgress: (key, input) => {
      const state = get().viewStates[key];
      if (!state) return;
      const facade = readerFacade();
      const data = facade.bookData.get(key);
      if (input.persist ?? true) {
        const progress = pagePairOf(input, isFixedLayout(data));
        const now = Date.now();
        const library = facade.library.get();
        const at = library.findIndex((b) => b.hash === key || b.bookId === key);
        if (at >= 0) {
          const next = [...library];
          next[at] = { ...library[at]!, progress, updatedAt: now };
          facade.library.set(next);
        }
        if (state.isPrimary && data?.config) {
          const patch: JsonObject = { updatedAt: facade.serviceNow(), progress, fraction: input.fraction };
          if (!isPdfBook(data)) patch.location = input.location;
          facade.bookData.setConfig(key, patch);
        }
      }
      patchState(key, {
        progress: {
          location: input.location,
          sectionHref: input.tocItem?.href,
          sectionLabel: input.tocItem?.label,
          sectionId: input.tocItem?.id === undefined ? undefined : Number(input.tocItem.id),
          section: input.section,
          pageinfo: input.pageinfo,
          range: input.range,
        },
      });
    },
    markProgressUpdatedAt: (key) => {
      if (!get().viewStates[key]?.isPrimary) return;
      const facade = readerFacade();
      if (!facade.bookData.get(key)?.config) return;
      const now = facade.serviceNow();
      facade.bookData.setConfig(key, { updatedAt: now, progressUpdatedAt: now });
    },
    setBookmarkRibbonVisibility: (key, visible) => patchState(key, { ribbonVisible: visible }),
  };
});

/** Drops every view state and the open book (the page is re-created for new `ids`). */
export function resetReaderStore(): void {
  useReaderStore.setState({ viewStates: {}, bookKey: null, hoveredBookKey: null });
}
