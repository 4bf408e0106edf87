// The text version's flows for one open book: starting a conversion (a guest's file uploaded
// first), following it through the status answers, opening the text version (relinked, else
// downloaded and imported), going back to the PDF, carrying the reading position and switching
// the reader. Everything outside this module comes in through `ConversionDeps`; what differs for
// the AI layout of text books comes in through `ConversionParams`.
import {
  type ConversionStatus,
  type LinkedRecord,
  type ProgressOutcome,
  ConversionProgress,
  DOWNLOAD_TICK_MS,
  EPUB_CONVERTING,
  FAILED_PERCENT,
  STATUS_POLL_MS,
  carriedFraction,
  findTextVersion,
  hasPdfSignature,
  isFetchableUrl,
  sourcePdfCandidates,
  statusText,
} from "./rules";

export interface ConversionBook {
  hash: string;
  bookId?: string | null;
  title: string;
  author?: string | null;
  groupId?: string | null;
  format?: string;
  createdAt?: unknown;
  uploadedAt?: unknown;
  sourceBookId?: string | null;
  sourcePageCount?: number | null;
  epubBookId?: string | null;
  lastReadBookHash?: string | null;
  lastReadBookId?: string | null;
  deletedAt?: unknown;
  url?: string | null;
  originalPdfUrl?: string | null;
  downloadedAt?: unknown;
}

export interface BookConfigPart {
  transformPercent?: number;
  transformDoneConfirmed?: boolean;
  fraction?: unknown;
  location?: string | null;
}

/** The brief book info of the service: a non-zero code, no entry or `deletedFile` means no file. */
export interface BriefAnswer {
  code: number;
  data?: { deletedFile?: boolean } | null;
}

export interface ConversionDeps {
  isGuest(): boolean;
  /** The open book's reader key and record. */
  bookKey(): string;
  book(): ConversionBook;
  /** Section count of the open book (the PDF's page count). */
  pageCount(): number | undefined;
  bookFraction(): unknown;
  library(): readonly ConversionBook[];
  reloadLibrary(): Promise<readonly ConversionBook[]>;
  /** Writes changed or new records to the library and saves it. */
  saveBooks(books: ConversionBook[]): Promise<void>;
  config(): BookConfigPart;
  saveConfig(patch: BookConfigPart): Promise<void>;

  fetchStatus(bookId: string): Promise<ConversionStatus>;
  startConversion(bookId: string): Promise<{ code: number }>;
  briefInfo(bookId: string): Promise<BriefAnswer>;
  addBooksMetadata(books: Record<string, unknown>[]): Promise<{ code: number }>;
  enqueueUpload(book: ConversionBook): Promise<string>;
  waitForTransfer(
    taskId: string,
    onProgress: (progress: { progress: number; total: number }) => void,
  ): Promise<unknown>;
  /** Imports the converted file; null or a record of another format when it was not an EPUB. */
  importEpub(
    url: string,
    options: { name: string; bookId: string; sourceBookId: string; type: string },
  ): Promise<ConversionBook | null>;
  /** The details' source addresses of a book on the service. */
  bookSources(bookId: string): Promise<string[]>;
  readLocalFile(book: ConversionBook): Promise<Uint8Array | null>;
  deleteLocalFile(book: ConversionBook): Promise<void>;
  downloadFile(book: ConversionBook, url: string): Promise<void>;

  addPendingNotice(book: ConversionBook): void;
  takePendingNotice(book: ConversionBook): boolean;
  markShown(book: ConversionBook): void;

  /** Transform status for the header and the section label (a text key and its values). */
  publish(status: { percent: number; text: string; params?: Record<string, unknown> }): void;
  warn(key: string, params?: Record<string, unknown>): void;
  error(key: string): void;
  showFailureNotice(retry: (() => void) | null): void;
  closeFailureNotice(): void;
  showLasting(key: string): () => void;
  /** The completion dialog: true for "view now". */
  askCompleted(): Promise<boolean>;
  showBadge(): void;
  usage(event: Record<string, unknown>): void;
  /** Why a switch failed (the user sees only the toast). */
  log?(message: string, error: unknown): void;

