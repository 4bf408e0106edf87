import "../../support/nodeBlob";
import { resolveObjectURL } from "node:buffer";
import iconv from "iconv-lite";
import { unzipSync, strFromU8 } from "fflate";
import { afterEach, describe, expect, it, vi } from "vitest";
import { makeBook } from "@/engine/book";
import {
  TxtToEpubConverter,
  candidatePositionsOfOffset,
  chapterOffsetOfPosition,
  detectEncoding,
  extractBookTitle,
  extractChapters,
  uint8arrayToString,
  type ChapterMapEntry,
} from "@/store/import/txtToEpub";
import { guessLanguage, toTwoLetter } from "@/store/import/language";
import { partialMd5 } from "@/store/import/hash";

const ZH =
  "第一章 天下大势\n话说天下大势，分久必合，合久必分。周末七国分争，并入于秦。及秦灭之后，楚、汉分争，又并入于汉。汉朝自高祖斩白蛇而起义，一统天下。";
const TW =
  "第一章 天下大勢\n話說天下大勢，分久必合，合久必分。周末七國分爭，並入於秦。及秦滅之後，楚、漢分爭，又並入於漢。";
const RU =
  "Глава первая. Все счастливые семьи похожи друг на друга, каждая несчастливая семья несчастлива по-своему. Всё смешалось в доме Облонских.";

const body = (n: number, word = "text") =>
  Array.from({ length: n }, (_, i) => `${word} line ${i} of the story.`).join("\n");
const convert = (text: string | Uint8Array, name = "book.txt", language?: string) =>
  new TxtToEpubConverter().convert({
    file: new File([typeof text === "string" ? new TextEncoder().encode(text) : new Uint8Array(text)], name),
    language,
  });
const entries = async (file: Blob) => unzipSync(new Uint8Array(await file.arrayBuffer()));
const parseXml = (text: string) => {
  const doc = new DOMParser().parseFromString(text, "application/xml");
  expect(doc.querySelector("parsererror")).toBeNull();
  return doc;
};

afterEach(() => {
  vi.unstubAllEnvs();
});

describe("encodings", () => {
  it.each([
    ["utf-8", new TextEncoder().encode(ZH), ZH],
    ["gbk", iconv.encode(ZH, "gbk"), ZH],
    ["big5", iconv.encode(TW, "big5"), TW],
    ["windows-1251", iconv.encode(RU, "win1251"), RU],
    ["utf-16le", Buffer.concat([Buffer.from([0xff, 0xfe]), iconv.encode(ZH, "utf16le")]), ZH],
    ["utf-16be", Buffer.concat([Buffer.from([0xfe, 0xff]), iconv.encode(ZH, "utf16-be")]), ZH],
  ])("%s is detected and decoded", (encoding, bytes, text) => {
    const data = new Uint8Array(bytes);
    expect(detectEncoding(data)).toBe(encoding);
    expect(uint8arrayToString(data).replace(/^\uFEFF/, "")).toBe(text);
  });

  it("a GBK novel converts with its Chinese chapter titles", async () => {
    const text = `${ZH}\n\n第二章 群雄并起\n${"张角兄弟三人，聚众起义，天下响应，官军望风而靡。".repeat(4)}`;
    const result = await convert(iconv.encode(text, "gbk"), "三国.txt");
    expect(result.language).toBe("zh");
    const toc = strFromU8((await entries(result.file))["toc.ncx"]!);
    expect(toc).toContain("第一章 天下大势");
    expect(toc).toContain("第二章 群雄并起");
  });
});

describe("titles, authors and languages", () => {
  it.each([
    ["dir/《三国演义》全本.txt", "三国演义"],
    ["The Novel.part1.txt", "The Novel"],
    ["plain.txt", "plain"],
  ])("%s is titled %s", (name, title) => expect(extractBookTitle(name)).toBe(title));

  it.each([
    ["作者：罗贯中\n", "罗贯中"],
    ["【作者】 施耐庵。\n", "施耐庵"],
    ["曹雪芹 著\n", "曹雪芹"],
  ])("%s gives the author %s", async (head, author) => {
    const result = await convert(`${head}${ZH}\n\n第二章 再起\n${"文字".repeat(40)}`, "a.txt");
    const opf = strFromU8((await entries(result.file))["content.opf"]!);
    expect(opf).toContain(`<dc:creator>${author}</dc:creator>`);
  });

  it.each([
    ["cmn", "zh"],
    ["nob", "no"],
    ["pes", "fa"],
    ["zlm", "ms"],
    ["eng", "en"],
    ["und", undefined],
  ])("%s maps to %s", (code, two) => expect(toTwoLetter(code)).toBe(two));

  it("guesses the language of a text and falls back to English", () => {
    expect(guessLanguage(ZH)).toBe("zh");
    expect(guessLanguage(body(5))).toBe("en");
    expect(guessLanguage("1234")).toBe("en");
  });
});

