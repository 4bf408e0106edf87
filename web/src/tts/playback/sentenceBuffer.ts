// The sentences synthesised for all batches of a read-aloud session, with the read cursor, the
// section being read and whether the user is browsing elsewhere. Old batches are dropped as the
// cursor enters a new one, so that memory stays bounded however long the book.
import type { ChunkLocation } from "@/engine";
import { logger } from "@/log";
import type { SynthesizedSentence } from "../engine/messages";
import { endsSection, type SkipSegment } from "../feed/sectionText";

export interface BufferedSentence extends SynthesizedSentence {
  /** The text as spoken; `text` has the auto-skipped pieces put back. */
  spokenText: string;
  batchId: string;
  sectionIndex: number;
  textOffset?: number;
  pdfIsHeading?: boolean;
  pdfParagraphKey?: string;
}

export interface StreamBatch {
  sentences: AsyncIterable<SynthesizedSentence>;
  /** The batch text as sent. */
  text: string;
  batchId: string;
  clearFirst?: boolean;
  /** The skipped pieces, insertion offsets relative to `text`. */
  segments?: readonly SkipSegment[];
  startSection?: number;
  pdfLocations?: readonly ChunkLocation[];
  signal?: AbortSignal;
}

export const MAX_BATCHES_IN_MEMORY = 3;
export const PDF_MATCH_WINDOW = 96;

const stripBlanks = (text: string) => {
  const map: number[] = [];
  let out = "";
  for (let i = 0; i < text.length; i++)
    if (!/\s/.test(text[i]!)) {
      map.push(i);
      out += text[i];
    }
  return { out, map };
};

/** Where `sentence` lies in `text`, searching forward from `from` at most 96 characters ahead. */
export function placeInText(text: string, sentence: string, from: number): number | null {
  const wanted = sentence.trim();
  if (!wanted) return null;
  const found = text.indexOf(wanted, from);
  if (found >= 0 && found - from <= PDF_MATCH_WINDOW) return found;
  const hay = stripBlanks(text.slice(from));
  const needle = stripBlanks(wanted).out;
  const at = needle ? hay.out.indexOf(needle) : -1;
  if (at < 0) return null;
  const offset = from + hay.map[at]!;
  return offset - from <= PDF_MATCH_WINDOW + (found >= 0 ? 0 : wanted.length) ? offset : null;
}

export class SentenceBuffer {
  sentenceArray: BufferedSentence[] = [];
  droppedSentenceCount = 0;
  currentReadIndex = 0;
  private readingSection: number | null = null;
  private userBrowsing = false;
  private selfNavigateUntil = 0;

  constructor(private readonly now: () => number = Date.now) {}

  clearSentenceArray(): void {
    this.sentenceArray = [];
    this.droppedSentenceCount = 0;
    this.currentReadIndex = 0;
    this.readingSection = null;
    this.userBrowsing = false;
    this.selfNavigateUntil = 0;
  }

  getSentenceArray(): readonly BufferedSentence[] {
    return this.sentenceArray;
  }
  getReadIndex(): number {
    return this.currentReadIndex;
  }
  getReadWindowStartIndex(): number {
    return this.droppedSentenceCount;
  }
  /** Whether the cursor is on a buffered sentence (not waiting past the end). */
  hasCurrentSentence(): boolean {
    return this.currentReadIndex >= 0 && this.currentReadIndex < this.sentenceArray.length;
  }
  moveReadCursorBackward(): boolean {
    if (this.currentReadIndex <= 0) return false;
    this.currentReadIndex = Math.min(this.currentReadIndex, this.sentenceArray.length) - 1;
    return true;
  }
  moveReadCursorForward(): boolean {
    if (this.currentReadIndex + 1 >= this.sentenceArray.length) return false;
    this.currentReadIndex++;
    return true;
  }
  /** Moves on, possibly one past the last buffered sentence (to wait for the next). */
  moveReadCursorForwardPending(): boolean {
    if (this.currentReadIndex >= this.sentenceArray.length) return false;
    this.currentReadIndex++;
    return true;
  }
  getCurrentSentence(): BufferedSentence | undefined {
    if (!this.sentenceArray.length) return undefined;
    this.currentReadIndex = Math.max(0, Math.min(this.currentReadIndex, this.sentenceArray.length - 1));
    return this.sentenceArray[this.currentReadIndex];
  }
  getCurrentSentenceText(): string {
    return this.getCurrentSentence()?.text ?? "";
  }

