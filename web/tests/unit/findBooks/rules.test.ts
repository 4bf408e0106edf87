import { afterEach, describe, expect, it, vi } from "vitest";
import { maySearch } from "@/app/library/libraryFindBooks/access";
import {
  pushHistory,
  readHistory,
  removeHistory,
  writeHistory,
  HISTORY_KEY,
} from "@/app/library/libraryFindBooks/history";
import { matchCopy, normaliseName } from "@/app/library/libraryFindBooks/matching";
import { preSearchTitles } from "@/app/library/libraryFindBooks/preSearch";
import { nextSuggestions, tipsOf } from "@/app/library/libraryFindBooks/rotation";
import {
  nextStatus,
  stopKindOf,
  type SearchSignal,
  type SearchStatus,
} from "@/app/library/libraryFindBooks/states";
import {
  clampResultSize,
  createStoreSaver,
  initialSelection,
  readStoreSettings,
  settingsOfAnswer,
  writeStoreSettings,
} from "@/app/library/libraryFindBooks/storeSettings";
import { keywordStreamUrl, titleStreamUrl } from "@/app/library/libraryFindBooks/streams";
import { resultsOfEvent } from "@/app/library/libraryFindBooks/types";
import { cutToUnits, widthUnits } from "@/app/library/libraryFindBooks/widthUnits";

afterEach(() => localStorage.clear());

describe("access", () => {
  const user = { userId: "7" };
  it.each([
    { token: "t", isGuest: false, user, domestic: false, allowed: true },
    { token: "t", isGuest: false, user: { userId: 7 }, domestic: false, allowed: true },
    { token: "t", isGuest: false, user, domestic: true, allowed: false },
    { token: "t", isGuest: true, user, domestic: false, allowed: false },
    { token: null, isGuest: false, user, domestic: false, allowed: false },
    { token: "t", isGuest: false, user: { userId: "" }, domestic: false, allowed: false },
    { token: "t", isGuest: false, user: null, domestic: false, allowed: false },
  ])("%o", ({ domestic, allowed, ...auth }) => expect(maySearch(auth, domestic)).toBe(allowed));
});

describe("width units", () => {
  it.each([
    ["abc", 1.5],
    ["A1!~", 2],
    [" ", 1],
    ["书名", 2],
    ["é", 1],
    ["😀", 1],
    ["a书", 1.5],
  ])("%j counts %d", (text, units) => expect(widthUnits(text)).toBe(units));

  it("cuts at 200 units without splitting a character", () => {
    expect(cutToUnits("a".repeat(450))).toHaveLength(400);
    expect(cutToUnits("书".repeat(250))).toHaveLength(200);
    expect(cutToUnits("a" + "书".repeat(200))).toBe("a" + "书".repeat(199));
    expect(cutToUnits("😀".repeat(201))).toBe("😀".repeat(200));
    expect(cutToUnits("short")).toBe("short");
  });
});

describe("search history", () => {
  const full = Array.from({ length: 20 }, (_, at) => `q${at}`);
  it.each([
    { list: [], query: "  dune ", expected: ["dune"] },
    { list: ["a", "b"], query: "b", expected: ["b", "a"] },
    { list: ["a"], query: "   ", expected: ["a"] },
    { list: full, query: "new", expected: ["new", ...full.slice(0, 19)] },
  ])("$query onto $list.length entries", ({ list, query, expected }) =>
    expect(pushHistory(list, query)).toEqual(expected),
  );

  it("removes one entry, survives in the cache, and reads junk as empty", () => {
    expect(removeHistory(["a", "b", "c"], "b")).toEqual(["a", "c"]);
    writeHistory(["x", "y"]);
    expect(readHistory()).toEqual(["x", "y"]);
    localStorage.setItem("defaultLocalCache", JSON.stringify({ [HISTORY_KEY]: "{not json" }));
    expect(readHistory()).toEqual([]);
    localStorage.setItem("defaultLocalCache", JSON.stringify({ [HISTORY_KEY]: [1, "ok", null] }));
    expect(readHistory()).toEqual(["ok"]);
  });
});

