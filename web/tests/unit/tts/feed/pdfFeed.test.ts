import { describe, expect, it } from "vitest";
import type { TTSChunk } from "@/engine";
import { ParagraphStore, type ParagraphBlock } from "../../../../src/engine/pdfParagraphs";
import { createPdfFeed, paragraphsAhead, type PdfChunkSource } from "@/tts/feed/pdfFeed";

const page = (page_idx: number, ...texts: string[]) => ({
  page_idx,
  para_blocks: texts.map((markdown): ParagraphBlock => ({ type: "text", markdown, bbox: [0, 0, 100, 10] })),
});

describe("PDF feed", () => {
  it("reads the current page's paragraphs, then the next pages, each place pointing at its paragraph", async () => {
    const store = new ParagraphStore(3);
    store.setPages([
      page(0, "  Skipped page start"),
      page(1, "First paragraph without an end", "Second one ends here."),
      page(2, "Last page text."),
    ]);
    const feed = createPdfFeed({ getPdfTTSChunk: (at, max) => store.getChunk(at, max ?? 40) });
    const text = await feed.firstText(1);
    expect(text.trimEnd()).toBe("First paragraph without an end. Second one ends here.");
    expect(feed.startSection()).toBe(1);
    const places = feed.locationsFor(text)!;
    expect(places.map((l) => [l.sectionIndex, l.blockIndex, text.slice(l.textStart, l.textEnd)])).toEqual([
      [1, 0, "First paragraph without an end"],
      [1, 1, "Second one ends here."],
    ]);
    const next = await feed.nextText();
    expect(next.trimEnd()).toBe("Last page text.");
    expect(feed.startSection()).toBe(2);
    expect(feed.locationsFor(text)).toBeUndefined();
    expect(await feed.nextText()).toBe("");
  });

  it.each([
    [40, 40],
    [Number.NaN, 0],
    [-5, 0],
    [7.9, 7],
  ])("starts at a cursor's offset %s as %s", async (offset, asked) => {
    const positions: unknown[] = [];
    const feed = createPdfFeed({
      getPdfTTSChunk: async (at) => {
        positions.push({ ...at });
        return {
          text: "Text.",
          cursor: at,
          startSectionIndex: at.sectionIndex,
          startTextOffset: 0,
          locations: [],
          hasMore: false,
          paragraphCount: 1,
          waitingForParse: false,
        };
      },
    });
    await feed.firstText(2, offset);
    expect(positions[0]).toEqual({ sectionIndex: 2, textOffset: asked });
  });

  it("waits for a page's text while it is awaited, and a stop ends the wait with nothing", async () => {
    const chunk = (text: string, more: Partial<TTSChunk> = {}): TTSChunk => ({
      text,
      cursor: { sectionIndex: 0, textOffset: text.length },
      startSectionIndex: 0,
      startTextOffset: 0,
      locations: text
        ? [
            {
              sectionIndex: 0,
              blockIndex: 0,
              isHeading: false,
              textStart: 0,
              textEnd: text.length,
              startTextOffset: 0,
            },
          ]
        : [],
      paragraphCount: text ? 1 : 0,
      hasMore: true,
      waitingForParse: !text,
      ...more,
    });
    const answers = [chunk(""), chunk(""), chunk("Recognised at last.")];
    const waits: number[] = [];
    let release: () => void = () => undefined;
    const source: PdfChunkSource = {
      getPdfTTSChunk: async () => answers.shift() ?? chunk("", { hasMore: false, waitingForParse: false }),
    };
    const feed = createPdfFeed(source, (ms) => {
      waits.push(ms);
      return new Promise<void>((resolve) => (release = resolve));
    });
    const taken = feed.firstText(0);
    await Promise.resolve();
    await Promise.resolve();
    expect(feed.isWaiting()).toBe(true);
    release();
    await new Promise((r) => setTimeout(r, 0));
    release();
    expect(await taken).toBe("Recognised at last.");
    expect([waits, feed.isWaiting()]).toEqual([[1_000, 1_000], false]);
    expect(await feed.nextText()).toBe("");

    answers.push(chunk(""));
    const stopped = feed.firstText(0);
    await new Promise((r) => setTimeout(r, 0));
    feed.stop();
    release();
    expect([await stopped, feed.isWaiting()]).toEqual(["", false]);
  });

  it.each<[string, (string | undefined)[], number, number]>([
    ["counts distinct paragraphs after the cursor", ["0:0", "0:1", "0:1", "1:0"], 0, 2],
    [
      "the current sentence's paragraph counts only when a later sentence is in it",
      ["0:0", "0:0", "0:1"],
      0,
      2,
    ],
    ["nothing after the last sentence", ["0:0", "0:1"], 1, 0],
    ["sentences without a place count nothing", [undefined, undefined, "2:3"], -1, 1],
  ])("paragraphs ahead: %s", (_name, keys, cursor, expected) => {
    expect(
      paragraphsAhead(
        keys.map((pdfParagraphKey) => ({ pdfParagraphKey })),
        cursor,
      ),
    ).toBe(expected);
  });
});
