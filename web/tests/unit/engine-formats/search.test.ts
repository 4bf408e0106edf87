import { describe, expect, it } from "vitest";
import { textNodes as textNodesOf, walkText } from "@/engine/text";
import {
  collatorSearch,
  searchMatcher,
  searchMatcherFactory,
  excerptOf,
  blankTest,
  type SearchOptions,
} from "@/engine/search";
import * as CFI from "@/engine/cfi";
import { defaultTranslationConfig, translationFilter } from "@/engine/translation";
import { seeded } from "../../support/seeded";

function docOf(html: string, lang = "en"): Document {
  return new DOMParser().parseFromString(`<html lang="${lang}"><body>${html}</body></html>`, "text/html");
}

const find = (html: string, query: string, options: SearchOptions = {}) =>
  [...searchMatcher(walkText, options)(docOf(html), query)].map((r) => r.range.toString());

describe("searchMatcher", () => {
  it.each([
    ["diacritics ignored finds the accented spelling", "<p>Un café au lait</p>", "cafe", {}, ["café"]],
    ["diacritics matched skips it", "<p>Un café au lait</p>", "cafe", { matchDiacritics: true }, []],
    [
      "diacritics matched finds the same spelling",
      "<p>Un café, CAFÉ</p>",
      "café",
      { matchDiacritics: true },
      ["café", "CAFÉ"],
    ],
    ["case ignored", "<p>Word word WORD</p>", "word", {}, ["Word", "word", "WORD"]],
    ["case matched", "<p>Word word WORD</p>", "word", { matchCase: true }, ["word"]],
    [
      "case and diacritics matched (plain)",
      "<p>Café café cafe</p>",
      "café",
      { matchCase: true, matchDiacritics: true },
      ["café"],
    ],
    [
      "whole words: a prefix finds nothing",
      "<p>searching the searcher</p>",
      "search",
      { matchWholeWords: true },
      [],
    ],
    [
      "whole words: the word itself",
      "<p>search, searching; search.</p>",
      "search",
      { matchWholeWords: true },
      ["search", "search"],
    ],
    ["without whole words a prefix matches", "<p>searching</p>", "search", {}, ["search"]],
    ["a match across elements", "<p>one <em>tw</em>o three</p>", "two", {}, ["two"]],
    ["white space runs as one blank", "<p>two    words</p>", "two words", {}, ["two    words"]],
    ["format characters ignored", "<p>soft\u00adhyphen</p>", "softhyphen", {}, ["soft\u00adhyphen"]],
    ["a repeated word", "<p>the the the</p>", "the", { matchWholeWords: true }, ["the", "the", "the"]],
    [
      "lower-casing that lengthens the text keeps the places",
      "<p>İİ İstanbul</p>",
      "stanbul",
      { matchDiacritics: true },
      ["stanbul"],
    ],
  ] as const)("%s", (_, html, query, options, expected) => {
    expect(find(html, query, options)).toEqual(expected);
  });

  it("cuts excerpts at 50 characters with ellipses and collapses white space", () => {
    const text = "a".repeat(60) + "  \n MATCH" + "b".repeat(70);
    const start = text.indexOf("MATCH");
    expect(excerptOf(text, start, start + 5)).toEqual({
      pre: "…" + "a".repeat(46) + " ",
      match: "MATCH",
      post: "b".repeat(50) + "…",
    });
    expect(excerptOf("short MATCH end", 6, 11)).toEqual({ pre: "short ", match: "MATCH", post: " end" });
  });

  it.each([
    ["a lone space kept", "one two", "one two"],
    ["two spaces as one", "one  two", "one two"],
    ["a tab as a space", "one\ttwo", "one two"],
    ["a no-break space as a space", "one\u00a0two", "one two"],
    ["a line separator and a space as one", "one\u2028 two", "one two"],
    ["a blank at each end", " one two\n", " one two "],
    ["an ideographic space", "一\u3000二", "一 二"],
    ["a next line kept", "one\u0085two", "one\u0085two"],
  ])("collapses white space in excerpts: %s", (_, around, expected) => {
    const match = "M".repeat(3);
    const text = around + match + around;
    const { pre, post } = excerptOf(text, around.length, around.length + match.length);
    expect([pre, post]).toEqual([expected, expected]);
  });

  it("collapses an excerpt exactly where its own text holds white space to collapse", () => {
    const random = seeded(24);
    const units = ["a", "b", " ", " ", "\n", "\t", "\u00a0", "\u3000", "\u0085"];
    for (let round = 0; round < 200; round++) {
      const text = Array.from({ length: 40 }, () => units[Math.floor(random() * units.length)]).join("");
      // Each stretch tested by itself for a few excerpts, looked up among the text's blanks for many.
      const tests = [blankTest(text, 0), blankTest(text, 1000)];
      for (let k = 0; k < 20; k++) {
        const from = Math.floor(random() * text.length);
        const to = from + Math.floor(random() * (text.length - from + 1));
        const window = text.slice(from, to);
        const expected = window.replace(/\s+/g, " ") !== window;
        for (const test of tests) expect(test(from, to, window), JSON.stringify(window)).toBe(expected);
      }
    }
  });

  it("falls back to en for an invalid locale with a warning", () => {
    const warnings: unknown[] = [];
    const doc = docOf("<p>Café</p>", "not a locale!");
    const results = [...searchMatcher(walkText, { logger: { warn: (m) => warnings.push(m) } })(doc, "cafe")];
    expect(results.map((r) => r.range.toString())).toEqual(["Café"]);
    expect(warnings.length).toBeGreaterThan(0);
  });

  it("serves the view through the matcher factory", () => {
    const matcher = searchMatcherFactory({ query: "cafe", defaultLocale: "fr" });
    const results = [...walkText(docOf("<p>Un café</p>", ""), matcher)];
    expect(results.map((r) => [r.range.toString(), r.excerpt])).toEqual([
      ["café", { pre: "Un ", match: "café", post: "" }],
    ]);
  });

  it.each([
    ["the collator path", "cafe", {}],
    ["the plain path", "café", { matchCase: true, matchDiacritics: true }],
    ["whole words", "two", { matchWholeWords: true }],
  ])("gives by spans on %s what it gives by ranges", (_, query, options) => {
    const doc = docOf(
      "<p>Un café</p><p>one <em>tw</em>o<b></b> café <i>caf</i>é two</p><p>two<span>two</span></p>",
    );
    const matcher = searchMatcherFactory({ query, ...options });
    const nodes = textNodesOf(doc);
    const byRanges = [...walkText(doc, matcher)].map(({ range, excerpt }) => [
      range.startContainer,
      range.startOffset,
      range.endContainer,
      range.endOffset,
      excerpt,
    ]);
    const bySpans = [
      ...matcher.spans(
        nodes.map((n) => n.nodeValue ?? ""),
        doc,
      ),
    ].map(({ startIndex, startOffset, endIndex, endOffset, excerpt }) => [
      nodes[startIndex],
      startOffset,
      nodes[endIndex],
      endOffset,
      excerpt,
    ]);
    expect(bySpans.length).toBeGreaterThan(0);
    expect(bySpans).toEqual(byRanges);
  });
});