  saveProgress(command: {
    kind: "progress";
    bookId: string;
    bookKey: string;
    fraction: number;
    location: string | null;
  }): Promise<unknown>;
  stopSpeech(bookKey: string): void;
  closeView(bookKey: string): void;
  openReader(key: string, query: Record<string, string>): void;
  now(): number;
  /** Checks that run before anything is asked of the service; false stops the start quietly. */
  mayStart?(): Promise<boolean>;
  /** An upload that failed, with a retry; without it the failure is a warning with the title. */
  uploadFailed?(title: string, retry: () => void): void;
  /** Why opening or leaving a version failed (for the log). */
  switchFailed?(error: unknown): void;
}

/** Turns the status answers of one conversion into `transformPercent`. */
export interface ProgressTracker {
  readonly percent: number;
  restart(): void;
  apply(answer: ConversionStatus): ProgressOutcome;
  dispose(): void;
}

/** What the AI layout of text books does differently from a PDF's text version. */
export interface ConversionParams {
  type: "pdf" | "txt";
  /** The format of the text version the service makes. */
  targetFormat: string;
  usageId: string;
  labels: {
    uploading: string;
    waiting: string;
    downloading: string;
  };
  /** How often the status is asked while converting. */
  pollMs: number;
  progress(initial: number, publish: (percent: number) => void): ProgressTracker;
  /** The converted version of a source record among the library's records. */
  findVersion<T extends LinkedRecord>(source: LinkedRecord, records: readonly T[]): T | undefined;
  sourceUnavailable: string;
  /** The converted record keeps the source's page count. */
  keepsPageCount: boolean;
  /** Usage results; a null `succeeded` leaves the success to the completion dialog. */
  results: { succeeded: string | null; failed: string; notSupport: string };
  /** A source the service cannot convert (status 4) offers a retry too. */
  retryNotConvertible: boolean;
}

export const PDF_CONVERSION: ConversionParams = {
  type: "pdf",
  targetFormat: "EPUB",
  usageId: "logic_reader_headerBar_pdfConvert",
  labels: {
    uploading: "reader_pdf_uploading",
    waiting: "reader_pdf_waiting_parse",
    downloading: "reader_pdf_downloading_epub",
  },
  pollMs: STATUS_POLL_MS,
  progress: (initial, publish) => new ConversionProgress(initial, publish),
  findVersion: findTextVersion,
  sourceUnavailable: "Source PDF is unavailable",
  keepsPageCount: true,
  results: { succeeded: "succeeded", failed: "failed", notSupport: "notSupport" },
  retryNotConvertible: false,
};

const CONVERTING_LABEL = "reader_pdf_converting";

export const EPUB_UNAVAILABLE = "Converted EPUB is unavailable";
export const SOURCE_UNAVAILABLE = PDF_CONVERSION.sourceUnavailable;
export const NOT_AN_EPUB = "Converted file is not an EPUB";
export const IMPORT_FAILED = "Failed to import converted EPUB";
export const PDF_URL_UNAVAILABLE = "Original PDF URL is unavailable";

const DOWNLOAD_START_PERCENT = 97;
const DOWNLOAD_MESSAGE_MS = 5000;

export interface ConversionState {
  status: ConversionStatus | null;
  uploading: boolean;
  uploadPercent: number;
  downloading: boolean;
  percent: number;
  /** A conversion finished while this book was open. */
  badge: boolean;
}

