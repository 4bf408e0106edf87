// Reads a PDF with a system voice: the feed's chunks are cut into sentences, each kept with its
// page and its offset there; a sentence is highlighted as a paragraph, then spoken from the
// current offset, its word boundaries moving the offset and the word highlight. A pause keeps the
// offset (resuming mid-sentence); a sentence move starts at the sentence's beginning. Every
// operation takes a new generation, so that late events of an older one are ignored.
import type { ChunkLocation } from "@/engine";
import { logger } from "@/log";
import { sentenceEnds } from "../feed/cut";
import type { PdfFeed } from "../feed/pdfFeed";
import type { PdfHighlightView } from "../playback/pdfHighlighter";
import type { SystemSpeechEvent } from "./client";

export const HEADING_PAUSE_BEFORE_MS = 500;
export const HEADING_PAUSE_AFTER_MS = 700;

export interface PdfSentence {
  text: string;
  pageIndex: number;
  /** Offset of the sentence's start in its page's text. */
  pageOffset: number;
  pauseBefore: boolean;
  pauseAfter: boolean;
}

/** A chunk's sentences with their pages and page offsets; a heading chunk marks its first and last. */
export function pdfSentences(text: string, locations: readonly ChunkLocation[], lang: string): PdfSentence[] {
  const out: PdfSentence[] = [];
  let start = 0;
  for (const end of sentenceEnds(text, lang)) {
    const raw = text.slice(start, end);
    const lead = raw.length - raw.trimStart().length;
    let from = start + lead;
    const sentenceEnd = start + raw.trimEnd().length;
    start = end;
    if (from >= sentenceEnd) continue;
    // The location it starts in; one that starts before a location's start is clipped to it.
    let location = locations.find((l) => from >= l.textStart && from < l.textEnd);
    if (!location) {
      location = locations.find((l) => l.textStart > from && l.textStart < sentenceEnd);
      if (location) from = location.textStart;
    }
    if (!location) continue;
    out.push({
      text: text.slice(from, sentenceEnd),
      pageIndex: location.sectionIndex,
      pageOffset: location.startTextOffset + (from - location.textStart),
      pauseBefore: false,
      pauseAfter: false,
    });
  }
  if (out.length && locations.some((l) => l.isHeading)) {
    out[0]!.pauseBefore = true;
    out[out.length - 1]!.pauseAfter = true;
  }
  return out;
}

export interface PdfPlayerDeps {
  feed: Pick<PdfFeed, "nextText" | "locationsFor">;
  lang(): string;
  /** Speaks plain text in the voice's language (an empty SSML `speak` with the text beside it). */
  speak(ssml: string, signal: AbortSignal, text: string): AsyncIterable<SystemSpeechEvent>;
  pauseSpeech(): void;
  view: Pick<PdfHighlightView, "highlightPdfParagraph" | "highlightPdfWord">;
  dispatch(name: string, detail: unknown): void;
  wait(ms: number, signal: AbortSignal): Promise<void>;
  bookKey: string;
}