describe("chapters", () => {
  const titles = (text: string, language: string, gap = 8) =>
    extractChapters(text, { language }, { linesBetweenSegments: gap, fallbackParagraphsPerChapter: 100 }).map(
      (c) => [c.title, c.isVolume],
    );

  it.each<[string, string, string, (string | boolean)[][]]>([
    [
      "Chinese chapters with a preface",
      "zh",
      `序言\n开篇的话\n第一章 开始\n正文一\n第二回：相遇\n正文二`,
      [
        ["序言", false],
        ["第一章 开始", false],
        ["第二回：相遇", false],
      ],
    ],
    [
      "Chinese volumes and chapters",
      "zh",
      `第一卷 风起\n第一章 甲\n文字\n第二章 乙\n文字\n第二卷 云涌\n第三章 丙\n文字`,
      [
        ["第一卷 风起", true],
        ["第一章 甲", false],
        ["第二章 乙", false],
        ["第二卷 云涌", true],
        ["第三章 丙", false],
      ],
    ],
    [
      "Chinese numbered lines when no 第 heading exists",
      "zh",
      `一、缘起\n文字\n二、经过\n文字`,
      [
        ["一、缘起", false],
        ["二、经过", false],
      ],
    ],
    [
      "English chapters and parts with text before them",
      "en",
      `A Tale\nby Someone\nPart I\nChapter 1: Start\nwords\nChapter II\nwords\nEpilogue\nend`,
      [
        ["A Tale", false],
        ["Part I", true],
        ["Chapter 1: Start", false],
        ["Chapter II", false],
        ["Epilogue", false],
      ],
    ],
  ])("%s", (_name, language, text, expected) => expect(titles(text, language)).toEqual(expected));

  it("a text without headings falls back to chapters of 100 lines", () => {
    expect(titles(body(250), "en")).toEqual([
      ["1", false],
      ["2", false],
      ["3", false],
    ]);
  });

  it("a text of one long line falls back to chapters of 1,000 characters", () => {
    const chapters = extractChapters(
      "x".repeat(2500),
      { language: "en" },
      {
        linesBetweenSegments: 8,
        fallbackParagraphsPerChapter: 100,
      },
    );
    expect(chapters.map((c) => c.text.length)).toEqual([1000, 1000, 500]);
  });

  it("an untitled lead takes its first line, else its first word, else 16 characters", () => {
    const lead = (first: string) => titles(`${first}\nmore\nChapter 1\nwords`, "en")[0]![0];
    expect(lead("Short line")).toBe("Short line");
    expect(lead("Opening, words of a long first line")).toBe("Opening");
    expect(lead("Averyveryverylongword and more")).toBe("Averyveryverylon");
  });

  it("offsets point at each chapter's first character and survive the map helpers", async () => {
    const text = `Chapter 1\n  ${body(5, "alpha")}\nChapter 2\n${body(5, "beta")}\nChapter 3\n${body(5, "gamma")}`;
    const result = await convert(text, "t.txt", "en");
    const map = result.chapterCharMap;
    expect(map.map((m) => text.slice(m.charOffset, m.charOffset + 5))).toEqual(["alpha", "beta ", "gamma"]);
    expect(chapterOffsetOfPosition("epubcfi(/6/4!/4/2)", map)).toBe(map[1]!.charOffset);
    expect(chapterOffsetOfPosition("[chapter3]", map)).toBe(map[2]!.charOffset);
    expect(chapterOffsetOfPosition("epubcfi(/4/2)", map)).toBeUndefined();
    expect(candidatePositionsOfOffset(map[1]!.charOffset + 3, map)).toEqual([
      "epubcfi(/6/4!/4)",
      "epubcfi(/6/6!/4)",
      "epubcfi(/6/2!/4)",
    ]);
  });

  it("short chapters go unless they are volumes or all are short", async () => {
    const text = `Part 1\nChapter 1\nshort\nChapter 2\n${body(5)}`;
    const kept = (await convert(text, "t.txt", "en")).chapterCharMap.length;
    expect(kept).toBe(2);
    const allShort = await convert("Chapter 1\nshort\nChapter 2\ntiny", "t.txt", "en");
    expect(allShort.chapterCount).toBe(2);
  });

  it("nests chapters under their volume in the table of contents", async () => {
    const text = `第一卷 风起\n第一章 甲\n${"文字".repeat(40)}\n第二章 乙\n${"文字".repeat(40)}\n第二卷 云涌\n第三章 丙\n${"文字".repeat(40)}`;
    const doc = parseXml(strFromU8((await entries((await convert(text, "n.txt", "zh")).file))["toc.ncx"]!));
    const top = Array.from(doc.querySelectorAll("navMap > navPoint")).map((p) => [
      p.querySelector("text")!.textContent,
      p.querySelectorAll("navPoint").length,
    ]);
    expect(top).toEqual([
      ["第一卷 风起", 2],
      ["第二卷 云涌", 1],
    ]);
  });
});

