import { describe, expect, it } from "vitest";
import { findWebAddresses } from "@/tts/feed/webAddress";
import { AUTO_SKIP_RULES, rulesInForce, toSSMLRules } from "@/tts/feed/rules";
import { speechText, toSSML } from "@/engine/tts";
import {
  buildSectionText,
  filterText,
  mergeRanges,
  offsetOfPosition,
  rangeOfOffsets,
  SECTION_SEPARATOR,
  type SkipRange,
} from "@/tts/feed/sectionText";

const addresses = (text: string) => findWebAddresses(text).map(([s, e]) => text.slice(s, e));

describe("the web-address pattern", () => {
  it.each([
    ["see https://example.com/a/b?x=1 now", ["https://example.com/a/b?x=1"]],
    ["full width https：／／例子.中国／路径 end", ["https：／／例子.中国／路径"]],
    ["ip http://192.168.0.1:8080/x ok", ["http://192.168.0.1:8080/x"]],
    ["bare www.site.com and site.org:443", ["www.site.com", "site.org:443"]],
    ['path stops at a quote: a.com/x"y and at 。 b.com/p。q', ["a.com/x", "b.com/p"]],
    ["path stops at full-width punctuation c.net/q，r and d.io/s！t", ["c.net/q", "d.io/s"]],
    ["trailing dot: visit e.com.", ["e.com"]],
    ["case HTTP://UPPER.COM", ["HTTP://UPPER.COM"]],
    ["hyphens -sub-domain.example.org", ["sub-domain.example.org"]],
    ["negatives: 3.14, 1.2.3.4 without scheme, a.b, x-.com, e.g", []],
    ["no host after scheme: http://localhost", []],
  ])("%s", (text, expected) => {
    expect(addresses(text)).toEqual(expected);
  });

  it("runs in linear time over a long line of dots, www. and digits", () => {
    const rule = toSSMLRules(["links"])[0]!;
    // Eight times the line takes about eight times as long; a pattern that backtracks over the
    // line takes the square of that. Each figure is the best of three runs, taken in turns with
    // its short twin, so that a loaded machine moves both alike; the margin is for a tiny base.
    const short = "a.www.1.".repeat(1_600);
    const long = short.repeat(8);
    const growth = (work: (line: string) => void) => {
      const best = { short: Infinity, long: Infinity };
      for (let run = 0; run < 3; run++)
        for (const key of ["short", "long"] as const) {
          const started = performance.now();
          work(key === "short" ? short : long);
          best[key] = Math.min(best[key], performance.now() - started);
        }
      return best.long / (best.short + 0.5);
    };
    expect(growth((line) => findWebAddresses(line))).toBeLessThan(24);
    expect(growth((line) => line.replace(rule.pattern as RegExp, ""))).toBeLessThan(24);
  });
});

describe("the auto-skip table", () => {
  it("lists the five rules with their examples, in order", () => {
    expect(AUTO_SKIP_RULES.map((r) => [r.key, r.name, r.example])).toEqual([
      ["auto_skip_table", "tables", "|ABC |123 |"],
      ["auto_skip_link", "links", "site.com/..."],
      ["auto_skip_parentheses", "parentheses", "(some text)"],
      ["auto_skip_brackets", "brackets", "[some text]"],
      ["auto_skip_braces", "braces", "{xyz123}"],
    ]);
  });

  it.each([
    ["parentheses", "a (b) c （d） e (f (g) h", ["(b)", "（d）", "(f (g)"]],
    ["brackets", "a [12] b 【注】 c [x [y] z] w", ["[12]", "【注】", "[y] z]"]],
    ["braces", "a {xyz123} b {c {d} e", ["{xyz123}", "{d}"]],
  ])("the %s pattern", (name, text, pieces) => {
    const [rule] = rulesInForce([name]);
    expect(rule!.find!(text).map(([s, e]) => text.slice(s, e))).toEqual(pieces);
    // The engine's rule removes the same pieces.
    const pattern = toSSMLRules([name])[0]!.pattern as RegExp;
    expect(text.replace(pattern, "")).toBe(pieces.reduce((t, p) => t.replace(p, ""), text));
  });

  it("gives the engine rules by tag and pattern, and its segmenter leaves the pieces out", () => {
    const rules = toSSMLRules(["tables", "links", "unknown"]);
    expect(rules.map((r) => [r.name, r.skipNames, r.pattern !== undefined])).toEqual([
      ["tables", ["tr", "td"], false],
      ["links", ["a", "sub", "sup"], true],
    ]);
    const doc = new DOMParser().parseFromString(
      "<p>Go to <a href='#'>here</a> or www.example.com/x now.</p>",
      "text/html",
    );
    const text = speechText(toSSML(doc.body.firstElementChild!, "en", rules), rules);
    expect(text).toContain("Go to  or  now.");
  });
});