const escapeXml = (text: string) =>
  text.replace(
    /[<>&"']/g,
    (c) => ({ "<": "&lt;", ">": "&gt;", "&": "&amp;", '"': "&quot;", "'": "&apos;" })[c]!,
  );

export class PdfSystemVoicePlayer {
  private sentences: PdfSentence[] = [];
  private index = 0;
  /** Offset within the current sentence where speech goes on. */
  private offset = 0;
  private generation = 0;
  private abort: AbortController | null = null;
  paused = false;
  finished = false;

  constructor(private readonly deps: PdfPlayerDeps) {}

  get current(): { sentence: PdfSentence | undefined; offset: number } {
    return { sentence: this.sentences[this.index], offset: this.offset };
  }

  /**
   * Starts from `first` (a chunk the feed handed out already), else from the feed's next text.
   * A paused start only highlights the first sentence; `resume` reads from there.
   */
  async start(first?: string, paused = false): Promise<void> {
    const generation = this.next();
    this.sentences = first
      ? pdfSentences(first, this.deps.feed.locationsFor(first) ?? [], this.deps.lang())
      : [];
    this.index = 0;
    this.offset = 0;
    this.paused = paused;
    this.finished = false;
    if (!paused) return this.run(generation);
    if (!this.sentences.length && !(await this.fetch(generation))) return;
    if (generation === this.generation) this.highlight(this.sentences[0]!);
  }

  pause(keepOffset = true): void {
    this.next();
    this.paused = true;
    if (!keepOffset) this.offset = 0;
    this.deps.pauseSpeech();
  }

  async resume(): Promise<void> {
    this.paused = false;
    await this.run(this.next());
  }

  stop(): void {
    this.next();
    this.paused = true;
  }

  /**
   * One sentence on or back; starts at its beginning, and while paused only highlights it. Before
   * the first sentence, or after the book's last, that sentence starts again.
   */
  async move(step: 1 | -1): Promise<void> {
    const generation = this.next();
    let target = Math.max(0, this.index + step);
    if (target >= this.sentences.length && !(await this.fetch(generation)))
      target = this.sentences.length - 1;
    if (generation !== this.generation || target < 0) return;
    this.index = target;
    this.offset = 0;
    if (this.paused) this.highlight(this.sentences[this.index]!);
    else await this.run(generation);
  }

  private next(): number {
    this.abort?.abort();
    this.abort = null;
    return ++this.generation;
  }

  private async fetch(generation: number): Promise<boolean> {
    const text = await this.deps.feed.nextText();
    if (generation !== this.generation) return false;
    if (!text) return false;
    const more = pdfSentences(text, this.deps.feed.locationsFor(text) ?? [], this.deps.lang());
    this.sentences.push(...more);
    return more.length > 0 || this.fetch(generation);
  }

  private highlight(sentence: PdfSentence): void {
    this.deps.view.highlightPdfParagraph(sentence.pageIndex, sentence.pageOffset, sentence.text);
    this.deps.dispatch("tts-highlight-sentence", {
      bookKey: this.deps.bookKey,
      cursor: { sectionIndex: sentence.pageIndex, textOffset: sentence.pageOffset },
    });
  }

  private finish(isEnd: boolean): void {
    this.finished = true;
    this.deps.dispatch("ws-tts-book-finished", { bookKey: this.deps.bookKey, isEnd });
  }

  private async run(generation: number): Promise<void> {
    const own = new AbortController();
    this.abort = own;
    const live = () => generation === this.generation && !own.signal.aborted;
    try {
      while (live()) {
        if (this.index >= this.sentences.length && !(await this.fetch(generation))) {
          if (live()) this.finish(true);
          return;
        }
        if (!live()) return;
        const sentence = this.sentences[this.index]!;
        if (this.offset === 0 && sentence.pauseBefore)
          await this.deps.wait(HEADING_PAUSE_BEFORE_MS, own.signal);
        if (!live()) return;
        this.highlight(sentence);
        const outcome = await this.speakSentence(sentence, own.signal, live);
        if (!live()) return;
        if (outcome === "error") {
          this.finish(false);
          return;
        }
        if (sentence.pauseAfter) await this.deps.wait(HEADING_PAUSE_AFTER_MS, own.signal);
        if (!live()) return;
        this.index += 1;
        this.offset = 0;
      }
    } catch (error) {
      logger.warn("tts.pdf_system.failed", { error });
      if (generation === this.generation) this.finish(false);
    }
  }

  private async speakSentence(
    sentence: PdfSentence,
    signal: AbortSignal,
    live: () => boolean,
  ): Promise<"end" | "error"> {
    const from = this.offset;
    const text = sentence.text.slice(from);
    const lang = escapeXml(this.deps.lang());
    const ssml = `<speak xml:lang="${lang}"></speak>`;
    let last = -1;
    for await (const event of this.deps.speak(ssml, signal, text)) {
      if (!live()) return "end";
      if (event.code === "error") return "error";
      if (event.code === "end") return "end";
      if (event.boundaryType !== "word") continue;
      if (event.charIndex <= last || event.charIndex < 0 || event.charIndex >= text.length) continue;
      last = event.charIndex;
      this.offset = from + event.charIndex;
      this.deps.view.highlightPdfWord(
        sentence.pageIndex,
        sentence.pageOffset,
        sentence.text,
        this.offset,
        event.charLength,
      );
    }
    return "end";
  }
}