describe("suggestion rotation", () => {
  const sequence = (...values: number[]) => {
    let at = 0;
    return () => values[at++ % values.length] ?? 0;
  };

  it("gives three texts not shown, from a flat list", () => {
    const tips = tipsOf(["a", "b", "c", "d", "e", "f", 3, ""]);
    expect(tips).toEqual(["a", "b", "c", "d", "e", "f"]);
    for (const random of [Math.random, sequence(0), sequence(0.99)]) {
      const next = nextSuggestions(tips, ["a", "b", "c"], random);
      expect(next).toHaveLength(3);
      expect(new Set(next)).toEqual(new Set(["d", "e", "f"]));
    }
  });

  it("takes one of each group first, then fills up", () => {
    const tips = tipsOf([
      { group: "x", tips: ["x1", "x2", "x3"] },
      { group: "y", tips: ["y1"] },
      { group: "z", tips: ["z1", "z2"] },
      { group: "bad", tips: "no" },
    ]);
    expect(tips).toHaveLength(3);
    for (let round = 0; round < 20; round += 1) {
      const next = nextSuggestions(tips, []);
      expect(next.map((text) => text[0]).sort()).toEqual(["x", "y", "z"]);
    }
    const two = nextSuggestions(
      tipsOf([
        { group: "x", tips: ["x1", "x2", "x3", "x4"] },
        { group: "y", tips: ["y1"] },
      ]),
      ["y1"],
    );
    expect(two).toHaveLength(3);
    expect(two.every((text) => text.startsWith("x"))).toBe(true);
  });

  it("repeats shown texts only when too few others exist", () => {
    for (let round = 0; round < 10; round += 1) {
      const next = nextSuggestions(["a", "b", "c", "d"], ["a", "b", "c"]);
      expect(next).toHaveLength(3);
      expect(next).toContain("d");
    }
    expect(nextSuggestions(["a", "b"], ["a", "b"]).sort()).toEqual(["a", "b"]);
    expect(nextSuggestions([], [])).toEqual([]);
  });
});

describe("matching copies", () => {
  it.each([
    ["  The Hobbit! ", "the hobbit"],
    ["三体：黑暗森林", "三体黑暗森林"],
    ["Tolkien, J.R.R.", "tolkien jrr"],
  ])("normalises %j", (text, expected) => expect(normaliseName(text)).toBe(expected));

  const copies = [
    { title: "The Hobbit, or There and Back Again", author: "J. R. R. Tolkien", id: "long" },
    { title: "the hobbit", author: "tolkien", id: "exact" },
    { title: "Dune", author: "Frank Herbert", id: "dune" },
    { title: "三体", author: "刘慈欣", id: "cjk" },
  ];
  it.each([
    { title: "The Hobbit", author: "Tolkien", id: "exact" },
    { title: "THE HOBBIT.", author: "tolkien!", id: "exact" },
    { title: "Hobbit", author: "Tolkien", id: "long" },
    { title: "Dune Messiah Collected", author: "Herbert", id: "dune" },
    { title: "Dune", author: "Frank Herbert Jr", id: "dune" },
    { title: "三体 全集", author: "刘慈欣", id: "cjk" },
    { title: "Dune", author: "Brian Herbert", id: null },
    { title: "三体", author: "刘慈欣", id: "cjk" },
    { title: "Unknown", author: "Nobody", id: null },
    { title: "", author: "Tolkien", id: null },
  ])("$title / $author → $id", ({ title, author, id }) =>
    expect(matchCopy({ title, author }, copies)?.id ?? null).toBe(id),
  );
});

describe("title pre-search choice", () => {
  const results = (...titles: string[]) => titles.map((title) => ({ title, author: "a" }));
  it.each([
    { titles: ["a", "b", "c", "d"], expected: [] },
    { titles: ["a", "b", "c", "d", "e"], expected: ["a", "b", "c", "d", "e"] },
    { titles: ["a", " a ", "b", "c", "d", "e", "f"], expected: ["a", "b", "c", "d", "e"] },
    { titles: ["a", "a", "b", "c", "d"], expected: ["a", "b", "c", "d"] },
  ])("$titles", ({ titles, expected }) =>
    expect(preSearchTitles(results(...titles)).map((entry) => entry.title)).toEqual(expected),
  );
});

describe("search states", () => {
  const run = (signals: SearchSignal[], from: SearchStatus = "idle") =>
    signals.reduce<SearchStatus[]>((seen, signal) => [...seen, nextStatus(seen.at(-1)!, signal)], [from]);
  it.each<{ name: string; signals: SearchSignal[]; expected: SearchStatus[] }>([
    {
      name: "keyword",
      signals: ["start", "keywordQuery", "keywordEnd", "endShown"],
      expected: ["idle", "checking", "searching", "end", "end_hidden"],
    },
    {
      name: "AI",
      signals: ["start", "aiResult", "aiResult", "aiEnd"],
      expected: ["idle", "checking", "ai_searching", "ai_searching", "ai_end"],
    },
    {
      name: "AI error",
      signals: ["start", "streamError", "start"],
      expected: ["idle", "checking", "ai_search_error", "checking"],
    },
    {
      name: "keyword stopped",
      signals: ["start", "keywordQuery", "stopKeyword", "keywordEnd"],
      expected: ["idle", "checking", "searching", "end_hidden", "end_hidden"],
    },
    {
      name: "AI stopped",
      signals: ["start", "aiResult", "stopAi", "aiResult"],
      expected: ["idle", "checking", "ai_searching", "ai_end", "ai_end"],
    },
    {
      name: "late end after back",
      signals: ["start", "back", "aiEnd", "endShown"],
      expected: ["idle", "checking", "idle", "idle", "idle"],
    },
  ])("$name", ({ signals, expected }) => expect(run(signals)).toEqual(expected));

  it.each<[SearchStatus, string | null]>([
    ["searching", "keyword"],
    ["checking", "ai"],
    ["ai_searching", "ai"],
    ["end", null],
    ["ai_end", null],
  ])("stop control in %s: %s", (status, kind) => expect(stopKindOf(status)).toBe(kind));
});

