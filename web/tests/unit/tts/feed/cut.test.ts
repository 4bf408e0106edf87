import { describe, expect, it } from "vitest";
import { balanceMap, cutByObject, cutByWords, multiRoleChunkRule } from "@/tts/feed/cut";
import { takeBatch, type FeedSource } from "@/tts/feed/batch";
import { buildSectionText } from "@/tts/feed/sectionText";
import { rulesInForce } from "@/tts/feed/rules";
import { findNeighbourSentence } from "@/tts/feed/neighbours";

const sentences = (...counts: number[]) =>
  counts.map((n, i) => Array.from({ length: n }, (_, w) => `W${i}x${w}`).join(" ") + ".").join(" ");

describe("the number cut", () => {
  it.each([
    ["the nearer earlier sentence when strictly closer", [4, 5, 6], 10, 2],
    ["the sentence reaching the target when closer", [4, 4, 3], 10, 3],
    ["the later one on a tie", [4, 5, 2], 10, 3],
  ])("%s", (_, counts, target, sentencesKept) => {
    const text = sentences(...counts) + " " + sentences(9, 9);
    const end = cutByWords(text, target, "en");
    expect(text.slice(0, end).trim().split(".").length - 1).toBe(sentencesKept);
  });

  it("takes the whole text when it fits, and cuts after the target words without a sentence", () => {
    expect(cutByWords("Short text. Here.", 10, "en")).toBe(17);
    const long = "word ".repeat(1_200);
    expect(cutByWords(long, 200, "en")).toBe(999);
  });

  it("never ends inside quotes when a balanced sentence end exists", () => {
    const text = "One two three. He said “Four five. Six seven eight.” Nine ten. Eleven twelve thirteen.";
    const end = cutByWords(text, 5, "en");
    expect(text.slice(0, end).trim()).toBe("One two three. He said “Four five. Six seven eight.”");
  });

  it("considers 5,000 characters and does not take the piece cut off by the limit for a sentence", () => {
    // An emoji straddles the limit; the sentence holding it ends beyond the limit.
    const text = "Aa. ".repeat(1_249) + "Bb 😀. Cc.";
    expect(text.charCodeAt(4_999)).toBeGreaterThanOrEqual(0xd800);
    expect(cutByWords(text, 100_000, "en")).toBe(4_996);
  });
});

describe("bracket balance", () => {
  it.each([
    ['a "b" c', [true, true, true, false, false, true, true, true]],
    ["a 'b c", [true, true, true, false, false, false, false]],
    ["x) (y)", [true, true, false, false, false, false, false]],
    ["《甲》[", [true, false, false, true, false]],
  ])("%s", (text, expected) => {
    expect(balanceMap(text)).toEqual(expected);
  });
});

describe("the object cut", () => {
  const rule = multiRoleChunkRule("zh-CN") as { unit: "character"; targetLength: number; maxLength: number };
  it("picks the balanced sentence end closest to the target, the longer on a tie", () => {
    const text = "一二三四五六七八九。".repeat(150);
    expect(cutByObject(text, rule, "zh")).toBe(800);
    // The end at 800 lies inside quotes.
    const quoted =
      "一二三四五六七八九。".repeat(79) + "“一二三四五六七八。”" + "一二三四五六七八九。".repeat(70);
    expect(cutByObject(quoted, rule, "zh")).toBe(790);
    const tie = "字".repeat(795) + "。" + "字".repeat(6) + "。！" + "字".repeat(300);
    expect(cutByObject(tie, rule, "zh")).toBe(804);
    expect(cutByObject("短。", rule, "zh")).toBe(2);
  });

  it("cuts at the maximum moved back to balance without a sentence end", () => {
    const text = "字".repeat(950) + "「" + "字".repeat(549);
    expect(cutByObject(text, rule, "zh")).toBe(950);
    expect(multiRoleChunkRule("en")).toEqual({ unit: "word", targetLength: 900, maxLength: 1_000 });
    expect(multiRoleChunkRule("fr")).toBe(1_000);
  });
});

const doc = (html: string) => new DOMParser().parseFromString(`<body>${html}</body>`, "text/html");

describe("taking batches", () => {
  const rules = rulesInForce(["parentheses"]);
  const sections = [
    buildSectionText(doc("<p>One two three. Four (five) six seven. Eight nine.</p>"), 0, rules),
    null,
    buildSectionText(doc("<p>Ten eleven.</p>"), 2, rules),
  ];
  const source: FeedSource = { sectionCount: 3, getSection: (i) => sections[i]! };

  it("moves the cursor through sections, passing over unread ones, with the skipped pieces", async () => {
    const first = (await takeBatch(source, { sectionIndex: 0, textOffset: 0 }, 4, "en"))!;
    expect(first.text).toBe("One two three.");
    expect(first.next).toEqual({ sectionIndex: 0, textOffset: 15 });
    const second = (await takeBatch(source, first.next, 4, "en"))!;
    expect(second.text).toBe("Four  six seven. Eight nine..");
    expect(second.segments.map((s) => [s.text, s.filteredInsertOffset])).toEqual([["(five)", 5]]);
    expect(second.next.sectionIndex).toBe(0);
    const third = (await takeBatch(source, second.next, 4, "en"))!;
    expect([third.text, third.start, third.next.sectionIndex]).toEqual([
      "Ten eleven..",
      { sectionIndex: 2, textOffset: 0 },
      2,
    ]);
    expect(await takeBatch(source, third.next, 4, "en")).toBeNull();
  });

  it("continues in the next section when the cursor lies beyond a section's text", async () => {
    const batch = (await takeBatch(source, { sectionIndex: 0, textOffset: 10_000 }, 200, "en"))!;
    expect(batch.start).toEqual({ sectionIndex: 2, textOffset: 0 });
  });

  it("finds the neighbouring sentences, across sections", async () => {
    const near = (text: string, dir: -1 | 1, at = 0) =>
      findNeighbourSentence(3, source.getSection, at, text, dir, "en").then(
        (s) => s && [s.text, s.sectionIndex, s.range?.toString()],
      );
    expect(await near("One two three.", 1)).toEqual(["Four (five) six seven.", 0, "Four (five) six seven."]);
    expect(await near("Eight nine", 1)).toEqual(["Ten eleven..", 2, "Ten eleven."]);
    expect(await near("Ten eleven.", -1, 2)).toEqual(["Eight nine..", 0, "Eight nine."]);
    expect(await near("One two three.", -1)).toBeNull();
  });
});
