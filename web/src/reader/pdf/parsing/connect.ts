// Page parsing for one open PDF, joined to its book and the page: the book's paragraph layer gets
// the parsed pages, asks for the pages it lacks and hears clicks on its paragraphs (read-aloud
// starts there), the reader's moves submit windows ahead, the event stream's data reaches the
// session, a guest's file is uploaded when read-aloud is about to need it, the listener is told
// when parsing is slow or fails, and the page going away cancels unfinished work (with keep-alive
// requests when the window itself is closing).
import { DIRECT_PARSING_KEY, PARSE_ERROR_KEY, PARSE_ERROR_SHOWN_S, SlowParsingIndicator } from "./indicator";
import type { Continuation, ParsedPage } from "./payload";
import { ParseSession } from "./session";
import type { PageWindow } from "./windows";

export const BOOK_CHECK_FAILED = "PDF_BOOK_CHECK_FAILED";
export const BOOK_METADATA_FAILED = "PDF_BOOK_METADATA_FAILED";
export const MARKDOWN_CACHE_UPDATED = "pdf-tts-markdown-cache-updated";
export const READING_PREPARE = "pdf-reading-prepare";
export const LISTENING_INTENT = "pdf-listening-intent";
export const SPEAK = "ws-tts-speak";
export const PRELOAD = "tts-preload";
export const SPEAK_STATUS = "speakStatusChange";
export const UPLOADING_KEY = "reader_pdf_uploading";
export const UPLOAD_FAILED_KEY = "library_upload_fail";

/** Where read-aloud starts in a PDF: a page and an offset in its text. */
export interface PdfCursor {
  sectionIndex: number;
  textOffset: number;
}

/** What parsing needs of the PDF book (the engine's paragraph layer). */
export interface ParagraphBook {
  setPdfParagraphPages(pages: unknown[]): void;
  setPdfParagraphContinuations(list: unknown[]): void;
  setPdfParagraphPageRequester(fn: ((pageIndex: number) => void) | null): void;
  setPdfParagraphClickHandler(fn: ((cursor: PdfCursor) => void) | null): void;
  hasPdfParagraphPage(pageIndex: number): boolean;
}
export interface StreamHandlers {
  /** One event's data: JSON when it parses, else the text. */
  onData(data: unknown): void;
  onError(): void;
}

/** The service's parse calls for one book. */
export interface ParseService {
  create(window: PageWindow, requestId: string): Promise<unknown>;
  status(taskId: string, window: PageWindow): Promise<unknown>;
  cancel(taskId: string, options: { keepalive: boolean }): void;
  /** Opens the book's event stream; resolves with its close once open, rejects when it cannot. */
  openEvents(handlers: StreamHandlers): Promise<() => void>;
}

/** A message for the user; texts are message keys. */
export type ParsingMessage =
  | {
      type: "loading" | "error";
      key: string;
      text: string;
      params?: Record<string, unknown>;
      duration: number;
    }
  | { type: "destroy"; key: string };

export interface ParsingHost {
  bookKey: string;
  book: ParagraphBook;
  pageCount(): number | undefined;
  /** The page being read now (see `readingPageOf`). */
  readingPage(): number;
  isGuest(): boolean;
  /** Who is signed in (null for the guest): what an account switch changes. */
  account(): string | null;
  /** A guest's brief book info: the answer's code and whether an entry without `deletedFile` came. */
  briefInfo(): Promise<{ code: string; present: boolean }>;
  /** A guest's book on the shelf of the service ({bookId, sourceFileMd5, title, author, groupId}). */
  registerBook(): Promise<void>;
  /** Uploads the book's file and waits for the transfer to complete. */
  uploadFile(): Promise<{ fileId?: string }>;
  /** The uploaded file's details into the library record and the book's data. */
  recordUpload(upload: { fileId?: string }): Promise<void>;
  title(): string;
  service: ParseService;
  /** Page bus: a listener's removal (a dispatch awaits what a listener returns); emitting is fire and forget. */
  on(type: string, listener: (detail: Record<string, unknown>) => unknown): () => void;
  emit(type: string, detail: unknown): void;
  message(message: ParsingMessage): void;
  /** Read-aloud has a session in this book. */
  isSpeaking(): boolean;
  /** Read-aloud is loading (starting a session); its changes and setting it. */
  readAloud: {
    loading(): boolean;
    setLoading(loading: boolean): void;
    onLoadingChange(listener: (loading: boolean) => void): () => void;
  };
  /** The window closing ("pagehide", "beforeunload", the shell's shutdown); returns the removal. */
  onWindowClose(listener: () => void): () => void;
  newRequestId(): string;
  log(message: string, detail?: unknown): void;
  now?(): number;
}

