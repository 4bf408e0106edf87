// The right drawer: which body it shows, for which book, and whether the AI and notes drawers are
// pinned beside the text instead of over it.
import { create } from "zustand";
import type { DrawerType } from "../slots";

export interface DrawerState {
  activeType: DrawerType | null;
  /** The type shown last (kept after closing, for the slide-out). */
  lastType: DrawerType | null;
  /** The book whose AI drawer was opened: it stays mounted from then on, hidden while closed. */
  aiOpenedFor: string | null;
  bookKey: string | null;
  isAIPinned: boolean;
  isNotesPinned: boolean;
  selectionText: string;
  referenceExtends: unknown;
  openDrawer: (
    type: DrawerType,
    bookKey: string,
    options?: { selectionText?: string; referenceExtends?: unknown },
  ) => void;
  closeDrawer: () => void;
  clearAISelection: () => void;
  setAIPinned: (pinned: boolean) => void;
  setNotesPinned: (pinned: boolean) => void;
  toggleAIPinned: () => void;
  toggleNotesPinned: () => void;
}

export const useDrawerStore = create<DrawerState>()((set) => ({
  activeType: null,
  lastType: null,
  aiOpenedFor: null,
  bookKey: null,
  isAIPinned: false,
  isNotesPinned: false,
  selectionText: "",
  referenceExtends: null,
  openDrawer: (type, bookKey, options = {}) =>
    set((state) => ({
      activeType: type,
      lastType: type,
      aiOpenedFor: type === "ai" ? bookKey : state.aiOpenedFor,
      bookKey,
      selectionText: options.selectionText ?? "",
      referenceExtends: options.referenceExtends ?? null,
    })),
  closeDrawer: () => set({ activeType: null }),
  clearAISelection: () => set({ selectionText: "", referenceExtends: null }),
  setAIPinned: (pinned) => set({ isAIPinned: pinned }),
  setNotesPinned: (pinned) => set({ isNotesPinned: pinned }),
  toggleAIPinned: () => set((state) => ({ isAIPinned: !state.isAIPinned })),
  toggleNotesPinned: () => set((state) => ({ isNotesPinned: !state.isNotesPinned })),
}));

/** Width of the pinned drawer's push on the content, in px, for a book. */
export function drawerOffset(
  state: Pick<DrawerState, "activeType" | "bookKey" | "isAIPinned" | "isNotesPinned">,
  bookKey: string,
): number {
  if (state.bookKey !== bookKey) return 0;
  const pinned =
    (state.activeType === "ai" && state.isAIPinned) || (state.activeType === "notes" && state.isNotesPinned);
  return pinned ? DRAWER_WIDTH : 0;
}

export const DRAWER_WIDTH = 380;
