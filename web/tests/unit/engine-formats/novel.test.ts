import { describe, expect, it, vi } from "vitest";
import {
  ELIGIBILITY_CACHE_KEY,
  eligibilityCacheKey,
  isNovelEligible,
  languageMatches,
  quoteRatio,
  updateViewEligibility,
} from "@/engine/novel";
import type { Book } from "@/engine/types";

const bookOf = (texts: string[], extra: Partial<Book> = {}): Book =>
  ({
    sections: texts.map((text, i) => ({
      id: String(i),
      size: text.length,
      load: () => "",
      createDocument: async () => new DOMParser().parseFromString(`<body>${text}</body>`, "text/html"),
    })),
    metadata: {},
    resolveHref: () => null,
    isExternal: () => false,
    getCover: async () => null,
    destroy() {},
    ...extra,
  }) as Book;

describe("novel detection", () => {
  it.each([
    ["zh-CN", ["zh"], true],
    ["zh_CN", ["zh-cn"], true],
    ["zh", ["zh-TW"], true],
    ["zh-TW", ["zh-CN"], false],
    ["en", ["zh", "zh-CN"], false],
    ["ZH", ["zh-CN"], true],
  ])("language %s against %j: %s", (language, list, expected) => {
    expect(languageMatches(language, list)).toBe(expected);
  });

  it.each([
    ["", 0],
    ["no quotes", 0],
    ["ab“cd”", 0.5],
    ["「一二」三四", 0.5],
    ["a 'b c' d", 0.5],
    ['"unclosed to the end', 1],
    ["‘x’ ‘y’ zz", 0.5],
    ["『中 文』字字", 0.5],
  ])("quote ratio of %j is %d", (text, ratio) => {
    expect(quoteRatio(text)).toBeCloseTo(ratio);
  });

  it.each([
    [
      "a Chinese novel with a quarter of dialogue",
      ["序", "他说：「" + "好".repeat(25) + "」" + "字".repeat(75)],
      "zh-CN",
      true,
    ],
    ["a Chinese essay collection", Array.from({ length: 25 }, () => "论".repeat(200)), "zh", false],
    [
      "dialogue only after the first 20 sections",
      [...Array.from({ length: 20 }, () => "论"), "「对话」"],
      "zh",
      false,
    ],
    ["an English novel with the default languages", ['"Hello," she said. "Yes."'], "en", false],
  ])("%s: %s", async (_, texts, language, expected) => {
    expect(await isNovelEligible(bookOf(texts), { bookLanguage: language })).toBe(expected);
  });

  it("passes over a section of many megabytes instead of parsing it again", async () => {
    const book = bookOf(["「对话」" + "字".repeat(10), "他说：「好」"]);
    const parse = vi.fn(book.sections[0]!.createDocument!);
    Object.assign(book.sections[0]!, { size: 60 * 1024 * 1024, createDocument: parse });
    expect(await isNovelEligible(book, { bookLanguage: "zh" })).toBe(true);
    expect(parse).not.toHaveBeenCalled();
  });

  it("is never eligible for a PDF or a book without sections", async () => {
    expect(await isNovelEligible(bookOf(["「对话」"], { isPDF: true }), { bookLanguage: "zh" })).toBe(false);
    expect(await isNovelEligible(bookOf([]), { bookLanguage: "zh" })).toBe(false);
  });

  it("builds the cache key from namespace, book, sorted languages and detected language", () => {
    expect(eligibilityCacheKey("book1", "zh-CN")).toBe("emotion:book1:zh,zh-cn:zh-CN");
    expect(eligibilityCacheKey("book1", "en", "multiRole", ["en-US", "de"])).toBe(
      "multiRole:book1:de,en-us:en",
    );
  });

  it("computes once per configuration, then reads the cache", async () => {
    const store = new Map<string, unknown>();
    const cache = {
      get: vi.fn((k: string) => store.get(k)),
      set: vi.fn((k: string, v: unknown) => void store.set(k, v)),
    };
    const book = bookOf(["「" + "对".repeat(10) + "」"]);
    const documents = vi.spyOn(book.sections[0]!, "createDocument");
    const flags: boolean[] = [];
    const run = (options = {}) =>
      updateViewEligibility("b", book, cache, (f) => flags.push(f), { bookLanguage: "zh", ...options });
    await run();
    await run();
    expect(flags).toEqual([false, true, false, true]);
    expect(documents).toHaveBeenCalledTimes(1);
    await run({ cacheNamespace: "multiRole" });
    expect(documents).toHaveBeenCalledTimes(2);
    expect(Object.keys(store.get(ELIGIBILITY_CACHE_KEY) as object)).toHaveLength(2);
    flags.length = 0;
    await run({ enabled: false });
    await run({ bookLanguage: null });
    expect(flags).toEqual([false, false]);
  });

  it("leaves false and logs when the test fails", async () => {
    const errors: unknown[][] = [];
    const flags: boolean[] = [];
    const cache = { get: () => Promise.reject(new Error("broken")), set: () => {} };
    await updateViewEligibility("b", bookOf(["x"]), cache, (f) => flags.push(f), {
      bookLanguage: "zh",
      logger: { error: (...a) => errors.push(a) },
    });
    expect(flags).toEqual([false]);
    expect(errors[0]![0]).toBe("book eligibility failed:");
  });
});