export function createConversion(
  deps: ConversionDeps,
  params: ConversionParams,
  onState: (state: ConversionState) => void = () => undefined,
) {
  const state: ConversionState = {
    status: null,
    uploading: false,
    uploadPercent: 0,
    downloading: false,
    percent: deps.config().transformPercent ?? 0,
    badge: false,
  };
  let text = "";
  let textParams: Record<string, unknown> | undefined;
  const changed = () => onState({ ...state });
  const progress = params.progress(state.percent, (percent) => {
    state.percent = percent;
    void deps.saveConfig({ transformPercent: percent });
    deps.publish({ percent, text, ...(textParams ? { params: textParams } : {}) });
    changed();
  });
  let pollTimer: ReturnType<typeof setTimeout> | undefined;
  let closed = false;
  let dialogShown = false;
  let opening: Promise<void> | null = null;

  const publish = (percent: number, label: string) => {
    text = label;
    textParams = undefined;
    deps.publish({ percent, text: label });
  };

  function schedulePoll(): void {
    clearTimeout(pollTimer);
    pollTimer = undefined;
    if (closed || state.status?.epubStatus !== EPUB_CONVERTING) return;
    pollTimer = setTimeout(() => void refresh(), params.pollMs);
  }

  /** Fetches the status once; a failing poll is ignored and the next one tries again. */
  async function refresh(): Promise<void> {
    const bookId = deps.book().bookId;
    if (!bookId || closed) return;
    clearTimeout(pollTimer);
    pollTimer = undefined;
    try {
      const answer = await deps.fetchStatus(bookId);
      if (!closed) await follow(answer);
    } catch {
      // The next poll tries again.
    } finally {
      schedulePoll();
    }
  }

  async function follow(answer: ConversionStatus): Promise<void> {
    // A converting answer's own text (the parsing counts) goes out with the percentage it gives;
    // a stale one changes neither.
    const before = { text, textParams };
    if (answer.epubStatus === EPUB_CONVERTING) {
      // Without a status of its own the label shows the percentage instead.
      const shown = statusText(answer);
      text = shown.label === CONVERTING_LABEL ? "" : shown.label;
      textParams = shown.params;
    }
    const outcome = progress.apply(answer);
    if (outcome === "ignored") {
      ({ text, textParams } = before);
      // A failure already followed (a book reopened after it) still shows as failed.
      if (answer.epubStatus !== EPUB_CONVERTING && state.status?.epubStatus !== answer.epubStatus) {
        state.status = answer;
        changed();
      }
      return;
    }
    state.status = answer;
    changed();
    const book = deps.book();
    if (outcome === "done") {
      if (!book.epubBookId) {
        state.badge = true;
        changed();
        deps.showBadge();
      }
      if (params.results.succeeded) deps.usage({ id: params.usageId, result: params.results.succeeded });
      if (!book.epubBookId && !dialogShown && deps.takePendingNotice(book)) {
        dialogShown = true;
        await deps.saveConfig({ transformDoneConfirmed: true });
        if (await deps.askCompleted()) await openTextVersion();
      }
      return;
    }
    if (outcome === "failed" || outcome === "notSupport") {
      const retry = outcome === "failed" || params.retryNotConvertible;
      deps.showFailureNotice(retry ? () => void start() : null);
      deps.takePendingNotice(book);
      deps.usage({ id: params.usageId, result: params.results[outcome] });
    }
  }

  async function ensureUploaded(book: ConversionBook): Promise<boolean> {
    if (!deps.isGuest()) return true;
    const bookId = book.bookId;
    if (bookId) {
      const brief = await deps.briefInfo(bookId).catch(() => null);
      if (brief && brief.code === 0 && brief.data && !brief.data.deletedFile) return true;
    }
    state.uploading = true;
    state.uploadPercent = 0;
    changed();
    publish(0, params.labels.uploading);
    try {
      if (!bookId) throw new Error("The book has no service id");
      await deps.addBooksMetadata([
        {
          bookId,
          sourceFileMd5: book.hash,
          title: book.title,
          author: book.author,
          groupId: book.groupId,
        },
      ]);
      const taskId = await deps.enqueueUpload(book);
      await deps.waitForTransfer(taskId, ({ progress: done, total }) => {
        state.uploadPercent = total > 0 ? Math.round((done / total) * 100) : 0;
        changed();
        publish(0, params.labels.uploading);
      });
      await deps.saveBooks([{ ...deps.book(), uploadedAt: deps.book().uploadedAt ?? deps.now() }]);
      return true;
    } catch {
      if (deps.uploadFailed) deps.uploadFailed(book.title, () => void start());
      else deps.warn("library_upload_fail", { title: book.title });
      return false;
    } finally {
      state.uploading = false;
      changed();
    }
  }

  /** Starts (or restarts) the conversion. */
  async function start(): Promise<void> {
    if (state.uploading) return;
    if (deps.mayStart && !(await deps.mayStart())) return;
    const book = deps.book();
    if (!(await ensureUploaded(book))) return;
    const bookId = deps.book().bookId;
    if (!bookId) return;
    const answer = await deps.startConversion(bookId).catch(() => ({ code: -1 }));
    if (answer.code !== 0) {
      deps.error("common_operation_failed");
      return;
    }
    if (deps.config().transformDoneConfirmed) deps.markShown(deps.book());
    else deps.addPendingNotice(deps.book());
    deps.closeFailureNotice();
    progress.restart();
    dialogShown = false;
    await deps.saveConfig({ transformPercent: 0, transformDoneConfirmed: false });
    state.status = { epubStatus: EPUB_CONVERTING, status: "waiting_parse" };
    changed();
    publish(0, params.labels.waiting);
    schedulePoll();
  }

  async function carry(targetHash: string): Promise<void> {
    const config = deps.config();
    const fraction = carriedFraction(config.fraction, deps.bookFraction());
    if (fraction === null) return;
    const book = deps.book();
    const bookId = book.sourceBookId || book.bookId;
    if (!bookId) return;
    await deps.saveProgress({
      kind: "progress",
      bookId,
      bookKey: book.hash,
      fraction,
      location: config.location ?? null,
    });
    await deps.saveProgress({ kind: "progress", bookId, bookKey: targetHash, fraction, location: null });
  }

  function switchTo(targetKey: string): void {
    const key = deps.bookKey();
    deps.stopSpeech(key);
    deps.closeView(key);
    deps.openReader(targetKey, { forceReload: "true" });
  }

  const sourceRecord = (records: readonly ConversionBook[], book: ConversionBook) =>
    records.find((record) => !record.sourceBookId && record.hash === book.hash) ??
    records.find((record) => !record.sourceBookId && !!book.bookId && record.bookId === book.bookId);

  async function openTextVersionOnce(): Promise<void> {
    let stage: "find" | "download" = "find";
    let stopTicks = () => undefined as void;
    try {
      let records = deps.library();
      let pdf = sourceRecord(records, deps.book()) ?? deps.book();
      let text = params.findVersion(pdf, records);
      if (!text) {
        records = await deps.reloadLibrary();
        pdf = sourceRecord(records, deps.book()) ?? pdf;
        text = params.findVersion(pdf, records);
      }
      const epubUrl = state.status?.epubUrl;
      if (!text && !epubUrl) throw new Error(EPUB_UNAVAILABLE);
      const pdfBookId = pdf.bookId;
      if (!pdfBookId) throw new Error(params.sourceUnavailable);
      const total = Number(state.status?.total);
      const pageCount = params.keepsPageCount
        ? (deps.pageCount() ?? (Number.isFinite(total) && total > 0 ? total : undefined))
        : undefined;
      let linkedPdf: ConversionBook;
      let textBook: ConversionBook;
      if (text) {
        textBook = text;
        linkedPdf = pdf;
        const stale =
          text.bookId !== pdfBookId ||
          text.sourceBookId !== pdfBookId ||
          (pageCount !== undefined && text.sourcePageCount !== pageCount) ||
          pdf.epubBookId !== pdfBookId;
        if (stale) {
          textBook = {
            ...text,
            bookId: pdfBookId,
            sourceBookId: pdfBookId,
            sourcePageCount: pageCount ?? text.sourcePageCount,
          };
          linkedPdf = { ...pdf, epubBookId: pdfBookId };
          await deps.saveBooks([textBook, linkedPdf]);
        }
      } else {
        stage = "download";
        if (!isFetchableUrl(epubUrl)) throw new Error(EPUB_UNAVAILABLE);
        stopTicks = downloadTicks();
        let imported: ConversionBook | null;
        try {
          imported = await deps.importEpub(epubUrl, {
            name: pdf.title,
            bookId: pdfBookId,
            sourceBookId: pdfBookId,
            type: "application/epub+zip",
          });
        } catch (error) {
          throw new Error(IMPORT_FAILED, { cause: error });
        }
        if (!imported || String(imported.format ?? "").toUpperCase() !== params.targetFormat)
          throw new Error(NOT_AN_EPUB);
        textBook = {
          ...imported,
          title: pdf.title,
          bookId: pdfBookId,
          sourceBookId: pdfBookId,
          deletedAt: deps.now(),
          ...(params.keepsPageCount ? { sourcePageCount: pageCount ?? null } : {}),
        };
        linkedPdf = { ...pdf, epubBookId: pdfBookId };
        await deps.saveBooks([textBook, linkedPdf]);
      }
      await deps.saveConfig({});
      await deps.saveBooks([
        { ...linkedPdf, lastReadBookHash: textBook.hash, lastReadBookId: linkedPdf.bookId },
      ]);
      stopTicks();
      await carry(textBook.hash);
      switchTo(textBook.hash);
    } catch (error) {
      stopTicks();
      deps.switchFailed?.(error);
      deps.error(stage === "download" ? "library_book_download_failed" : "library_book_corrupted");
      publish(FAILED_PERCENT, "");
    }
  }

  /** The download's progress: 97 % at once, one more every 5 s; a lasting message after 5 s. */
  function downloadTicks(): () => void {
    let percent = DOWNLOAD_START_PERCENT;
    state.downloading = true;
    state.percent = percent;
    changed();
    publish(percent, params.labels.downloading);
    let hideMessage: (() => void) | null = null;
    const message = setTimeout(
      () => (hideMessage = deps.showLasting("common_downloading")),
      DOWNLOAD_MESSAGE_MS,
    );
    const ticks = setInterval(() => {
      if (percent >= 100) return;
      percent += 1;
      state.percent = percent;
      changed();
      publish(percent, params.labels.downloading);
    }, DOWNLOAD_TICK_MS);
    return () => {
      clearTimeout(message);
      clearInterval(ticks);
      hideMessage?.();
      state.downloading = false;
      changed();
    };
  }

  async function backToPdfOnce(): Promise<void> {
    try {
      const derived = deps.book();
      const sourceKey = derived.sourceBookId;
      if (!sourceKey) throw new Error(SOURCE_UNAVAILABLE);
      const candidates = sourcePdfCandidates(sourceKey, deps.library());
      let target: ConversionBook | undefined;
      for (const candidate of candidates) {
        const bytes = await deps.readLocalFile(candidate).catch(() => null);
        if (!bytes) continue;
        if (hasPdfSignature(bytes)) target = candidate;
        else await deps.deleteLocalFile(candidate);
        break;
      }
      if (!target) {
        const record = candidates[0];
        if (!record) throw new Error(SOURCE_UNAVAILABLE);
        const bookId = record.bookId || sourceKey;
        const sources = await deps.bookSources(bookId);
        const url = [...sources, record.originalPdfUrl, record.url].find(isFetchableUrl);
        if (!url) throw new Error(PDF_URL_UNAVAILABLE);
        await deps.downloadFile(record, url);
        target = { ...record, url, originalPdfUrl: url, downloadedAt: deps.now() };
        await deps.saveBooks([target]);
      }
      await deps.saveConfig({});
      await carry(target.hash);
      switchTo(target.hash);
    } catch (error) {
      deps.log?.("the switch back to the PDF failed", error);
      deps.error("common_operation_failed");
    }
  }

  const singleFlight = (run: () => Promise<void>) => () => {
    opening ??= run().finally(() => (opening = null));
    return opening;
  };

  return {
    refresh,
    follow,
    start,
    openTextVersion,
    backToPdf: singleFlight(backToPdfOnce),
    /** Carries the position to another record of the library and switches the reader to it. */
    async carryAndSwitch(targetHash: string): Promise<void> {
      await carry(targetHash);
      switchTo(targetHash);
    },
    state: (): ConversionState => ({ ...state }),
    close(): void {
      closed = true;
      clearTimeout(pollTimer);
      progress.dispose();
    },
  };

  /** Single-flight: a second call while one runs joins it. */
  function openTextVersion(): Promise<void> {
    return singleFlight(openTextVersionOnce)();
  }
}

export type Conversion = ReturnType<typeof createConversion>;