const integerOf = (value: unknown): number | undefined =>
  typeof value === "number" && Number.isInteger(value) && value >= 0 ? value : undefined;

/** The page being read: the view's section, else the saved progress's, else the fraction's page. */
export function readingPageOf(input: {
  viewSection?: unknown;
  progressSection?: unknown;
  fraction?: unknown;
  pageCount?: number;
}): number {
  const direct = integerOf(input.viewSection) ?? integerOf(input.progressSection);
  const count = input.pageCount ?? 0;
  if (direct !== undefined) return count > 0 ? Math.min(direct, count - 1) : direct;
  const fraction = typeof input.fraction === "number" && Number.isFinite(input.fraction) ? input.fraction : 0;
  if (count <= 0) return 0;
  return Math.min(count - 1, Math.max(0, Math.floor(fraction * count)));
}

/** The page a "relocate" names: its index, else its section's. */
export function relocatedPage(detail: Record<string, unknown>): number | undefined {
  const section = detail.section as { current?: unknown } | undefined;
  return integerOf(detail.index) ?? integerOf(section?.current);
}

export interface ParsingConnection {
  readonly session: ParseSession;
  /** Whether the source is on the service (an account's always is; a guest's as last checked). */
  sourcePresent(): boolean;
  /** Leaves the book (the reader closing it): cancels without keep-alive requests. */
  stop(): void;
}