describe("the plain search over separate texts", () => {
  // What joining the texts gives: their joined text searched one match after another, each match
  // placed in the texts (a start at a text's end in the next, an end at a text's start in the
  // previous), with the excerpt of the joined text.
  function joinedReference(strs: string[], query: string) {
    const text = strs.join("");
    const starts = strs.map((_, k) => strs.slice(0, k).join("").length);
    const blanks = blankTest(text, 0);
    const out = [];
    for (let i = text.indexOf(query); i >= 0; i = text.indexOf(query, i + query.length)) {
      const end = i + query.length;
      const startIndex = starts.findLastIndex((s) => s <= i);
      const endIndex = starts.findLastIndex((s) => s < end);
      out.push({
        startIndex,
        startOffset: i - starts[startIndex]!,
        endIndex,
        endOffset: end - starts[endIndex]!,
        excerpt: excerptOf(text, i, end, blanks),
      });
    }
    return out;
  }

  it("finds what the joined texts give, matches across texts and empty texts included", () => {
    const random = seeded(36);
    const units = ["a", "a", "b", "ab", " ", "\n", "é", "\ud83d\udc4d"];
    const doc = docOf("");
    for (let round = 0; round < 300; round++) {
      // Long texts now and then, so that both excerpt ways are taken.
      const length = round % 10 === 0 ? 600 : 30;
      const text = Array.from({ length }, () => units[Math.floor(random() * units.length)]).join("");
      const strs: string[] = [];
      for (let at = 0; at < text.length;) {
        const next = Math.min(text.length, at + Math.floor(random() * 6));
        strs.push(text.slice(at, next));
        at = next;
      }
      const from = Math.floor(random() * text.length);
      const query = text.slice(from, from + 1 + Math.floor(random() * 5)) || "a";
      const matcher = searchMatcherFactory({ query, matchCase: true, matchDiacritics: true });
      expect([...matcher.spans(strs, doc)], JSON.stringify([strs, query])).toEqual(
        joinedReference(strs, query),
      );
    }
  });
});

