import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createPreSearch } from "@/app/library/libraryFindBooks/preSearch";
import { createSearchStore } from "@/app/library/libraryFindBooks/searchStore";
import type { StreamHandlers } from "@/app/library/libraryFindBooks/streams";

interface FakeStream {
  url: URL;
  handlers: StreamHandlers;
  closed: boolean;
  at: number;
}

function harness() {
  const streams: FakeStream[] = [];
  const openStream = (url: string, handlers: StreamHandlers) => {
    const stream = { url: new URL(url, "http://page"), handlers, closed: false, at: Date.now() };
    streams.push(stream);
    return () => {
      stream.closed = true;
    };
  };
  const timers = {
    setTimer: (run: () => void, ms: number) => setTimeout(run, ms),
    clearTimer: (t: unknown) => clearTimeout(t as number),
  };
  const preSearch = createPreSearch({ openStream, ...timers });
  const covers: string[] = [];
  const search = createSearchStore({
    openStream,
    preSearch,
    lookupCover: async (title) => {
      covers.push(title);
      return title === "bad" ? "javascript:alert(1)" : `https://covers.test/${encodeURIComponent(title)}`;
    },
    ...timers,
  });
  search.applySettings({
    bookStores: [
      { id: "s1", name: "One" },
      { id: "s2", name: "Two" },
    ],
    userStores: [
      { id: "s1", name: "One" },
      { id: "s2", name: "Two" },
    ],
    storeResultSize: 7,
  });
  const state = () => search.store.getState();
  const of = (path: string) => streams.filter((stream) => stream.url.pathname === path);
  return { streams, search, state, of, preSearch, covers };
}

