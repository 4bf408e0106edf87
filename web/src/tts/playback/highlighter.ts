// Draws the spoken sentence and word on the section's overlay and keeps them in view, unless the
// user is browsing elsewhere. The sentence text is only matched against the book's text; the
// highlight is an overlay over DOM ranges, so no service text ever becomes markup.
import { Overlayer } from "@/engine";
import { logger } from "@/log";
import { buildSectionText, rangeOfOffsets, type SectionText } from "../feed/sectionText";
import type { Highlighter, PlaybackEvent } from "./client";
import { findSentence, readsAs, type TextSpan } from "./matching";
import type { BufferedSentence, SentenceBuffer } from "./sentenceBuffer";

export const SENTENCE_HIGHLIGHT = "tts-highlight";
export const SENTENCE_HIGHLIGHT_COLOR = "rgba(107,121,251,0.2)";

/** What the highlighter needs of the reader's view. */
export interface HighlightView {
  /** The displayed section's document and overlay, when that section is shown. */
  displayed(sectionIndex: number): { doc: Document; overlayer: Overlayer | null } | null;
  /** Shows a section (read-aloud's own navigation). */
  goToSection(sectionIndex: number): Promise<void>;
  /** Whether a range starts outside the visible span. */
  isOutOfView?(range: Range): boolean;
  scrollToRange?(range: Range): Promise<void> | void;
  /** The view's read-aloud layer drawing the spoken word within the sentence range. */
  setHighlightWordsByRange?(
    range: Range,
    word: { charIndex: number; currentChar?: string; plainText?: string },
  ): void;
  /**
   * Where the page shown ends within a sentence range running over it: the count of its non-blank
   * characters up to the last one on the page; null when the range ends on the page.
   */
  pageEndWithin?(range: Range): number | null;
  /** Turns one page on (read-aloud's own navigation). */
  turnPage?(): Promise<void> | void;
  dispatch?(name: string, detail: unknown): void;
  bookKey?: string;
}

export const PAGE_TURN_SELF_NAVIGATION_MS = 800;

/** How far a range whose text differs only at its edges is moved to read as the sentence. */
export const EDGE_REPAIR_CHARS = 4;

/** The text position `delta` characters from (node, offset), across the document's text nodes. */
function movedBy(node: Text, offset: number, delta: number): { node: Text; offset: number } | null {
  const walker = node.ownerDocument.createTreeWalker(
    node.ownerDocument.documentElement,
    NodeFilter.SHOW_TEXT,
  );
  walker.currentNode = node;
  let at = offset + delta;
  let current: Text | null = node;
  while (current && at < 0) {
    current = walker.previousNode() as Text | null;
    if (current) at += current.length;
  }
  while (current && at > current.length) {
    at -= current.length;
    current = walker.nextNode() as Text | null;
  }
  return current ? { node: current, offset: at } : null;
}

/**
 * The range with its start moved by up to 4 characters either way (and its end with it when the
 * end alone does not do) so that it reads as the sentence, when its text differs only at its edges
 * (the section's text nodes changed since they were read); the range itself when it reads as the
 * sentence or no move helps.
 */
export function repairEdges(range: Range, sentence: string): Range {
  if (readsAs(range.toString(), sentence)) return range;
  const { startContainer, startOffset, endContainer, endOffset } = range;
  if (startContainer.nodeType !== Node.TEXT_NODE || endContainer.nodeType !== Node.TEXT_NODE) return range;
  for (let d = 1; d <= EDGE_REPAIR_CHARS; d++)
    for (const shift of [d, -d]) {
      const start = movedBy(startContainer as Text, startOffset, shift);
      if (!start) continue;
      const ends = [
        { node: endContainer as Text, offset: endOffset },
        movedBy(endContainer as Text, endOffset, shift),
      ];
      for (const end of ends) {
        if (!end) continue;
        const moved = range.cloneRange();
        try {
          moved.setStart(start.node, start.offset);
          moved.setEnd(end.node, end.offset);
        } catch {
          continue;
        }
        const text = moved.toString();
        // A move takes no blank at the edges along.
        if (text && text.trim() === text && readsAs(text, sentence)) return moved;
      }
    }
  return range;
}

/** One range per text node of a range. */
export function pieceRanges(range: Range): Range[] {
  const doc = range.startContainer.ownerDocument!;
  const root = range.commonAncestorContainer;
  const pieces: Range[] = [];
  const walker = doc.createTreeWalker(
    root.nodeType === Node.TEXT_NODE ? root.parentNode! : root,
    NodeFilter.SHOW_TEXT,
  );
  for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
    if (!range.intersectsNode(node)) continue;
    const start = node === range.startContainer ? range.startOffset : 0;
    const end = node === range.endContainer ? range.endOffset : node.length;
    if (end <= start || !node.data.slice(start, end).trim()) continue;
    const piece = doc.createRange();
    piece.setStart(node, start);
    piece.setEnd(node, end);
    pieces.push(piece);
  }
  return pieces;
}

