import { describe, expect, it, vi } from "vitest";
import { PdfSentenceHighlighter, type PdfHighlightView } from "@/tts/playback/pdfHighlighter";
import { SentenceBuffer, type BufferedSentence } from "@/tts/playback/sentenceBuffer";

const sentence = (text: string, sectionIndex: number, textOffset: number): BufferedSentence => ({
  text,
  spokenText: text,
  sectionIndex,
  textOffset,
  batchId: "b",
  textSeq: 0,
  isLastSentence: false,
  voiceData: "",
  voiceTime: [],
});
const word = (charIndex: number, charLength: number) => ({
  code: "boundary" as const,
  charIndex,
  charOffset: charIndex,
  charLength,
  currentChar: "",
  plainText: "",
});

function setup(options: { recentScroll?: boolean } = {}) {
  const view = {
    highlightPdfParagraph: vi.fn((pageIndex: number, textOffset: number) => ({
      pageIndex,
      matchedOffset: textOffset,
      blockIndex: textOffset < 100 ? 0 : 1,
    })),
    // Words from the 10th character on lie on the next page.
    highlightPdfWord: vi.fn((pageIndex: number, _o: number, _s: string, charIndex: number, _l: number) => ({
      pageIndex: charIndex >= 10 ? pageIndex + 1 : pageIndex,
      blockIndex: 0,
    })),
    clearPdfParagraphHighlight: vi.fn(),
    scrollParagraphToReadingAreaTop: vi.fn(async () => true),
    hasRecentUserScroll: () => !!options.recentScroll,
  } satisfies PdfHighlightView;
  const buffer = new SentenceBuffer();
  return { view, buffer, highlighter: new PdfSentenceHighlighter(view, buffer) };
}

describe("PDF sentence highlighting", () => {
  it("draws the paragraph on its page, scrolls once per paragraph and follows the words to the next page once", async () => {
    const t = setup();
    await t.highlighter.highlightSentence(sentence("One two.", 3, 10));
    await t.highlighter.highlightSentence(sentence("Three four.", 3, 20));
    expect(t.view.highlightPdfParagraph.mock.calls).toEqual([
      [3, 10, "One two."],
      [3, 20, "Three four."],
    ]);
    expect(t.view.scrollParagraphToReadingAreaTop.mock.calls).toEqual([[3, 0]]);
    expect(t.buffer.isTTSSelfNavigating()).toBe(true);

    t.highlighter.highlightWord(sentence("Three four.", 3, 20), word(0, 5));
    t.highlighter.highlightWord(sentence("Three four.", 3, 20), word(10, 1));
    t.highlighter.highlightWord(sentence("Three four.", 3, 20), word(11, 1));
    // Words are always asked of the page and offset where the sentence was found.
    expect(t.view.highlightPdfWord.mock.calls.map((c) => [c[0], c[1], c[3], c[4]])).toEqual([
      [3, 20, 0, 5],
      [3, 20, 10, 1],
      [3, 20, 11, 1],
    ]);
    expect(t.view.scrollParagraphToReadingAreaTop.mock.calls).toEqual([
      [3, 0],
      [4, 0],
    ]);
    expect(t.buffer.getReadingSection()).toBe(3);
  });

  it.each([
    ["the user is browsing", { browsing: true, recentScroll: false }],
    ["the user scrolled a moment ago", { browsing: false, recentScroll: true }],
  ])("highlights without moving the view while %s", async (_n, { browsing, recentScroll }) => {
    const t = setup({ recentScroll });
    if (browsing) t.buffer.setUserBrowsing(true);
    await t.highlighter.highlightSentence(sentence("One two.", 3, 120));
    t.highlighter.highlightWord(sentence("One two.", 3, 120), word(12, 1));
    expect(t.view.highlightPdfParagraph).toHaveBeenCalledOnce();
    expect(t.view.scrollParagraphToReadingAreaTop).not.toHaveBeenCalled();
  });

  it("goes back to where the reading is shown, past the user's browsing and scrolling", async () => {
    const t = setup({ recentScroll: true });
    t.buffer.setUserBrowsing(true);
    await t.highlighter.highlightSentence(sentence("One two.", 3, 120));
    await t.highlighter.back();
    expect(t.buffer.getUserBrowsing()).toBe(false);
    // The words went on to the next page meanwhile: back goes there.
    t.highlighter.highlightWord(sentence("One two.", 3, 120), word(12, 1));
    await t.highlighter.back();
    expect(t.view.scrollParagraphToReadingAreaTop.mock.calls).toEqual([
      [3, 1],
      [4, 0],
    ]);
    expect(t.buffer.isTTSSelfNavigating()).toBe(true);
  });

  it("draws nothing for a sentence not placed on a page or not found there", async () => {
    const t = setup();
    t.view.highlightPdfParagraph.mockReturnValueOnce(null as never);
    await t.highlighter.highlightSentence(sentence("Gone.", 2, 0));
    await t.highlighter.highlightSentence({ ...sentence("Unplaced.", 2, 0), textOffset: undefined });
    t.highlighter.highlightWord(sentence("Gone.", 2, 0), word(0, 4));
    expect([
      t.view.highlightPdfParagraph.mock.calls.length,
      t.view.highlightPdfWord.mock.calls.length,
    ]).toEqual([1, 0]);
    t.highlighter.clear();
    expect(t.view.clearPdfParagraphHighlight).toHaveBeenCalledOnce();
  });
});
