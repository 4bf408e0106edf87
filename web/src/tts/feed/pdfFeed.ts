// A PDF book as read-aloud sees it: text chunks taken page by page from a cursor (a page index and
// an offset in its text), cleaned up for speaking, with the places of their paragraphs so that
// each spoken sentence can be found on its page again.
import type { ChunkLocation, TTSChunk } from "@/engine";
import { normalisePdfChunk } from "./pdf";

/** Paragraphs ahead of the read cursor below which the next chunk is fetched. */
export const PDF_PARAGRAPHS_AHEAD = 8;
/** Pause before asking again for a page whose text is not there yet. */
export const PDF_EMPTY_CHUNK_RETRY_MS = 1_000;

export interface PdfTextPosition {
  sectionIndex: number;
  textOffset: number;
}

/** What the feed needs of the PDF book. */
export interface PdfChunkSource {
  getPdfTTSChunk(position: PdfTextPosition, maxLength?: number): Promise<TTSChunk>;
}

/** Distinct paragraphs of the sentences after the read cursor. */
export function paragraphsAhead(
  sentences: readonly { pdfParagraphKey?: string }[],
  currentIndex: number,
): number {
  const keys = new Set<string>();
  for (let i = Math.max(0, currentIndex + 1); i < sentences.length; i++) {
    const key = sentences[i]!.pdfParagraphKey;
    if (key) keys.add(key);
  }
  return keys.size;
}

export interface PdfFeed {
  /** The next chunk's text from the cursor on; "" at the end of the book (or after `stop`). */
  nextText(): Promise<string>;
  /** Moves the cursor to a page (its start, or an offset in its text) and takes the first text. */
  firstText(pageIndex: number, textOffset?: number): Promise<string>;
  /** The page where the chunk taken last starts. */
  startSection(): number;
  /** The paragraph places of the chunk taken last, when `text` is that chunk's text. */
  locationsFor(text: string): readonly ChunkLocation[] | undefined;
  /** Whether a page's text is awaited (an empty chunk while pages or recognition are pending). */
  isWaiting(): boolean;
  /** Ends any wait for text: the pending `nextText` answers "". */
  stop(): void;
}

export function createPdfFeed(
  book: PdfChunkSource,
  wait: (ms: number) => Promise<void> = (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
): PdfFeed {
  let cursor: PdfTextPosition = { sectionIndex: 0, textOffset: 0 };
  let start = 0;
  let last: { text: string; locations: ChunkLocation[] } | null = null;
  let waiting = false;
  let generation = 0;

  const take = async (): Promise<string> => {
    const own = generation;
    try {
      for (;;) {
        const chunk = await book.getPdfTTSChunk(cursor);
        if (own !== generation) return "";
        cursor = chunk.cursor;
        const cleaned = normalisePdfChunk(chunk);
        // Offsets stay those of the text handed on: only blanks at the front are dropped, and the
        // places move with them.
        const lead = cleaned.text.length - cleaned.text.trimStart().length;
        const text = cleaned.text.slice(lead);
        if (text.trim()) {
          waiting = false;
          start = chunk.startSectionIndex;
          const locations = cleaned.locations.map((l) => ({
            ...l,
            textStart: Math.max(0, l.textStart - lead),
            textEnd: Math.max(0, l.textEnd - lead),
          }));
          last = { text, locations };
          return text;
        }
        if (!chunk.hasMore && !chunk.waitingForParse) {
          waiting = false;
          return "";
        }
        waiting = true;
        await wait(PDF_EMPTY_CHUNK_RETRY_MS);
        if (own !== generation) return "";
      }
    } finally {
      if (own === generation) waiting = false;
    }
  };

  return {
    nextText: take,
    firstText(pageIndex, textOffset = 0) {
      generation++;
      cursor = {
        sectionIndex: Math.max(0, Math.floor(pageIndex)),
        textOffset: Number.isFinite(textOffset) ? Math.max(0, Math.floor(textOffset)) : 0,
      };
      return take();
    },
    startSection: () => start,
    locationsFor: (text) =>
      last && (last.text === text || last.text.trim() === text.trim()) ? last.locations : undefined,
    isWaiting: () => waiting,
    stop() {
      generation++;
      waiting = false;
    },
  };
}