export function connectPdfParsing(host: ParsingHost): ParsingConnection {
  const now = host.now ?? Date.now;
  const mine = (detail: Record<string, unknown>) => detail.bookKey === host.bookKey;
  const uploadingKey = `${host.bookKey}-pdf-uploading`;
  const parsingKey = `${host.bookKey}-pdf-parsing`;
  let closeStream: (() => void) | null = null;
  let guestPresent = false;
  let checking: Promise<boolean> | null = null;
  let uploading = false;
  let intentSeen = false;
  let stopped = false;
  let current = host.readingPage();
  let clicked: PdfCursor | null = null;

  const sourcePresent = () => !host.isGuest() || guestPresent;

  const indicator = new SlowParsingIndicator({
    active: () => !uploading && (host.isSpeaking() || host.readAloud.loading()),
    readingPage: () => current,
    stateOf: (page) => session.stateOf(page),
    hasPage: (page) => host.book.hasPdfParagraphPage(page),
    showError: () =>
      host.message({
        type: "error",
        key: `${parsingKey}-error`,
        text: PARSE_ERROR_KEY,
        duration: PARSE_ERROR_SHOWN_S,
      }),
    showParsing: () =>
      host.message({ type: "loading", key: parsingKey, text: DIRECT_PARSING_KEY, duration: 0 }),
    hideParsing: () => host.message({ type: "destroy", key: parsingKey }),
    warn: () => host.log("the page being read is still being parsed", current),
    now,
  });

  const session = new ParseSession({
    pageCount: host.pageCount,
    create: host.service.create,
    status: host.service.status,
    cancel: host.service.cancel,
    openStream: async () => {
      closeStream?.();
      closeStream = null;
      const close = await host.service.openEvents({
        onData: (data) => session.event(data),
        onError: () => session.streamError(),
      });
      if (stopped) close();
      else closeStream = close;
    },
    setPages: (pages: ParsedPage[]) => host.book.setPdfParagraphPages(pages),
    setContinuations: (list: Continuation[]) => host.book.setPdfParagraphContinuations(list),
    parsed: (pages) => {
      if (pages.includes(current)) indicator.clear();
      host.emit(MARKDOWN_CACHE_UPDATED, { bookKey: host.bookKey });
    },
    changed: () => indicator.evaluate(),
    newRequestId: host.newRequestId,
    log: host.log,
  });

  /** A guest's file onto the service; what comes after an account switch is left unwritten. */
  const upload = async (stale: () => boolean): Promise<boolean> => {
    uploading = true;
    indicator.evaluate();
    host.message({ type: "loading", key: uploadingKey, text: UPLOADING_KEY, duration: 0 });
    try {
      await host.registerBook().catch((error: unknown) => {
        host.log(BOOK_METADATA_FAILED, error);
        throw new Error(BOOK_METADATA_FAILED);
      });
      if (stale()) return false;
      const sent = await host.uploadFile();
      if (stale()) return false;
      await host.recordUpload(sent);
      if (stale()) return false;
      guestPresent = true;
      return true;
    } catch (error) {
      host.log("the PDF's upload failed", error);
      if (!stale())
        host.message({
          type: "error",
          key: `${uploadingKey}-failed`,
          text: UPLOAD_FAILED_KEY,
          params: { title: host.title() },
          duration: 3,
        });
      return false;
    } finally {
      uploading = false;
      host.message({ type: "destroy", key: uploadingKey });
      indicator.evaluate();
    }
  };

  /** One check (and upload, when allowed) of a guest's source; its result is dropped after an account switch. */
  const check = async (allowUpload: boolean): Promise<boolean> => {
    const account = host.account();
    const stale = () => host.account() !== account;
    try {
      const { code, present } = await host.briefInfo();
      if (stale()) return false;
      if (code !== "0") throw new Error(BOOK_CHECK_FAILED);
      if (present) {
        guestPresent = true;
        return true;
      }
    } catch (error) {
      host.log("the PDF's source check failed", error);
      return false;
    }
    return allowUpload && !stopped ? upload(stale) : false;
  };

  /** Whether the source is on the service; one check at a time. */
  const ensureSource = async (allowUpload: boolean): Promise<boolean> => {
    while (!sourcePresent() && checking) await checking;
    if (sourcePresent()) return true;
    const running = (checking = check(allowUpload).finally(() => {
      if (checking === running) checking = null;
    }));
    return running;
  };

  const submit = (page: number) => {
    if (stopped) return;
    void ensureSource(false).then((ok) => {
      if (ok && !stopped) void session.submit(page);
    });
  };

  /** Read-aloud from a clicked paragraph (once loading has ended, when it is loading). */
  const speakFrom = (cursor: PdfCursor) => {
    if (stopped) return;
    if (host.readAloud.loading()) {
      clicked = cursor;
      return;
    }
    intentSeen = true;
    host.emit(LISTENING_INTENT, { bookKey: host.bookKey });
    host.readAloud.setLoading(true);
    host.emit(PRELOAD, true);
    host.emit(SPEAK, { bookKey: host.bookKey, pdfCursor: { ...cursor } });
  };

  host.book.setPdfParagraphPageRequester((page) => submit(page));
  host.book.setPdfParagraphClickHandler((cursor) => speakFrom(cursor));

  const offs = [
    host.on("relocate", (detail) => {
      if (!mine(detail)) return;
      const page = relocatedPage(detail);
      if (page === undefined) return;
      if (page !== current) {
        current = page;
        indicator.restart();
      }
      if (sourcePresent()) session.follow(page);
    }),
    host.on(LISTENING_INTENT, (detail) => {
      if (mine(detail)) intentSeen = true;
    }),
    host.on(SPEAK_STATUS, (detail) => {
      if (!mine(detail)) return;
      if (detail.status === "start") indicator.evaluate();
      else indicator.clear();
    }),
    host.readAloud.onLoadingChange((loading) => {
      if (!loading && clicked) {
        const cursor = clicked;
        clicked = null;
        speakFrom(cursor);
      }
      indicator.evaluate();
    }),
    host.on(READING_PREPARE, (detail) => {
      if (!mine(detail)) return;
      detail.ready = false;
      const page = integerOf(detail.pageIndex) ?? host.readingPage();
      const allowUpload = !(host.isGuest() && !sourcePresent() && !intentSeen);
      const ensured = stopped
        ? Promise.resolve(false)
        : allowUpload
          ? ensureSource(true)
          : (checking ?? Promise.resolve(false));
      // The sender's dispatch lasts until `ready` is set again.
      return ensured.then(() => {
        detail.ready = true;
        if (!stopped && sourcePresent()) void session.submit(page);
      });
    }),
  ];

  const finish = (keepalive: boolean) => {
    if (stopped) return;
    stopped = true;
    for (const off of offs) off();
    removeWindowClose();
    host.book.setPdfParagraphPageRequester(null);
    host.book.setPdfParagraphClickHandler(null);
    indicator.close();
    if (uploading) host.message({ type: "destroy", key: uploadingKey });
    closeStream?.();
    closeStream = null;
    session.close({ keepalive });
  };
  const removeWindowClose = host.onWindowClose(() => finish(true));

  indicator.restart();
  submit(current);

  return {
    session,
    sourcePresent,
    stop: () => finish(false),
  };
}
