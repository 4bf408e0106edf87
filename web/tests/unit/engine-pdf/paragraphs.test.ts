import { afterEach, describe, expect, it, vi } from "vitest";
import {
  PAGE_TERMINATOR,
  ParagraphStore,
  buildTextModel,
  findSentence,
  segmentSentences,
  textBlocks,
  type ParagraphBlock,
} from "../../../src/engine/pdfParagraphs";

const spans = (text: string) => segmentSentences(text).map(([s, e]) => text.slice(s, e));

describe("sentence segmentation", () => {
  it.each<[string, string[]]>([
    ["Hi. This is the longer second sentence.", ["Hi. This is the longer second sentence."]],
    [
      "The first sentence is long. The second one is long too.",
      ["The first sentence is long. ", "The second one is long too."],
    ],
    ["A sentence long enough here. Ok.", ["A sentence long enough here. Ok."]],
    ["No ending at all in this text", ["No ending at all in this text"]],
    ["Wait?! Really, truly, surely?!  Yes it is so.", ["Wait?! Really, truly, surely?!  ", "Yes it is so."]],
    [
      "第一句话说得很长很长很长很长。第二句话也说得很长很长很长。",
      ["第一句话说得很长很长很长很长。", "第二句话也说得很长很长很长。"],
    ],
    ["Short.", ["Short."]],
  ])("%j", (text, sentences) => expect(spans(text)).toEqual(sentences));
});

const block = (markdown: string, extra: Partial<ParagraphBlock> = {}): ParagraphBlock => ({
  type: "text",
  markdown,
  bbox: [0, 0, 100, 10],
  ...extra,
});

describe("text model", () => {
  it("joins block texts by blank lines, ends with the terminator and marks headings", () => {
    const model = buildTextModel([
      block("# Title"),
      block("  "),
      block("Body text that is long enough.", { type: "text" }),
      block("Section", { type: "Section_Header" }),
    ]);
    expect(model.text).toBe("# Title\n\nBody text that is long enough.\n\nSection" + PAGE_TERMINATOR);
    expect(model.paragraphs).toEqual([
      { blockIndex: 0, start: 0, end: 7, isHeading: true },
      { blockIndex: 2, start: 9, end: 39, isHeading: false },
      { blockIndex: 3, start: 41, end: 48, isHeading: true },
    ]);
    expect(model.segments.map((s) => [s.blockIndex, s.segmentIndex, s.start, s.end])).toEqual([
      [0, 0, 0, 7],
      [2, 0, 9, 39],
      [3, 0, 41, 48],
    ]);
    expect(buildTextModel([block("")]).text).toBe("");
  });

  it("reads a page whose blocks lack markdown from its preprocessed blocks", () => {
    const page = {
      page_idx: 0,
      para_blocks: [{ type: "text", content: "" }],
      preproc_blocks: [block("From the preprocessed list.")],
    };
    expect(buildTextModel(textBlocks(page)).text).toBe("From the preprocessed list." + PAGE_TERMINATOR);
  });

  it("places characters in order, skipping malformed and repeated entries", () => {
    const model = buildTextModel([
      block("ab ab", {
        chars: [
          ["a", 0, 0, 1, 1],
          ["a", 0, 0, 1, 1],
          ["b", 1, 0, 2, 1, "ocr"],
          ["x", 1, 0],
          ["", 0, 0, 1, 1],
          ["a", 3, 0, Infinity, 1],
          ["a", 3, 0, 4, 1],
          ["z", 5, 0, 6, 1],
        ],
      }),
    ]);
    expect(model.characters.map((c) => [c.text, c.start, c.end, c.index, c.source])).toEqual([
      ["a", 0, 1, 0, undefined],
      ["b", 1, 2, 1, "ocr"],
      ["a", 3, 4, 2, undefined],
      ["z", 4, 5, 3, undefined],
    ]);
  });
});

describe("finding a sentence", () => {
  const text = "One sentence here.\n\nTwo  sentence\nhere. One sentence here. Tail.";
  it.each<[string, number, boolean, { start: number; end: number } | null]>([
    ["Two sentence here.", 20, false, { start: 20, end: 39 }],
    ["One sentence here. ", 60, false, { start: 40, end: 57 }],
    ["One sentence here.", 0, false, { start: 0, end: 18 }],
    ["One sentence here.", 200, false, null],
    ["Two sentence here, changed!", 20, false, null],
    ["Two sentence here. One sentence here. Then changed", 20, true, { start: 20, end: 64 }],
    ["Tiny!", 60, true, null],
  ])("%j near %d (prefix %s)", (sentence, offset, prefix, found) =>
    expect(findSentence(text, sentence, offset, prefix)).toEqual(found),
  );
});