  /** Moves the cursor on; entering a new batch drops the batches no longer needed. */
  advanceReadCursor(): void {
    this.currentReadIndex++;
    const current = this.sentenceArray[this.currentReadIndex];
    if (!current || current.textSeq !== 0) return;
    const batches: number[] = [];
    this.sentenceArray.forEach((s, i) => {
      if (i === 0 || s.batchId !== this.sentenceArray[i - 1]!.batchId) batches.push(i);
    });
    const here = batches.indexOf(this.currentReadIndex);
    let drop = 0;
    if (current.textOffset !== undefined) drop = here > 0 ? batches[here - 1]! : 0;
    else if (batches.length > MAX_BATCHES_IN_MEMORY) drop = batches[batches.length - MAX_BATCHES_IN_MEMORY]!;
    drop = Math.min(drop, this.currentReadIndex);
    if (drop <= 0) return;
    this.sentenceArray.splice(0, drop);
    this.droppedSentenceCount += drop;
    this.currentReadIndex -= drop;
  }

  setReadingSection(index: number | null): void {
    this.readingSection = index;
  }
  getReadingSection(): number | null {
    return this.readingSection;
  }
  clearReadingSection(): void {
    this.readingSection = null;
  }
  setUserBrowsing(value = true): void {
    this.userBrowsing = value;
  }
  getUserBrowsing(): boolean {
    return this.userBrowsing;
  }
  clearUserBrowsing(): void {
    this.userBrowsing = false;
  }
  markTTSSelfNavigate(durationMs = 800): void {
    this.selfNavigateUntil = Math.max(this.selfNavigateUntil, this.now() + durationMs);
  }
  isTTSSelfNavigating(): boolean {
    return this.now() < this.selfNavigateUntil;
  }

  /**
   * Takes a batch's sentences into the buffer; resolves when the first is in (or the stream ended
   * or was cancelled) while the rest keeps arriving.
   */
  preloadAudioStream(batch: StreamBatch, onSentence?: (s: BufferedSentence) => void): Promise<void> {
    if (batch.clearFirst) {
      this.sentenceArray = [];
      this.droppedSentenceCount = 0;
      this.currentReadIndex = 0;
    }
    const segments = [...(batch.segments ?? [])].sort(
      (a, b) => a.filteredInsertOffset - b.filteredInsertOffset,
    );
    let section = batch.startSection ?? this.readingSection ?? 0;
    let spokenAt = 0;
    let pdfAt = 0;
    let first!: () => void;
    const firstIn = new Promise<void>((resolve) => (first = resolve));
    void (async () => {
      try {
        for await (const sentence of batch.sentences) {
          if (batch.signal?.aborted) break;
          const spoken = sentence.text;
          const found = batch.text.indexOf(spoken.trim(), spokenAt);
          const start = found >= 0 ? found : spokenAt;
          const end = start + spoken.trim().length;
          const lead = spoken.length - spoken.trimStart().length;
          let text = spoken;
          // The pieces that belong in this sentence, put back at their places.
          let added = 0;
          while (segments.length && (sentence.isLastSentence || segments[0]!.filteredInsertOffset <= end)) {
            const segment = segments.shift()!;
            const at = Math.max(
              0,
              Math.min(text.length, segment.filteredInsertOffset - start + lead + added),
            );
            text = text.slice(0, at) + segment.text + text.slice(at);
            added += segment.text.length;
          }
          spokenAt = Math.max(spokenAt, end);
          const entry: BufferedSentence = {
            ...sentence,
            text,
            spokenText: spoken,
            batchId: batch.batchId,
            sectionIndex: section,
          };
          if (batch.pdfLocations?.length) {
            const at = placeInText(batch.text, spoken, pdfAt);
            const location =
              at === null
                ? undefined
                : (batch.pdfLocations.find((l) => at >= l.textStart && at < l.textEnd) ??
                  batch.pdfLocations.find((l) => l.textStart >= at));
            if (at !== null && location) {
              pdfAt = at + spoken.trim().length;
              entry.textOffset = location.startTextOffset + Math.max(0, at - location.textStart);
              entry.pdfIsHeading = location.isHeading;
              entry.pdfParagraphKey = `${location.sectionIndex}:${location.blockIndex}`;
              entry.sectionIndex = location.sectionIndex;
            } else entry.textOffset = pdfAt;
          }
          this.sentenceArray.push(entry);
          onSentence?.(entry);
          // The section separator may come back trimmed: the batch text tells where it stood.
          const gap = /^\s*/u.exec(batch.text.slice(end))![0];
          if (endsSection(spoken) || (spoken.trimEnd().endsWith(".") && gap.split("\n").length > 3))
            section++;
          first();
        }
      } finally {
        first();
      }
    })().catch((error: unknown) => {
      logger.warn("tts.preload.stream_failed", { batchId: batch.batchId, error });
      first();
    });
    return firstIn;
  }
}