const send = (stream: FakeStream, type: string, data: unknown = "") =>
  stream.handlers.onEvent(type as never, typeof data === "string" ? data : JSON.stringify(data));

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the search store", () => {
  it("does nothing for an empty query or with no chosen store", () => {
    const { search, streams } = harness();
    expect(search.search("   ")).toBe(false);
    search.applySettings({ bookStores: [], userStores: [], storeResultSize: 10 });
    expect(search.search("dune")).toBe(false);
    expect(streams).toEqual([]);
    expect(search.store.getState().searchType).toBe("main");
  });

  it("switches to the keyword stream, pages results by 10 and counts stores", async () => {
    const { search, state, of } = harness();
    search.search("dune&x=1");
    expect(state().searchStatus).toBe("checking");
    const ai = of("/api/stores/books/recommendations")[0]!;
    expect(ai.url.searchParams.get("description")).toBe("dune&x=1");
    send(ai, "AI_QUERY_PROCESS", "thinking");
    send(ai, "KEYWORD_QUERY");
    expect(ai.closed).toBe(true);
    expect(state()).toMatchObject({
      searchStatus: "searching",
      analyText: "",
      progress: { loaded: 0, all: 2 },
    });
    const keyword = of("/api/stores/books")[0]!;
    expect(Object.fromEntries(keyword.url.searchParams)).toEqual({
      query: "dune&x=1",
      stores: "s1,s2",
      size: "7",
    });
    send(
      keyword,
      "BOOK",
      Array.from({ length: 8 }, (_, at) => ({ title: `a${at}` })),
    );
    expect(state().progress.loaded).toBe(1);
    send(
      keyword,
      "BOOK",
      Array.from({ length: 5 }, (_, at) => ({ title: `b${at}` })),
    );
    send(keyword, "BOOK", { title: "c" });
    expect(state().progress).toEqual({ loaded: 2, all: 2 });
    expect(state().allSearchResult).toHaveLength(14);
    expect(state().searchResult.map((r) => r.title)).toEqual([
      ...Array.from({ length: 8 }, (_, at) => `a${at}`),
      "b0",
      "b1",
    ]);
    search.setPage(2);
    expect(state().searchResult.map((r) => r.title)).toEqual(["b2", "b3", "b4", "c"]);
    send(keyword, "END");
    expect(state().searchStatus).toBe("end");
    await vi.advanceTimersByTimeAsync(1_999);
    expect(state().searchStatus).toBe("end");
    await vi.advanceTimersByTimeAsync(1);
    expect(state().searchStatus).toBe("end_hidden");
  });

  it("runs the AI events, fills safe covers and pre-searches five titles 500 ms apart", async () => {
    const { search, state, of, covers, preSearch } = harness();
    search.search("something sad");
    const ai = of("/api/stores/books/recommendations")[0]!;
    send(ai, "AI_QUERY_PROCESS", "I read ");
    send(ai, "AI_QUERY_PROCESS", "this.");
    send(ai, "AI_QUERY_OVERALL", "Answer");
    send(ai, "AI_QUERY_EXTRA", { suggestions: ["more", 1] });
    expect(state()).toMatchObject({
      analyText: "I read this.",
      aiRecommendedWord: "Answer",
      suggestion: ["more"],
    });
    const titles = ["t1", "t2", "bad", "t2", "t4", "t5"];
    send(
      ai,
      "AI_QUERY_RESULT",
      titles.map((title) => ({ title, author: "x" })),
    );
    expect(state()).toMatchObject({ searchStatus: "ai_searching", analyText: "" });
    await vi.advanceTimersByTimeAsync(0);
    expect(covers.sort()).toEqual(["bad", "t1", "t2", "t4", "t5"]);
    expect(state().aiResults.map((r) => r.cover ?? null)).toEqual([
      "https://covers.test/t1",
      "https://covers.test/t2",
      null,
      "https://covers.test/t2",
      "https://covers.test/t4",
      "https://covers.test/t5",
    ]);
    const endAt = Date.now();
    send(ai, "END");
    expect(state().searchStatus).toBe("ai_end");
    await vi.advanceTimersByTimeAsync(999);
    expect(of("/api/stores/books/advancedsearch")).toEqual([]);
    await vi.advanceTimersByTimeAsync(2_100);
    const started = of("/api/stores/books/advancedsearch");
    expect(started.map((s) => s.url.searchParams.get("title"))).toEqual(["t1", "t2", "bad", "t4", "t5"]);
    expect(started.map((s) => s.at - endAt)).toEqual([1000, 1500, 2000, 2500, 3000]);
    send(started[0]!, "BOOK", { title: "t1", s3Id: "f1" });
    send(started[0]!, "END");
    expect(started[0]!.closed).toBe(true);
    expect(preSearch.resultsFor("t1")).toEqual([{ title: "t1", s3Id: "f1" }]);
    expect(preSearch.isRunning("t1")).toBe(false);
    expect(preSearch.isRunning("t2")).toBe(true);
  });

  it("starts no pre-search below five results", async () => {
    const { search, of } = harness();
    search.search("q");
    const ai = of("/api/stores/books/recommendations")[0]!;
    send(
      ai,
      "AI_QUERY_RESULT",
      ["a", "b", "c", "d"].map((title) => ({ title, author: "" })),
    );
    send(ai, "END");
    await vi.advanceTimersByTimeAsync(5_000);
    expect(of("/api/stores/books/advancedsearch")).toEqual([]);
  });

  it("gives an error with retry, and stops by the rules", async () => {
    const { search, state, of, streams } = harness();
    search.search("q");
    of("/api/stores/books/recommendations")[0]!.handlers.onError(new Error("down"));
    expect(state().searchStatus).toBe("ai_search_error");
    search.retry();
    const ai = of("/api/stores/books/recommendations")[1]!;
    send(ai, "AI_QUERY_RESULT", [{ title: "a", author: "" }]);
    send(ai, "AI_QUERY_EXTRA", { suggestions: ["s"] });
    search.stopAi();
    expect(ai.closed).toBe(true);
    expect(state()).toMatchObject({ searchStatus: "ai_end", aiResults: [], suggestion: [], analyText: "" });
    send(ai, "AI_QUERY_RESULT", [{ title: "late", author: "" }]);
    expect(state().aiResults).toEqual([]);

    search.search("again");
    send(of("/api/stores/books/recommendations")[2]!, "KEYWORD_QUERY");
    const keyword = of("/api/stores/books")[0]!;
    search.stopKeyword();
    expect(keyword.closed).toBe(true);
    expect(state().searchStatus).toBe("end_hidden");

    search.search("third");
    const third = of("/api/stores/books/recommendations")[3]!;
    send(
      third,
      "AI_QUERY_RESULT",
      ["a", "b", "c", "d", "e"].map((title) => ({ title, author: "" })),
    );
    send(third, "END");
    await vi.advanceTimersByTimeAsync(1_200);
    search.back();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(
      streams.every((stream) => stream.closed || stream.url.pathname === "/api/stores/books/recommendations"),
    ).toBe(true);
    expect(of("/api/stores/books/advancedsearch")).toHaveLength(1);
    expect(state()).toMatchObject({ searchStatus: "idle", searchType: "main", aiResults: [] });
  });

  it.each([
    { keep: false, running: false },
    { keep: true, running: true },
  ])(
    "leaving the page stops its streams; pre-searches go on only for the detail page ($keep)",
    async ({ keep, running }) => {
      const { search, state, of, preSearch } = harness();
      search.search("q");
      const ai = of("/api/stores/books/recommendations")[0]!;
      send(
        ai,
        "AI_QUERY_RESULT",
        ["a", "b", "c", "d", "e"].map((title) => ({ title, author: "" })),
      );
      send(ai, "END");
      await vi.advanceTimersByTimeAsync(1_000);
      search.search("q2");
      const second = of("/api/stores/books/recommendations")[1]!;
      send(
        second,
        "AI_QUERY_RESULT",
        ["a", "b", "c", "d", "e"].map((title) => ({ title, author: "" })),
      );
      send(second, "END");
      await vi.advanceTimersByTimeAsync(1_000);
      search.leave({ keepPreSearch: keep });
      expect(preSearch.isRunning("b")).toBe(running);
      search.search("q3");
      send(of("/api/stores/books/recommendations")[2]!, "AI_QUERY_RESULT", [{ title: "x", author: "" }]);
      search.leave();
      expect(of("/api/stores/books/recommendations")[2]!.closed).toBe(true);
      expect(state()).toMatchObject({ searchStatus: "ai_end", aiResults: [{ title: "x" }] });
    },
  );
});
