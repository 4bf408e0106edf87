// The left side bar: whose book it shows, its width, which tab is open, and the search it runs.
import { create } from "zustand";
import type { SideBarTab } from "../slots";

export interface SidebarState {
  sideBarBookKey: string | null;
  sideBarWidth: string;
  isSideBarVisible: SideBarTab | null;
  searchBookKey: string | null;
  searchTerm: string;
  searchRequestId: number;
  setSideBarBookKey: (key: string | null) => void;
  setSideBarWidth: (width: string) => void;
  /** Showing the open tab again hides the bar and ends its search. */
  toggleSideBar: (tab: SideBarTab) => void;
  setSideBarVisible: (tab: SideBarTab | null) => void;
  openSearch: (bookKey: string, term: string) => void;
  clearSearch: () => void;
}

const NO_SEARCH = { searchBookKey: null, searchTerm: "" } as const;

export const useSidebarStore = create<SidebarState>()((set, get) => ({
  sideBarBookKey: null,
  sideBarWidth: "15%",
  isSideBarVisible: null,
  ...NO_SEARCH,
  searchRequestId: 0,
  setSideBarBookKey: (key) => set({ sideBarBookKey: key }),
  setSideBarWidth: (width) => set({ sideBarWidth: width }),
  toggleSideBar: (tab) =>
    set(
      get().isSideBarVisible === tab ? { isSideBarVisible: null, ...NO_SEARCH } : { isSideBarVisible: tab },
    ),
  setSideBarVisible: (tab) =>
    set(tab === null ? { isSideBarVisible: null, ...NO_SEARCH } : { isSideBarVisible: tab }),
  openSearch: (bookKey, term) =>
    set((state) => ({
      isSideBarVisible: "contents",
      searchBookKey: bookKey,
      searchTerm: term,
      searchRequestId: state.searchRequestId + 1,
    })),
  clearSearch: () => set(NO_SEARCH),
}));