const doc = (html: string) => new DOMParser().parseFromString(`<body>${html}</body>`, "text/html");

describe("section text", () => {
  it("walks the body with blanks before blocks, leaving out scripts, blank nodes and translations", () => {
    const section = buildSectionText(
      doc(
        `  <h1>Title</h1>\n<script>x()</script><p>One <b>two</b></p><div>three<br data-translation="yes">trans</div>` +
          `<p data-translation="yes">gone</p><noscript>n</noscript><p>four</p>  `,
      ),
      2,
    );
    expect(section.text).toBe("Title One two three four" + SECTION_SEPARATOR);
    expect(section.ranges).toEqual([]);
    expect(buildSectionText(doc("<p>  </p>"), 0).text).toBe("");
  });

  it("skips tags and patterns of the rules in force: one address in an a and in text", () => {
    const rules = rulesInForce(["links", "parentheses", "brackets", "tables"]);
    const section = buildSectionText(
      doc(
        `<p>See <a href="https://x.org">https://x.org</a> or https://x.org (see figure 3) [12].</p>` +
          `<table><tr><td>cell</td></tr></table><p>End.</p>`,
      ),
      1,
      rules,
    );
    const pieces = section.ranges.map((r) => [
      section.text.slice(r.originalStartOffset, r.originalEndOffset),
      r.ruleName,
      r.source,
    ]);
    expect(pieces).toEqual([
      ["https://x.org", "links", "skipNames"],
      ["https://x.org", "links", "pattern"],
      ["(see figure 3)", "parentheses", "pattern"],
      ["[12]", "brackets", "pattern"],
      ["cell", "tables", "skipNames"],
    ]);
    const filtered = filterText(section);
    expect(filtered.text).toBe("See   or   .  End." + SECTION_SEPARATOR);
    // Each removed piece is kept with its place in the filtered text, and offsets map back.
    for (const segment of filtered.segments) {
      expect(filtered.toOriginal(segment.filteredInsertOffset)).toBe(segment.originalEndOffset);
      expect(segment.id).toBe(
        `1:${segment.originalStartOffset}:${segment.originalEndOffset}:${segment.ruleName}`,
      );
    }
    expect(section.text.slice(filtered.toOriginal(filtered.text.indexOf("End")))).toMatch(/^End\./);
  });

  it("filters from a start offset inside a skipped piece", () => {
    const section = buildSectionText(doc("<p>ab (cd) ef</p>"), 0, rulesInForce(["parentheses"]));
    const filtered = filterText(section, 5);
    expect(filtered.text).toBe(" ef" + SECTION_SEPARATOR);
    expect(filtered.segments.map((s) => s.text)).toEqual(["d)"]);
    expect(section.text[filtered.toOriginal(1)]).toBe("e");
  });

  it("maps DOM positions to offsets and offsets to ranges across text nodes", () => {
    const d = doc("<p>  Hello <i>wide</i> world</p><p>Next</p>");
    const section = buildSectionText(d, 0);
    const italic = d.querySelector("i")!.firstChild!;
    expect(offsetOfPosition(section, italic, 2)).toBe(section.text.indexOf("de"));
    expect(offsetOfPosition(section, d.body, 1)).toBe(section.text.indexOf("Next"));
    const range = rangeOfOffsets(section, section.text.indexOf("lo"), section.text.indexOf("ld") + 2)!;
    expect(range.toString()).toBe("lo wide world");
  });
});

describe("merging skip ranges", () => {
  const r = (s: number, e: number, ruleName: string, source: SkipRange["source"]): SkipRange => ({
    sectionIndex: 0,
    originalStartOffset: s,
    originalEndOffset: e,
    ruleName,
    source,
  });
  it.each([
    [
      "overlapping, mixed sources",
      [r(5, 9, "links", "skipNames"), r(0, 6, "brackets", "pattern")],
      [r(0, 9, "brackets,links", "pattern")],
    ],
    [
      "touching, same rule",
      [r(0, 3, "links", "skipNames"), r(3, 5, "links", "skipNames")],
      [r(0, 5, "links", "skipNames")],
    ],
    [
      "apart",
      [r(4, 5, "braces", "pattern"), r(0, 2, "links", "pattern")],
      [r(0, 2, "links", "pattern"), r(4, 5, "braces", "pattern")],
    ],
  ])("%s", (_, input, expected) => {
    expect(mergeRanges(input)).toEqual(expected);
  });
});
