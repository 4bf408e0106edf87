// The book-search pages' usage events: what each page records by name, and the events a search's
// own course records (which search the service runs, the AI's book list once it is complete).
import type { DynamicAction } from "@/frame/weblog/WebLogProvider";
import type { SearchState } from "./searchStore";

export const FIND_BOOKS_USAGE = Object.freeze({
  open: "webapp_library_click_findBooks",
  searchBar: "webapp_libraryFindBooks_click_searchBar",
  storesShown: "webapp_libraryFindBooks_show_storeSettings",
  storesSaved: "webapp_libraryFindBooks_logic_storeSettings",
  history: "webapp_libraryFindBooks_click_historyResult",
  clearHistory: "webapp_libraryFindBooks_click_clearResult",
  search: "webapp_libraryFindBooks_click_search",
  stopKeyword: "webapp_libraryFindBooks_click_searchStop",
  stopAi: "click_libraryFindBooks_stopAISearch",
  result: "webapp_libraryFindBooks_click_searchResult",
  aiResult: "click_libraryFindBooks_AISearchBook",
  searchType: "logic_libraryFindBooks_reportSearchType",
  aiList: "logic_libraryFindBooks_AIBookListLoad",
  detailShown: "webapp_libraryBookDetail_show_page",
  detailLoaded: "logic_libraryDetail_pageLoad",
  read: "webapp_libraryBookDetail_click_read",
  readError: "webapp_libraryBookDetail_logic_readError",
  bookstore: "click_libraryDetail_annaDownload",
});

type Course = Pick<SearchState, "searchStatus" | "aiResults">;

/** The events a change of the search state records. */
export function searchCourseEvents(before: Course, after: Course): DynamicAction[] {
  const events: DynamicAction[] = [];
  if (before.searchStatus === "checking" && after.searchStatus !== "checking") {
    // A stop before the service has answered tells nothing of the search's kind.
    const ai =
      after.searchStatus === "ai_searching" ||
      (after.searchStatus === "ai_end" && after.aiResults.length > 0);
    const type = after.searchStatus === "searching" ? "keyword" : ai ? "ai" : null;
    if (type) events.push({ id: FIND_BOOKS_USAGE.searchType, action: "logic", type });
  }
  if (before.searchStatus !== "ai_end" && after.searchStatus === "ai_end" && after.aiResults.length > 0)
    events.push({ id: FIND_BOOKS_USAGE.aiList, action: "logic", count: after.aiResults.length });
  return events;
}
