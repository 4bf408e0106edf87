// Full-book translation while a book is read: on every relocation the visible paragraphs get
// their stored translations at once; once the reader has stayed 2 s (or when asked to run now) the
// visible paragraphs and a stretch after them are translated, inserted and stored. When the service
// says it lacks the book, the book is uploaded again (once per book); after that upload, once the
// runs waiting on it have ended, the view is reopened with its translations and a run starts.
import type { BookTranslationEntry, BookTranslationRecord } from "@/store/fileSystem";
import type { BookTranslateRequest } from "./api";
import { collectParagraphs, type Paragraph } from "./collect";
import type { BookTranslateConfig } from "./config";
import { insertStoredTranslation, insertTranslation, serialiseInsertion } from "./insert";
import { restoreFormatting } from "./markers";
import { clearLoading, clearRetry, markLoading, markRetry, removeAllTranslations } from "./pageMarks";
import { TranslationRuns, type TranslatedParagraph } from "./run";
import { parseStoredTranslation } from "./stored";

export const RUN_DELAY_MS = 2_000;
const PREVIEW_GRAPHEMES = 10;

export interface TranslatedBook {
  hash: string;
  bookId: string;
  format: string;
  title: string;
  sourceBookId?: string;
  sourceFileType?: string;
}

/** A section document as the view shows it, with the range the reader sees in it. */
export interface VisibleSection {
  doc: Document;
  index: number;
  range: Range;
  cfiOf: (range: Range) => string;
}

export interface ControllerDeps {
  config: (bookKey: string) => BookTranslateConfig;
  book: (bookKey: string) => TranslatedBook | null;
  /** The detected book language, when known. */
  detectedLanguage: (bookKey: string) => string | undefined;
  visible: (bookKey: string) => VisibleSection | null;
  /** Every section document the view has loaded. */
  documents: (bookKey: string) => Document[];
  readRecord: (hash: string) => Promise<BookTranslationRecord | null>;
  createRecord: (book: TranslatedBook) => Promise<void>;
  storeEntries: (hash: string, entries: BookTranslationEntry[], language: string) => Promise<void>;
  send: (request: BookTranslateRequest) => Promise<TranslatedParagraph[]>;
  /** Uploads the book the service lost; resolves whether it is on the service now. */
  reupload: (bookKey: string) => Promise<boolean>;
  /** Reopens the view so that its sections load again with their stored translations. */
  refresh: (bookKey: string) => Promise<void>;
  sectionUpdated: (hash: string, sectionIndex: number) => void;
  retryLabel: () => string;
  setTimer: (run: () => void, ms: number) => () => void;
}

/** A source preview: up to 10 graphemes, else the first and last 10 joined by "...". */
export function sourcePreview(text: string): string {
  const graphemes = [...new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text)].map(
    (s) => s.segment,
  );
  if (graphemes.length <= PREVIEW_GRAPHEMES) return text;
  return `${graphemes.slice(0, PREVIEW_GRAPHEMES).join("")}...${graphemes.slice(-PREVIEW_GRAPHEMES).join("")}`;
}

export class BookTranslationController {
  private readonly records = new Map<string, BookTranslationRecord | null>();
  private readonly timers = new Map<string, () => void>();
  /** The upload each book's lost copy asked for, by book hash (one per book). */
  private readonly reuploads = new Map<string, Promise<void>>();
  private readonly runs: TranslationRuns<Paragraph>;
  private active: { bookKey: string; target: string; hash: string } | null = null;

  constructor(private readonly deps: ControllerDeps) {
    this.runs = new TranslationRuns<Paragraph>({
      send: (paragraphs) => this.send(paragraphs),
      hasStored: (p) => this.storedFor(p) !== undefined,
      requestUpload: () => (this.active ? this.reuploadOnce(this.active.bookKey) : Promise.resolve()),
      deliver: (answers) => this.deliver(answers),
      markLoading: (p) => markLoading(p.element, p.segmentId),
      clearLoading: (p) => clearLoading(p.element),
      clearRetry: (p) => clearRetry(p.element),
      markRetry: (p, retry) => markRetry(p.element, deps.retryLabel(), retry),
    });
  }

  // Every request that finds the book missing waits for the same upload, then repeats itself.
  private reuploadOnce(bookKey: string): Promise<void> {
    const hash = this.deps.book(bookKey)?.hash;
    if (!hash) return Promise.resolve();
    const known = this.reuploads.get(hash);
    if (known) return known;
    const uploaded = this.deps.reupload(bookKey).catch(() => false);
    const done = uploaded.then(() => undefined);
    this.reuploads.set(hash, done);
    void uploaded
      .then(async (ok) => {
        if (!ok) return;
        await this.runs.idle(bookKey);
        if (!this.deps.config(bookKey).translateEnabled) return;
        await this.deps.refresh(bookKey);
        await this.relocated(bookKey);
        await this.runNow(bookKey);
      })
      .catch((error: unknown) => console.error(error));
    return done;
  }

