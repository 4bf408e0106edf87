import { describe, expect, it } from "vitest";
import { FIND_BOOKS_USAGE, searchCourseEvents } from "@/app/library/libraryFindBooks/usage";
import type { SearchStatus } from "@/app/library/libraryFindBooks/states";
import { lookupAction } from "@/frame/weblog";

const course = (searchStatus: SearchStatus, results = 0) => ({
  searchStatus,
  aiResults: Array.from({ length: results }, (_, at) => ({ title: `t${at}`, author: "" })),
});

describe("book-search usage events", () => {
  it("records only names the usage-event table knows (others send nothing)", () => {
    const unknown = Object.values(FIND_BOOKS_USAGE).filter((name) => lookupAction(name) === undefined);
    expect(unknown).toEqual([]);
    expect(lookupAction(FIND_BOOKS_USAGE.searchType)).toBe("webapp_libraryFindBooks_logic_reportSearchType");
    expect(lookupAction(FIND_BOOKS_USAGE.bookstore)).toBe("webapp_libraryBookDetail_click_annaDownload");
  });

  it.each([
    ["checking", 0, "searching", 0, [["keyword"]]],
    ["checking", 0, "ai_searching", 1, [["ai"]]],
    ["checking", 0, "ai_end", 6, [["ai"], [6]]],
    ["ai_searching", 6, "ai_end", 6, [[6]]],
    // Stopped before the service answered: neither the kind nor a list.
    ["checking", 0, "ai_end", 0, []],
    ["checking", 0, "ai_search_error", 0, []],
    ["ai_searching", 3, "ai_searching", 4, []],
    ["ai_end", 6, "ai_end", 6, []],
    ["searching", 0, "end", 0, []],
  ] as const)("%s (%i AI results) → %s (%i): %j", (from, before, to, after, expected) => {
    const events = searchCourseEvents(course(from, before), course(to, after));
    expect(
      events.map((event) => (event.id === FIND_BOOKS_USAGE.searchType ? [event.type] : [event.count])),
    ).toEqual(expected);
    for (const event of events) {
      expect(event.action).toBe("logic");
      expect([FIND_BOOKS_USAGE.searchType, FIND_BOOKS_USAGE.aiList]).toContain(event.id);
    }
  });
});
