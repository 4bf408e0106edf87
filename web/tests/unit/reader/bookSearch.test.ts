import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  BookSearch,
  boundsOf,
  isHitVisible,
  isSearchable,
  searchConfigOf,
  TYPING_DELAY_MS,
  type SearchConfig,
  type SearchEntry,
  type SearchableView,
} from "@/reader/search/bookSearch";

describe("searchable terms", () => {
  it.each([
    ["", false],
    ["a", false],
    ["ab", true],
    ["中", true],
    ["か", true],
    ["カ", true],
    ["한", true],
    ["é", false],
    ["a中", true],
  ])("%j → %s", (term, searchable) => expect(isSearchable(term)).toBe(searchable));
});

const hitAt = (cfi: string) => ({ cfi, excerpt: { pre: "", match: "", post: "" } });

describe("visible hits", () => {
  const location = "epubcfi(/6/4!/4,/2/1:0,/8/1:20)";
  it.each([
    ["epubcfi(/6/4!/4,/4/1:2,/4/1:5)", true],
    ["epubcfi(/6/4!/4,/2/1:0,/2/1:3)", true],
    ["epubcfi(/6/4!/4,/8/1:18,/8/1:25)", false],
    ["epubcfi(/6/6!/4,/2/1:0,/2/1:3)", false],
    ["not a cfi", false],
  ])("%s → %s", (cfi, visible) => expect(isHitVisible(hitAt(cfi), boundsOf(location))).toBe(visible));
  it("no location highlights nothing", () =>
    expect(isHitVisible(hitAt("epubcfi(/6/4!/4/2/1:0)"), null)).toBe(false));
});

it("a stored search configuration keeps its members and takes the defaults for the rest", () => {
  expect(searchConfigOf({ scope: "section", matchCase: true })).toEqual({
    scope: "section",
    matchCase: true,
    matchWholeWords: false,
    matchDiacritics: false,
  });
  expect(searchConfigOf(null).scope).toBe("book");
});

/** A view whose searches yield only when the test releases them. */
function scriptedView() {
  const runs: { options: Record<string, unknown>; push: (item: unknown) => void; returned: boolean }[] = [];
  const view: SearchableView & { clears: number } = {
    clears: 0,
    clearSearch() {
      view.clears++;
    },
    search(options) {
      const queue: unknown[] = [];
      let wake: (() => void) | null = null;
      const run = {
        options,
        returned: false,
        push: (item: unknown) => {
          queue.push(item);
          wake?.();
        },
      };
      runs.push(run);
      return {
        [Symbol.asyncIterator]: () => ({
          async next() {
            while (!queue.length) await new Promise<void>((resolve) => (wake = resolve));
            const value = queue.shift();
            return { value, done: false };
          },
          async return() {
            run.returned = true;
            return { value: undefined, done: true };
          },
        }),
      };
    },
  };
  return { view, runs };
}

const hit = (n: number) => ({
  cfi: `epubcfi(/6/2!/4/2/1:${n})`,
  excerpt: { pre: "", match: "ab", post: "" },
});
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("the search controller", () => {
  let results: SearchEntry[];
  let config: SearchConfig;
  let scripted: ReturnType<typeof scriptedView>;
  let search: BookSearch;
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    results = [];
    config = searchConfigOf(undefined);
    scripted = scriptedView();
    search = new BookSearch(
      () => scripted.view,
      () => ({ config, sectionIndex: 3 }),
      { onResults: (next) => (results = next) },
    );
  });
  afterEach(() => vi.useRealTimers());

  const settle = async () => {
    vi.useRealTimers();
    await flush();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  };

  it("searches a term once typing pauses, with the options and the section for that scope", async () => {
    search.type("a");
    search.type("ab");
    vi.advanceTimersByTime(TYPING_DELAY_MS - 1);
    expect(scripted.runs).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(scripted.runs.map((r) => r.options)).toEqual([
      { query: "ab", matchCase: false, matchWholeWords: false, matchDiacritics: false },
    ]);
    config = { ...config, scope: "section", matchCase: true };
    search.restart("ab");
    expect(scripted.runs[1]!.options).toMatchObject({ query: "ab", index: 3, matchCase: true });
  });

  it("appends hits and groups as they come, ignores progress, and stops at done", async () => {
    search.restart("ab");
    const run = scripted.runs[0]!;
    run.push(hit(1));
    run.push({ progress: 0.5 });
    run.push({ label: "Two", subitems: [hit(2)] });
    await settle();
    expect(results).toEqual([hit(1), { label: "Two", subitems: [hit(2)] }]);
    run.push("done");
    await settle();
    expect(search.running).toBe(false);
  });

  it("a term typed while a search runs is searched after it; an equal one is not", async () => {
    search.restart("ab");
    search.type("abc");
    vi.advanceTimersByTime(TYPING_DELAY_MS);
    expect(scripted.runs).toHaveLength(1);
    scripted.runs[0]!.push("done");
    await settle();
    expect(scripted.runs.map((r) => r.options.query)).toEqual(["ab", "abc"]);
    search.type("abc");
    vi.advanceTimersByTime(TYPING_DELAY_MS);
    scripted.runs[1]!.push("done");
    await settle();
    expect(scripted.runs).toHaveLength(2);
  });

  it("a newer search stops the older stream, whose late results are dropped", async () => {
    search.restart("ab");
    search.restart("cd");
    scripted.runs[0]!.push(hit(1));
    scripted.runs[1]!.push(hit(2));
    await settle();
    expect(scripted.runs[0]!.returned).toBe(true);
    expect(results).toEqual([hit(2)]);
  });

  it("an unsearchable term cancels: results, pending term and marks go", async () => {
    search.restart("ab");
    scripted.runs[0]!.push(hit(1));
    await settle();
    search.type("abc");
    vi.advanceTimersByTime(TYPING_DELAY_MS);
    const clears = scripted.view.clears;
    search.type("a");
    vi.advanceTimersByTime(TYPING_DELAY_MS);
    expect(results).toEqual([]);
    expect(scripted.view.clears).toBe(clears + 1);
    scripted.runs[0]!.push(hit(2));
    scripted.runs[0]!.push("done");
    await settle();
    expect(results).toEqual([]);
    expect(scripted.runs).toHaveLength(1);
  });

  it("gives the page a turn once results have been taken for a while; a search started then stops the older one", async () => {
    let now = 0;
    const clock = vi.spyOn(performance, "now").mockImplementation(() => (now += 4));
    let resume: (() => void) | null = null;
    const yields: number[] = [];
    search = new BookSearch(
      () => scripted.view,
      () => ({ config, sectionIndex: 3 }),
      {
        onResults: (next) => (results = next),
        yieldTask: () => new Promise<void>((resolve) => (yields.push(results.length), (resume = resolve))),
      },
    );
    try {
      search.restart("ab");
      for (let n = 1; n <= 4; n++) scripted.runs[0]!.push(hit(n));
      await settle();
      expect(yields).toEqual([3]);
      search.restart("cd");
      resume!();
      await settle();
      expect(scripted.runs[0]!.returned).toBe(true);
      expect(results).toEqual([]);
    } finally {
      clock.mockRestore();
    }
  });
});