describe("read-aloud chunks", () => {
  afterEach(() => vi.useRealTimers());
  const page = (page_idx: number, blocks: ParagraphBlock[]) => ({
    page_idx,
    page_size: [100, 100],
    para_blocks: blocks,
  });
  const long = (n: number, word = "word") => Array.from({ length: n }, () => word).join(" ") + ".";

  it("gives a heading alone and continues with the paragraph after it", async () => {
    const store = new ParagraphStore(1);
    store.setPages([page(0, [block("Chapter One", { type: "title" }), block("The story begins here.")])]);
    const first = await store.getChunk({ sectionIndex: 0, textOffset: 0 });
    expect(first).toMatchObject({
      text: "Chapter One",
      cursor: { sectionIndex: 0, textOffset: 11 },
      paragraphCount: 1,
    });
    expect(first.locations).toEqual([
      { sectionIndex: 0, blockIndex: 0, isHeading: true, textStart: 0, textEnd: 11, startTextOffset: 0 },
    ]);
    const second = await store.getChunk(first.cursor);
    expect(second.text).toBe("The story begins here." + PAGE_TERMINATOR);
    expect(second).toMatchObject({
      startTextOffset: 13,
      hasMore: false,
      cursor: { sectionIndex: 1, textOffset: 0 },
    });
  });

  it("cuts a long span at the first blank line after the room", async () => {
    const store = new ParagraphStore(1);
    store.setPages([page(0, [block(long(20)), block(long(20)), block(long(20))])]);
    const chunk = await store.getChunk({ sectionIndex: 0, textOffset: 0 }, 150);
    expect(chunk.text).toBe(long(20) + "\n\n" + long(20) + "\n\n");
    expect(chunk.cursor).toEqual({ sectionIndex: 0, textOffset: chunk.text.length });
    expect(chunk.paragraphCount).toBe(2);
  });

  it("runs a paragraph continued on the next page into one chunk without the terminator", async () => {
    const store = new ParagraphStore(2);
    store.setPages([
      page(0, [block("First page paragraph that runs")]),
      page(1, [block("over the break."), block(long(30))]),
    ]);
    store.setContinuations([
      { fromPageIndex: 0, fromPath: ["para_blocks", 0], toPageIndex: 1, toPath: ["para_blocks", 0] },
    ]);
    const chunk = await store.getChunk({ sectionIndex: 0, textOffset: 0 }, 20);
    expect(chunk.text).toBe("First page paragraph that runsover the break.");
    expect(chunk.locations.map((l) => [l.sectionIndex, l.blockIndex])).toEqual([
      [0, 0],
      [1, 0],
    ]);
  });

  it("asks for a missing layout, waits for it, and ends waiting after 15 s", async () => {
    vi.useFakeTimers();
    const store = new ParagraphStore(2);
    const asked: number[] = [];
    store.requester = (index) => asked.push(index);
    const delivered = store.getChunk({ sectionIndex: 0, textOffset: 0 });
    await vi.advanceTimersByTimeAsync(1000);
    store.setPages([page(0, [block("Delivered while waiting.")])]);
    const next = store.getChunk({ sectionIndex: 1, textOffset: 0 });
    await vi.advanceTimersByTimeAsync(15_000);
    expect((await delivered).text).toBe("Delivered while waiting." + PAGE_TERMINATOR);
    expect(await next).toMatchObject({ text: "", waitingForParse: true, hasMore: true });
    expect(asked).toEqual([0, 1, 1]);
  });

  it("stores only pages with an integer index and continuations to the next page", () => {
    const changed: number[][] = [];
    const store = new ParagraphStore(5, (pages) => changed.push(pages));
    expect(store.setPages([page(2, []), { page_idx: 1.5 }, { page_idx: "3" }, null])).toEqual([2]);
    expect(changed).toEqual([[1, 2, 3]]);
    store.setContinuations([
      { fromPageIndex: 0, fromPath: ["para_blocks", 0], toPageIndex: 2, toPath: ["para_blocks", 0] },
      { fromPageIndex: 0, fromPath: ["other", 0], toPageIndex: 1, toPath: ["para_blocks", 0] },
    ]);
    expect(changed).toHaveLength(1);
  });
});
