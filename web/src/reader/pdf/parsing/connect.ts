// Page parsing for one open PDF, joined to its book and the page: the book's paragraph layer gets
// the parsed pages and asks for the pages it lacks, the reader's moves submit windows ahead, the
// event stream's data reaches the session, and the page going away cancels unfinished work (with
// keep-alive requests when the window itself is closing).
import type { Continuation, ParsedPage } from "./payload";
import { ParseSession } from "./session";
import type { PageWindow } from "./windows";

export const BOOK_CHECK_FAILED = "PDF_BOOK_CHECK_FAILED";
export const MARKDOWN_CACHE_UPDATED = "pdf-tts-markdown-cache-updated";
export const READING_PREPARE = "pdf-reading-prepare";
export const LISTENING_INTENT = "pdf-listening-intent";

/** What parsing needs of the PDF book (the engine's paragraph layer). */
export interface ParagraphBook {
  setPdfParagraphPages(pages: unknown[]): void;
  setPdfParagraphContinuations(list: unknown[]): void;
  setPdfParagraphPageRequester(fn: ((pageIndex: number) => void) | null): void;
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

export interface ParsingHost {
  bookKey: string;
  book: ParagraphBook;
  pageCount(): number | undefined;
  /** The page being read now (see `readingPageOf`). */
  readingPage(): number;
  isGuest(): boolean;
  /** A guest's brief book info: the answer's code and whether an entry without `deletedFile` came. */
  briefInfo(): Promise<{ code: string; present: boolean }>;
  service: ParseService;
  /** Page bus: a listener's removal; emitting is fire and forget. */
  on(type: string, listener: (detail: Record<string, unknown>) => void): () => void;
  emit(type: string, detail: Record<string, unknown>): void;
  /** The window closing ("pagehide", "beforeunload", the shell's shutdown); returns the removal. */
  onWindowClose(listener: () => void): () => void;
  newRequestId(): string;
  log(message: string, detail?: unknown): void;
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
  /** The source's presence as last checked. */
  sourcePresent(): boolean;
  /** Leaves the book (the reader closing it): cancels without keep-alive requests. */
  stop(): void;
}

export function connectPdfParsing(host: ParsingHost): ParsingConnection {
  let closeStream: (() => void) | null = null;
  let present = !host.isGuest();
  let checking: Promise<boolean> | null = null;
  let stopped = false;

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
    parsed: () => host.emit(MARKDOWN_CACHE_UPDATED, { bookKey: host.bookKey }),
    newRequestId: host.newRequestId,
    log: host.log,
  });

  /** Whether the source is on the service; one check at a time, a present source stays present. */
  const ensureSource = (): Promise<boolean> => {
    if (present) return Promise.resolve(true);
    checking ??= host
      .briefInfo()
      .then(({ code, present: found }) => {
        if (code !== "0") throw new Error(BOOK_CHECK_FAILED);
        present = found;
        return found;
      })
      .catch((error: unknown) => {
        host.log("the PDF's source check failed", error);
        return false;
      })
      .finally(() => (checking = null));
    return checking;
  };

  const submit = (page: number) => {
    if (stopped) return;
    void ensureSource().then((ok) => {
      if (ok && !stopped) void session.submit(page);
    });
  };

  host.book.setPdfParagraphPageRequester((page) => submit(page));

  const offs = [
    host.on("relocate", (detail) => {
      if (detail.bookKey !== host.bookKey || !present) return;
      const page = relocatedPage(detail);
      if (page !== undefined) session.follow(page);
    }),
    host.on(READING_PREPARE, (detail) => {
      if (detail.bookKey !== host.bookKey) return;
      detail.ready = false;
      if (stopped) return;
      void ensureSource().then((ok) => {
        detail.ready = true;
        if (!ok || stopped) return;
        void session.submit(integerOf(detail.pageIndex) ?? host.readingPage());
      });
    }),
  ];

  const finish = (keepalive: boolean) => {
    if (stopped) return;
    stopped = true;
    for (const off of offs) off();
    removeWindowClose();
    host.book.setPdfParagraphPageRequester(null);
    closeStream?.();
    closeStream = null;
    session.close({ keepalive });
  };
  const removeWindowClose = host.onWindowClose(() => finish(true));

  submit(host.readingPage());

  return {
    session,
    sourcePresent: () => present,
    stop: () => finish(false),
  };
}