export class SentenceHighlighter implements Highlighter {
  private texts = new WeakMap<Document, SectionText>();
  private drawn: { overlayer: Overlayer; keys: string[] } | null = null;
  /** The highlight cursor: where the last sentence was found. */
  previous: (TextSpan & { sectionIndex: number }) | null = null;
  direction: "forward" | "backward" | undefined;
  range: Range | null = null;
  /** The sentence range's page was turned once already. */
  private turned = false;

  constructor(
    private readonly view: HighlightView,
    private readonly buffer: SentenceBuffer,
  ) {}

  private sectionText(doc: Document, sectionIndex: number): SectionText {
    let text = this.texts.get(doc);
    if (!text) this.texts.set(doc, (text = buildSectionText(doc, sectionIndex)));
    return text;
  }

  clear(): void {
    if (this.drawn) for (const key of this.drawn.keys) this.drawn.overlayer.remove(key);
    this.drawn = null;
  }

  async highlightSentence(sentence: BufferedSentence): Promise<void> {
    try {
      let shown = this.view.displayed(sentence.sectionIndex);
      this.buffer.setReadingSection(sentence.sectionIndex);
      if (!shown) {
        if (this.buffer.getUserBrowsing()) return;
        this.buffer.markTTSSelfNavigate(1_200);
        await this.view.goToSection(sentence.sectionIndex);
        // Relocations the move reports late (a scrolled view's settling) are still its own.
        this.buffer.markTTSSelfNavigate(1_200);
        await new Promise((resolve) => setTimeout(resolve, 300));
        shown = this.view.displayed(sentence.sectionIndex);
        if (!shown) return;
      }
      const section = this.sectionText(shown.doc, sentence.sectionIndex);
      const previous = this.previous?.sectionIndex === sentence.sectionIndex ? this.previous : null;
      const span = findSentence(section.text, sentence.text, {
        expected: previous?.end ?? 0,
        ...(this.direction ? { direction: this.direction } : {}),
        previous,
      });
      this.direction = undefined;
      if (!span) return;
      this.previous = { ...span, sectionIndex: sentence.sectionIndex };
      const found = rangeOfOffsets(section, span.start, span.end);
      if (!found) return;
      const range = repairEdges(found, sentence.text);
      this.range = range;
      this.turned = false;
      this.draw(shown.overlayer, range);
      if (!this.buffer.getUserBrowsing() && this.view.isOutOfView?.(range)) {
        this.buffer.markTTSSelfNavigate(800);
        await this.view.scrollToRange?.(range);
        this.buffer.markTTSSelfNavigate(800);
      }
      this.view.dispatch?.("ws-tts-native-ssml-change", { bookKey: this.view.bookKey, range });
    } catch (error) {
      logger.warn("tts.highlight.failed", { error });
    }
  }

  draw(overlayer: Overlayer | null, range: Range): void {
    this.clear();
    if (!overlayer) return;
    const keys = pieceRanges(range).map((piece, i) => {
      const key = i ? `${SENTENCE_HIGHLIGHT}-${i}` : SENTENCE_HIGHLIGHT;
      overlayer.add(key, piece, Overlayer.highlight, { color: SENTENCE_HIGHLIGHT_COLOR });
      return key;
    });
    this.drawn = { overlayer, keys };
  }

  /** Draws the current sentence again from its offsets (after its section was shown anew). */
  redraw(): void {
    const previous = this.previous;
    const shown = previous && this.view.displayed(previous.sectionIndex);
    if (!previous || !shown) return;
    const range = rangeOfOffsets(
      this.sectionText(shown.doc, previous.sectionIndex),
      previous.start,
      previous.end,
    );
    if (!range) return;
    this.range = range;
    this.draw(shown.overlayer, range);
  }

  highlightWord(_sentence: BufferedSentence, boundary: PlaybackEvent & { code: "boundary" }): void {
    const range = this.range;
    if (!range) return;
    this.view.setHighlightWordsByRange?.(range, {
      charIndex: boundary.charIndex,
      currentChar: boundary.currentChar,
      plainText: boundary.plainText,
    });
    // A sentence running over the page end: the page turns once, when the spoken words reach the
    // page's last character.
    if (this.turned || this.buffer.getUserBrowsing() || !this.view.turnPage) return;
    const pageEnd = this.view.pageEndWithin?.(range);
    if (pageEnd === null || pageEnd === undefined) return;
    if (boundary.charOffset + boundary.charLength < pageEnd) return;
    this.turned = true;
    this.buffer.markTTSSelfNavigate(PAGE_TURN_SELF_NAVIGATION_MS);
    void Promise.resolve(this.view.turnPage())
      .then(() => this.buffer.markTTSSelfNavigate(PAGE_TURN_SELF_NAVIGATION_MS))
      .catch((error: unknown) => logger.warn("tts.highlight.page_turn_failed", { error }));
  }
}
