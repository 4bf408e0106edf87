// Highlights the spoken sentence of a PDF on its page: the paragraph and the word through the
// book's paragraph layer, and keeps the paragraph at the top of the reading area, moving on to the
// next page when the reading passes the page end, unless the user is browsing or scrolled lately.
import { logger } from "@/log";
import type { Highlighter, PlaybackEvent } from "./client";
import type { BufferedSentence, SentenceBuffer } from "./sentenceBuffer";

export const PDF_SELF_NAVIGATION_MS = 3_000;

/** What the highlighter needs of the PDF book and its layout. */
export interface PdfHighlightView {
  highlightPdfParagraph(
    pageIndex: number,
    textOffset: number,
    sentence: string,
  ): { pageIndex: number; matchedOffset: number; blockIndex: number } | null;
  highlightPdfWord(
    pageIndex: number,
    textOffset: number,
    sentence: string,
    charIndex: number,
    charLength: number,
  ): { pageIndex: number; blockIndex: number } | false;
  clearPdfParagraphHighlight(): void;
  scrollParagraphToReadingAreaTop(pageIndex: number, blockIndex?: number): Promise<boolean> | boolean;
  /** Whether the user scrolled the view a moment ago. */
  hasRecentUserScroll?(): boolean;
}

export class PdfSentenceHighlighter implements Highlighter {
  /** Where the spoken sentence was found: the page and paragraph shown for it. */
  place: { pageIndex: number; blockIndex: number; textOffset: number } | null = null;
  /** The later page the spoken words were followed to. */
  private followed: number | null = null;
  private followedPlace: { pageIndex: number; blockIndex: number } | null = null;

  constructor(
    private readonly view: PdfHighlightView,
    private readonly buffer: SentenceBuffer,
  ) {}

  clear(): void {
    this.place = null;
    this.followed = null;
    this.followedPlace = null;
    this.view.clearPdfParagraphHighlight();
  }

  private mayMove(): boolean {
    return !this.buffer.getUserBrowsing() && !this.view.hasRecentUserScroll?.();
  }

  /** The page and paragraph the reading is shown at: where the words went on to, else the sentence. */
  get shown(): { pageIndex: number; blockIndex: number } | null {
    return this.followedPlace ?? this.place;
  }

  /** The back action: the paragraph being read goes to the top of the reading area again. */
  async back(): Promise<void> {
    const shown = this.shown;
    this.buffer.clearUserBrowsing();
    if (shown) await this.show(shown.pageIndex, shown.blockIndex, true);
  }

  private async show(pageIndex: number, blockIndex: number, asked = false): Promise<void> {
    if (!asked && !this.mayMove()) return;
    this.buffer.markTTSSelfNavigate(PDF_SELF_NAVIGATION_MS);
    await this.view.scrollParagraphToReadingAreaTop(pageIndex, blockIndex);
    this.buffer.markTTSSelfNavigate(PDF_SELF_NAVIGATION_MS);
  }

  async highlightSentence(sentence: BufferedSentence): Promise<void> {
    try {
      this.buffer.setReadingSection(sentence.sectionIndex);
      if (sentence.textOffset === undefined) return;
      const found = this.view.highlightPdfParagraph(
        sentence.sectionIndex,
        sentence.textOffset,
        sentence.text,
      );
      if (!found) {
        this.place = null;
        this.followedPlace = null;
        return;
      }
      const moved = this.place?.pageIndex !== found.pageIndex || this.place.blockIndex !== found.blockIndex;
      this.place = {
        pageIndex: found.pageIndex,
        blockIndex: found.blockIndex,
        textOffset: found.matchedOffset,
      };
      this.followed = null;
      this.followedPlace = null;
      if (moved) await this.show(found.pageIndex, found.blockIndex);
    } catch (error) {
      logger.warn("tts.highlight.failed", { error });
    }
  }

  highlightWord(sentence: BufferedSentence, boundary: PlaybackEvent & { code: "boundary" }): void {
    const place = this.place;
    if (!place) return;
    const word = this.view.highlightPdfWord(
      place.pageIndex,
      place.textOffset,
      sentence.text,
      boundary.charIndex,
      boundary.charLength,
    );
    // The words went on to the next page: the view follows them there once.
    if (word && word.pageIndex !== place.pageIndex && word.pageIndex !== this.followed) {
      this.followed = word.pageIndex;
      this.followedPlace = { pageIndex: word.pageIndex, blockIndex: word.blockIndex };
      void this.show(word.pageIndex, word.blockIndex).catch((error: unknown) =>
        logger.warn("tts.highlight.page_turn_failed", { error }),
      );
    }
  }
}