describe("the archive", () => {
  const text = `Chapter 1\n${body(10)}\nChapter 2\n${body(10)}`;

  it("the same text gives the same bytes, also in another time zone", async () => {
    vi.stubEnv("TZ", "Pacific/Kiritimati");
    const first = new Uint8Array(await (await convert(text)).file.arrayBuffer());
    vi.stubEnv("TZ", "America/Adak");
    const second = new Uint8Array(await (await convert(text)).file.arrayBuffer());
    expect(new Date(2000, 0, 1).getTimezoneOffset()).toBe(600);
    expect(Buffer.from(second).equals(Buffer.from(first))).toBe(true);
  });

  it("writes the EPUB layout with mimetype first and stored", async () => {
    const result = await convert(text, "Story.txt", "en");
    const bytes = new Uint8Array(await result.file.arrayBuffer());
    expect(strFromU8(bytes.subarray(30, 38))).toBe("mimetype");
    expect(bytes[8]).toBe(0);
    const files = await entries(result.file);
    expect(Object.keys(files)).toEqual([
      "mimetype",
      "META-INF/container.xml",
      "toc.ncx",
      "style.css",
      "OEBPS/chapter1.xhtml",
      "OEBPS/chapter2.xhtml",
      "content.opf",
    ]);
    expect(result.file.name).toBe("Story.epub");
    const opf = parseXml(strFromU8(files["content.opf"]!));
    expect(opf.querySelector("identifier")!.textContent).toBe(
      await partialMd5(new File([new TextEncoder().encode(text)], "Story.txt")),
    );
  });

  it("escapes hostile text so that it parses and shows literally in the EPUB adapter", async () => {
    const heading = "Chapter 1: <script>x</script> & ]]> <img onerror=y>";
    const hostile = `${heading}\n${body(5)} <b>bold</b> & more\nChapter 2\n${body(5)}`;
    const result = await convert(hostile, "《a<b》.txt", "en");
    expect(result.bookTitle).toBe("a<b");
    const files = await entries(result.file);
    for (const [name, data] of Object.entries(files))
      if (/\.(xml|xhtml|ncx|opf)$/.test(name)) parseXml(strFromU8(data));
    const book = await makeBook(result.file);
    expect(book.metadata.title).toBe("a<b");
    expect(book.toc?.[0]?.label).toBe(heading);
    const doc = await book.sections[0]!.createDocument!();
    expect(doc.querySelector("script, img, b")).toBeNull();
    expect(doc.querySelector("h2")!.textContent).toBe(heading);
    expect(doc.body.textContent).toContain("<b>bold</b> & more");
    expect(resolveObjectURL).toBeDefined();
  });

  it("an empty text fails with no chapters", async () => {
    await expect(convert("   \n  ")).rejects.toThrow("No chapters detected.");
  });

  it("the chapter map entries are in EPUB order", async () => {
    const map: ChapterMapEntry[] = (await convert(text, "t.txt", "en")).chapterCharMap;
    expect(map.map((m) => m.chapterIndex)).toEqual([0, 1]);
  });
});