describe("store settings", () => {
  it.each([
    [undefined, 10],
    ["", 10],
    ["abc", 10],
    [0, 1],
    [-5, 1],
    [1, 1],
    [50.4, 50],
    ["77", 77],
    [100, 100],
    [101, 100],
  ])("size %j → %d", (value, expected) => expect(clampResultSize(value)).toBe(expected));

  it("defaults, the cache round trip and the service's answer", () => {
    expect(readStoreSettings()).toEqual({
      bookStores: [{ id: "gutenberg", name: "Gutenberg" }],
      userStores: [],
      storeResultSize: 10,
    });
    const answer = settingsOfAnswer({
      stores: [{ id: "ol", name: "Open Library" }, { id: "gb", name: "Gutenberg" }, { name: "no id" }],
      userStores: ["gb", "gone"],
      size: 300,
    })!;
    expect(answer).toEqual({
      bookStores: [
        { id: "ol", name: "Open Library" },
        { id: "gb", name: "Gutenberg" },
      ],
      userStores: [{ id: "gb", name: "Gutenberg" }],
      storeResultSize: 100,
    });
    writeStoreSettings(answer);
    expect(readStoreSettings()).toEqual(answer);
    expect(initialSelection(answer)).toEqual(["gb"]);
    expect(initialSelection({ ...answer, userStores: [] })).toEqual(["ol"]);
    expect(initialSelection({ ...answer, bookStores: answer.userStores, userStores: [] })).toEqual([]);
    expect(settingsOfAnswer({ stores: [] })).toBeNull();
  });

  it("saves one at a time with bounded size, and logs each step", async () => {
    const logs: [string, string, Record<string, unknown>][] = [];
    let answer: () => Promise<{ code?: unknown }> = async () => ({ code: "0" });
    const posts: unknown[] = [];
    const save = createStoreSaver({
      post: (body) => {
        posts.push(body);
        return answer();
      },
      log: (level, message, fields) => logs.push([level, message, fields]),
      newId: () => "op-1",
    });
    expect(await save([], 10)).toBe("empty");
    const first = save(["a", "b"], 250);
    expect(await save(["a"], 5)).toBe("busy");
    expect(await first).toBe("saved");
    expect(posts).toEqual([{ stores: ["a", "b"], size: 100 }]);
    answer = async () => ({ code: 7, message: "no" });
    expect(await save(["a"], "")).toBe("failed");
    answer = () => Promise.reject(new Error("offline"));
    expect(await save(["a"], 3)).toBe("failed");
    expect(logs.map(([level, message, fields]) => [level, message, fields.errorCode])).toEqual([
      ["info", "search.stores.save_started", undefined],
      ["info", "search.stores.save_succeeded", undefined],
      ["info", "search.stores.save_started", undefined],
      ["error", "search.stores.save_failed", "7"],
      ["info", "search.stores.save_started", undefined],
      ["error", "search.stores.save_failed", "SAVE_FAILED"],
    ]);
    expect(logs[0]?.[2]).toEqual({ operationId: "op-1", storeCount: 2, size: 100 });
  });
});

describe("stream addresses and events", () => {
  it("carries a query with & # ? as one parameter", () => {
    const url = new URL(keywordStreamUrl("a&b=1#c?d", ["s1", "s&2"], 10), "http://x");
    expect([...url.searchParams.keys()]).toEqual(["query", "stores", "size"]);
    expect(url.searchParams.get("query")).toBe("a&b=1#c?d");
    expect(url.searchParams.get("stores")).toBe("s1,s&2");
    expect(url.hash).toBe("");
    const title = new URL(titleStreamUrl("T#1", "A?&", ["s"], 5), "http://x");
    expect(Object.fromEntries(title.searchParams)).toEqual({
      title: "T#1",
      author: "A?&",
      stores: "s",
      size: "5",
    });
  });

  it("reads one result or a list, keeping only text fields", () => {
    expect(resultsOfEvent('{"title":"A","year":1999,"cover":{"x":1}}')).toEqual([
      { title: "A", year: "1999" },
    ]);
    expect(resultsOfEvent('[{"name":"B"},3,null]')).toEqual([{ name: "B", title: "B" }]);
    expect(resultsOfEvent("not json")).toEqual([]);
  });
});

vi.useRealTimers();