  private storedFor(paragraph: Paragraph): string | undefined {
    const hash = this.active?.hash;
    const target = this.active?.target;
    if (!hash || !target) return undefined;
    return this.records.get(hash)?.translations[paragraph.cfi]?.translation[target] || undefined;
  }

  private async record(hash: string): Promise<BookTranslationRecord | null> {
    if (!this.records.has(hash)) this.records.set(hash, await this.deps.readRecord(hash));
    return this.records.get(hash) ?? null;
  }

  private collect(bookKey: string, preload: boolean): Paragraph[] {
    const section = this.deps.visible(bookKey);
    if (!section) return [];
    return collectParagraphs({
      target: this.deps.config(bookKey).targetLanguage,
      doc: section.doc,
      sectionIndex: section.index,
      visible: section.range,
      cfiOf: section.cfiOf,
      preload,
    }).filter((p) => p.translatable);
  }

  /** Step one of a relocation: stored translations at once, then the run after a pause. */
  async relocated(bookKey: string): Promise<void> {
    const config = this.deps.config(bookKey);
    const book = this.deps.book(bookKey);
    this.timers.get(bookKey)?.();
    if (!config.translateEnabled || !book) return;
    this.active = { bookKey, target: config.targetLanguage, hash: book.hash };
    await this.record(book.hash);
    for (const paragraph of this.collect(bookKey, false)) {
      const html = this.storedFor(paragraph);
      if (html)
        insertStoredTranslation(
          paragraph.element,
          parseStoredTranslation(paragraph.element.ownerDocument, html),
          config.targetLanguage,
        );
      else if (this.runs.inFlight.has(bookKey, config.targetLanguage, paragraph.cfi))
        markLoading(paragraph.element, paragraph.segmentId);
    }
    this.timers.set(
      bookKey,
      this.deps.setTimer(() => void this.runNow(bookKey), RUN_DELAY_MS),
    );
  }

  async runNow(bookKey: string): Promise<void> {
    this.timers.get(bookKey)?.();
    this.timers.delete(bookKey);
    const config = this.deps.config(bookKey);
    const book = this.deps.book(bookKey);
    if (!config.translateEnabled || config.uploadStatus !== "uploaded" || !book) return;
    this.active = { bookKey, target: config.targetLanguage, hash: book.hash };
    if (!(await this.record(book.hash))) {
      await this.deps.createRecord(book);
      this.records.delete(book.hash);
      await this.record(book.hash);
    }
    const source = config.sourceLanguage || this.deps.detectedLanguage(bookKey) || "";
    await this.runs.run({ bookKey, source, target: config.targetLanguage }, this.collect(bookKey, true));
  }

  private async send(paragraphs: Paragraph[]): Promise<TranslatedParagraph[]> {
    const active = this.active;
    const book = active ? this.deps.book(active.bookKey) : null;
    if (!active || !book) return [];
    const config = this.deps.config(active.bookKey);
    return this.deps.send({
      bookId: book.sourceBookId || book.bookId,
      bookFileType: book.sourceFileType || book.format.toLowerCase(),
      bookLang: config.sourceLanguage || this.deps.detectedLanguage(active.bookKey) || undefined,
      toLang: config.targetLanguage,
      paragraphs: paragraphs.map((p) => ({ cfi: p.cfi, text: p.markedText })),
    });
  }

  // Inserted while the translation is on and the paragraph still shown; stored in any case.
  private async deliver(answers: { paragraph: Paragraph; translation: string }[]): Promise<void> {
    const active = this.active;
    if (!active) return;
    const shown = this.deps.config(active.bookKey).translateEnabled;
    const entries: BookTranslationEntry[] = [];
    const sections = new Set<number>();
    for (const { paragraph, translation } of answers) {
      const live = shown && paragraph.element.isConnected;
      const target = live ? paragraph.element : (paragraph.element.cloneNode(false) as Element);
      const fragment = restoreFormatting(target.ownerDocument, translation, paragraph.formatMarkers);
      const insertion = insertTranslation(target, fragment, active.target, paragraph.textIndent);
      if (!insertion) continue;
      entries.push({
        segmentKey: paragraph.cfi,
        segmentId: paragraph.segmentId,
        text: serialiseInsertion(insertion),
        originalText: sourcePreview(paragraph.text),
      });
      sections.add(paragraph.sectionIndex);
    }
    if (entries.length === 0) return;
    await this.deps.storeEntries(active.hash, entries, active.target);
    this.records.delete(active.hash);
    await this.record(active.hash);
    for (const index of sections) this.deps.sectionUpdated(active.hash, index);
  }

  /** Switching off: the shown translations and marks go; nothing more is inserted. */
  switchedOff(bookKey: string): void {
    this.timers.get(bookKey)?.();
    this.timers.delete(bookKey);
    for (const doc of this.deps.documents(bookKey)) removeAllTranslations(doc);
  }

  forget(bookKey: string): void {
    this.switchedOff(bookKey);
    if (this.active?.bookKey === bookKey) this.active = null;
  }
}

/** Whether the book counts as on the service without asking it. */
export const knownUploaded = (config: BookTranslateConfig, hasRecord: boolean) =>
  config.uploadStatus === "uploaded" || hasRecord;