describe("the collator search", () => {
  // Pieces that segment or compare in unusual ways: decomposed and precomposed accents, Hangul
  // syllables and their jamo, kana, full-width letters, ligatures, format characters, emoji
  // sequences, blank runs and line ends.
  const pieces = [
    ..."cafeCAFEéÉçfsx".split(""),
    "e\u0301",
    "E\u0301",
    "é\u0323",
    "ß",
    "ss",
    "ﬁ",
    "Ａ",
    "か",
    "カ",
    "が",
    "한",
    "\u1112\u1161\u11ab",
    "\u00ad",
    "\u200b",
    "\u200d",
    "👍🏽",
    "🇫🇷",
    " ",
    "  ",
    "\n",
    "\r\n",
    ".",
    ", ",
    "\u0301",
  ];
  const random = seeded(24);
  const pick = () => pieces[Math.floor(random() * pieces.length)]!;
  const cases = Array.from({ length: 160 }, () => {
    const text = Array.from({ length: 40 }, pick).join("");
    const from = Math.floor(random() * 36);
    const query = random() < 0.7 ? text.slice(from, from + 1 + Math.floor(random() * 4)) : pick() + pick();
    return { text, query };
  });

  it.each([
    ["grapheme", "base"],
    ["grapheme", "case"],
    ["word", "base"],
    ["word", "accent"],
    ["word", "case"],
    ["word", "variant"],
  ] as const)("finds the windows every-window reading finds: %s, %s", (granularity, sensitivity) => {
    let found = 0;
    for (const { text, query } of cases) {
      const fast = [...collatorSearch(text, query, "en", granularity, sensitivity)];
      const every = [...collatorSearch(text, query, "en", granularity, sensitivity, undefined, true)];
      expect(fast, JSON.stringify({ text, query })).toEqual(every);
      found += every.length;
    }
    expect(found).toBeGreaterThan(cases.length / 4);
  });
});

describe("CFIs made while slots are cached", () => {
  it("are the CFIs made without the cache, translation content and all", () => {
    const doc = docOf(
      `<h1 id="t">Title <em>one</em></h1><p>alpha <b>beta</b> gamma<br/><span data-translation="yes">alpha tr</span></p>` +
        `<div><p>alpha<span> alpha</span></p>alpha tail</div>`,
    );
    const filter = translationFilter(defaultTranslationConfig());
    const ranges = [...searchMatcher(walkText, {})(doc, "alpha")].map((r) => r.range);
    ranges.push(...[...searchMatcher(walkText, {})(doc, "a")].map((r) => r.range));
    const plain = ranges.map((r) => CFI.fromRange(r, filter));
    expect(CFI.withSlotCache(() => ranges.map((r) => CFI.fromRange(r, filter)))).toEqual(plain);
    expect(new Set(plain).size).toBeGreaterThan(10);
  });
});
