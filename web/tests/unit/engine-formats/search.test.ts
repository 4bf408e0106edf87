import { describe, expect, it } from "vitest";
import { walkText } from "@/engine/text";
import { searchMatcher, searchMatcherFactory, excerptOf, type SearchOptions } from "@/engine/search";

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
});
