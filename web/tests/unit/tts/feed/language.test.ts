import { beforeEach, describe, expect, it, vi } from "vitest";

const ranked = vi.hoisted(() => ({ value: [] as [string, number][] }));
vi.mock("franc", () => ({ francAll: () => ranked.value, franc: () => ranked.value[0]?.[0] ?? "und" }));

import {
  batchLanguage,
  chooseBookLanguage,
  detectBatchLanguage,
  middleSample,
  normaliseLanguage,
} from "@/tts/feed/language";
import { normalisePdfChunk } from "@/tts/feed/pdf";
import type { ChunkLocation } from "@/engine";
import { PAGE_TERMINATOR } from "../../../../src/engine/pdfParagraphs";

beforeEach(() => {
  ranked.value = [];
});

describe("language aliases", () => {
  it.each([
    ["zho", "zh"],
    ["zh-Hans", "zh"],
    ["中文", "zh"],
    ["zh_TW", "zh"],
    ["nb", "no"],
    ["nno", "no"],
    ["Norsk", "no"],
    ["en-GB", "en"],
    ["German", "de"],
    ["tgl", "fil"],
    ["xx", undefined],
    ["", undefined],
  ])("%s → %s", (value, code) => {
    expect(normaliseLanguage(value)).toBe(code);
  });
});

const HAN_ONLY = "我们今天去公园散步看到很多花和树还有小鸟在唱歌天气很好";

describe("book language", () => {
  it.each([
    ["a zh book detected as Japanese without kana stays zh", ["zh"], HAN_ONLY, [["jpn", 1]], "zh"],
    ["with kana it is Japanese", ["zh"], HAN_ONLY + "これはひらがなですカタカナ", [["jpn", 1]], "ja"],
    [
      "close candidates: the metadata one wins",
      ["en"],
      "some sample text",
      [
        ["fra", 1],
        ["eng", 0.85],
      ],
      "en",
    ],
    [
      "distant candidates: the detector wins",
      ["en"],
      "some sample text",
      [
        ["fra", 1],
        ["eng", 0.5],
      ],
      "fr",
    ],
    ["no sample: the one metadata language", ["de"], "", [], "de"],
    ["no sample, several: the interface language among them", ["de", "fr"], "", [], "fr"],
  ] as const)("%s", (_, meta, sample, candidates, lang) => {
    ranked.value = candidates.map(([c, s]) => [c, s]);
    expect(chooseBookLanguage(meta, sample, "fr-FR")).toEqual({ lang, fallback: false });
  });

  it("falls back to the interface language with the flag set", () => {
    expect(chooseBookLanguage(["de", "it"], "", "fr-FR")).toEqual({ lang: "fr", fallback: true });
    expect(chooseBookLanguage([], "", "")).toEqual({ lang: "en", fallback: true });
  });

  it("samples around the middle of the book, extended from neighbouring sections", async () => {
    const texts = ["a".repeat(2_000), "b".repeat(300), "c".repeat(2_000)];
    expect(await middleSample(3, (i) => texts[i]!)).toBe(
      "a".repeat(349) + " " + "b".repeat(300) + " " + "c".repeat(349),
    );
    const sparse = ["", "", "", "xyz", ""];
    expect(await middleSample(5, (i) => sparse[i]!)).toBe("xyz");
  });
});

describe("batch language", () => {
  it.each([
    ["kana", "これは日本語の文章です。漢字とかなが混ざっています。", "ja"],
    ["Han only", HAN_ONLY, "zh"],
    ["few Han", "漢字漢字漢字漢字漢字漢字", undefined],
    ["too few letters", "abc def", undefined],
  ])("%s", (_, text, lang) => {
    expect(detectBatchLanguage(text)).toBe(lang);
  });

  it("sends the book's language, else the voice's, else a cached PDF detection", () => {
    const cache: { lang?: string } = {};
    expect(
      batchLanguage({ book: { lang: "de", fallback: false }, isPdf: true, isSsml: false, text: "" }),
    ).toBe("de");
    expect(
      batchLanguage({
        book: { lang: "en", fallback: true },
        isPdf: false,
        isSsml: false,
        text: HAN_ONLY,
        voiceLang: "fr",
      }),
    ).toBe("fr");
    expect(batchLanguage({ isPdf: false, isSsml: false, text: "" })).toBe("zh");
    expect(batchLanguage({ isPdf: true, isSsml: false, text: "これはひらがなです。日本語", cache })).toBe(
      "ja",
    );
    expect(batchLanguage({ isPdf: true, isSsml: false, text: "plain", cache, voiceLang: "en" })).toBe("ja");
    expect(batchLanguage({ isPdf: true, isSsml: true, text: HAN_ONLY, voiceLang: "en" })).toBe("en");
  });
});

describe("PDF chunk text", () => {
  const loc = (
    sectionIndex: number,
    blockIndex: number,
    textStart: number,
    textEnd: number,
  ): ChunkLocation => ({
    sectionIndex,
    blockIndex,
    isHeading: false,
    textStart,
    textEnd,
    startTextOffset: 0,
  });
  const blocks = (...parts: [number, string][]) => {
    let text = "";
    const locations: ChunkLocation[] = [];
    parts.forEach(([page, t], i) => {
      if (i) text += "\n ";
      locations.push(loc(page, i, text.length, text.length + t.length));
      text += t;
    });
    return { text, locations };
  };
  /** Pages' last paragraphs, each followed by its page's terminator. */
  const pageEnd = (...parts: [number, string][]) => {
    let text = "";
    const locations: ChunkLocation[] = [];
    parts.forEach(([page, t], i) => {
      locations.push(loc(page, i, text.length, text.length + t.length));
      text += t + PAGE_TERMINATOR;
    });
    return { text, locations };
  };
  it.each([
    [
      "a Chinese paragraph without final punctuation",
      blocks([0, "第一段没有句号"], [0, "第二段"]),
      "第一段没有句号。 第二段",
    ],
    ["Latin paragraphs", blocks([0, "first  line"], [0, "second"]), "first line. second"],
    ["a paragraph ending a sentence", blocks([0, "done.”"], [0, "next"]), "done.” next"],
    ["CJK across a page change", blocks([0, "上一页"], [1, "下一页"]), "上一页下一页"],
    // A page's text ends with the terminator, whose full stop a paragraph ending a sentence needs not.
    [
      "a page's last paragraph ending a sentence",
      pageEnd([0, "It ends."], [1, "Next page"]),
      "It ends. Next page. ",
    ],
    ["a page's last paragraph ending in quotes", pageEnd([0, "“Done!”"]), "“Done!” "],
    ["a page's last paragraph without an end", pageEnd([0, "No stop"]), "No stop. "],
    ["a Chinese page's last paragraph", pageEnd([0, "结束了。"]), "结束了。 "],
  ])("%s", (_, chunk, expected) => {
    const out = normalisePdfChunk(chunk);
    expect(out.text).toBe(expected);
    out.locations.forEach((l, i) =>
      expect(out.text.slice(l.textStart, l.textEnd)).toBe(
        chunk.text.slice(chunk.locations[i]!.textStart, chunk.locations[i]!.textEnd).replace(/\s+/g, " "),
      ),
    );
  });
});
