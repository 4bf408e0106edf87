// The book detail refresh: the service's view of one shelf book, cached per book for 10 s, with
// a 10 s pause after a failure and one request at a time. Its result brings the library entry and
// the reading progress up to date, and gives new file addresses when a download address expired.
import { serviceTime } from "../sync/shelfRules";
import type { JsonObject } from "../types";
import type { LibraryBook } from "./types";

export const DETAIL_TTL_MS = 10_000;
export const DETAIL_TIMEOUT_MS = 5_000;
export const DETAIL_TIMEOUT_MESSAGE = "Book detail request timeout";

export type BookConfig = JsonObject & {
  fraction?: number;
  location?: string;
  progressUpdatedAt?: number;
};

export interface DetailResult {
  time: number;
  book: LibraryBook;
  config: BookConfig;
  serviceBook: JsonObject;
}

/** Service times below 10^12 are seconds. */
export function serviceMs(value: unknown): number {
  const time = serviceTime(value);
  return time > 0 && time < 1_000_000_000_000 ? time * 1000 : time;
}

export const detailKey = (book: LibraryBook) => `${book.sourceBookId || book.bookId}:${book.hash}`;
export const detailId = (book: LibraryBook) => book.sourceBookId || book.bookId || "";

function serviceFraction(value: unknown): number | null {
  const number =
    typeof value === "number" ? value : typeof value === "string" && value.trim() ? Number(value) : NaN;
  return Number.isFinite(number) && number >= 0 && number <= 1 ? number : null;
}

const ENTRY_FIELDS = [
  "title",
  "author",
  "status",
  "sourceFileType",
  "sourceFileMd5",
  "icon",
  "pinned",
  "pinTime",
] as const;
const TIME_FIELDS = ["lastReadAt", "updatedAt", "createdAt", "deletedAt"] as const;

export interface DetailMerge {
  book: LibraryBook;
  config: BookConfig;
  /** The fraction for the other copy of a derived pair, when the service's progress won. */
  partnerFraction: number | null;
}

/**
 * The entry and config after a service detail: newer service progress replaces the local one
 * (its location kept only when the fractions are equal); the position text reaches the reader
 * only as a string.
 */
export function mergeServiceDetail(entry: LibraryBook, config: BookConfig, service: JsonObject): DetailMerge {
  const book: LibraryBook = { ...entry };
  for (const field of ENTRY_FIELDS)
    if (service[field] !== undefined) (book as JsonObject)[field] = service[field];
  for (const field of TIME_FIELDS)
    if (service[field] != null) (book as JsonObject)[field] = serviceMs(service[field]);
  if (service.groupId !== undefined) book.groupId = service.groupId == null ? null : String(service.groupId);
  if (typeof service.cover === "string" && service.cover) {
    book.remoteCoverImageUrl = service.cover;
    book.coverImageUrl = service.cover;
  }
  const next: BookConfig = { ...config };
  const fraction = serviceFraction(service.progress);
  const position =
    typeof service.currentPosition === "string" && service.currentPosition ? service.currentPosition : null;
  const progressTime = serviceMs(service.lastReadAt ?? service.updatedAt);
  const newer = progressTime > serviceTime(config.progressUpdatedAt);
  let partnerFraction: number | null = null;
  if (newer && (position !== null || fraction !== null)) {
    const sameFraction = fraction !== null && fraction === config.fraction;
    if (fraction !== null) {
      next.fraction = fraction;
      book.fraction = fraction;
      partnerFraction = fraction;
    }
    next.progressUpdatedAt = progressTime;
    if (!sameFraction) {
      const isPdf = String(book.format).toUpperCase() === "PDF";
      if (position !== null && !isPdf) next.location = position;
      else delete next.location;
    }
  } else if (fraction !== null) {
    book.fraction = fraction;
  }
  return { book, config: next, partnerFraction };
}

/** The file address for a new download from the service detail, by kind; null when none. */
export function refreshedAddress(book: LibraryBook, detail: JsonObject): string | null {
  const text = (value: unknown) => (typeof value === "string" && value ? value : null);
  const epubUrl = text(detail.epubUrl);
  const sourceUrl = text(detail.sourceUrl);
  const bookFile = text(detail.bookFile);
  if (book.sourceBookId) return epubUrl;
  const kind = String(detail.sourceFileType ?? book.sourceFileType ?? "").toLowerCase();
  if (kind === "pdf" || kind === "") return sourceUrl ?? (bookFile && bookFile !== epubUrl ? bookFile : null);
  if (kind === "txt") return sourceUrl;
  return bookFile ?? sourceUrl;
}

export interface DetailDeps {
  now: () => number;
  signedIn: () => boolean;
  /** GET "/api/bookshelves/books/" + id; answers the service book. */
  fetchDetail: (id: string, signal: AbortSignal) => Promise<JsonObject>;
  loadConfig: (book: LibraryBook) => Promise<BookConfig>;
  library: () => readonly LibraryBook[];
  /** Saves the entry (and partner) through the library store and the book config. */
  save: (
    book: LibraryBook,
    config: BookConfig,
    partner: { book: LibraryBook; fraction: number } | null,
  ) => Promise<void>;
  patchOpenReader: (book: LibraryBook, config: BookConfig) => void;
}

interface CacheEntry {
  result?: DetailResult;
  failedAt?: number;
  pending?: Promise<JsonObject>;
  pendingSince?: number;
}

function partnerOf(book: LibraryBook, library: readonly LibraryBook[]): LibraryBook | undefined {
  if (book.sourceBookId) {
    return library.find(
      (entry) =>
        !entry.sourceBookId && (entry.bookId === book.sourceBookId || entry.epubBookId === book.bookId),
    );
  }
  return library.find(
    (entry) => Boolean(entry.sourceBookId) && entry.bookId === book.bookId && entry.hash !== book.hash,
  );
}

export function createDetailCache(deps: DetailDeps) {
  const entries = new Map<string, CacheEntry>();
  const entryOf = (key: string) => {
    let entry = entries.get(key);
    if (!entry) entries.set(key, (entry = {}));
    return entry;
  };
  const fresh = (time: number | undefined) => time !== undefined && deps.now() - time < DETAIL_TTL_MS;

  /** The service book: the pending request, else a new one with its timeout. */
  function request(book: LibraryBook): Promise<JsonObject> {
    const entry = entryOf(detailKey(book));
    if (entry.pending) return entry.pending;
    const controller = new AbortController();
    const pending = new Promise<JsonObject>((resolve, reject) => {
      const timer = setTimeout(() => {
        controller.abort();
        reject(new Error(DETAIL_TIMEOUT_MESSAGE));
      }, DETAIL_TIMEOUT_MS);
      deps.fetchDetail(detailId(book), controller.signal).then(
        (value) => {
          clearTimeout(timer);
          resolve(value);
        },
        (error: unknown) => {
          clearTimeout(timer);
          reject(error instanceof Error ? error : new Error(String(error)));
        },
      );
    }).finally(() => {
      if (entry.pending === pending) {
        entry.pending = undefined;
        entry.pendingSince = undefined;
      }
    });
    pending.catch(() => {
      entry.failedAt = deps.now();
    });
    entry.pending = pending;
    entry.pendingSince = deps.now();
    return pending;
  }

  const mayRequest = (book: LibraryBook) => {
    const entry = entryOf(detailKey(book));
    return !fresh(entry.failedAt);
  };

  /** Refreshes the entry from the service; null when not signed in, paused or failed. */
  async function refresh(book: LibraryBook): Promise<DetailResult | null> {
    if (!deps.signedIn() || !detailId(book)) return null;
    const entry = entryOf(detailKey(book));
    if (entry.result && fresh(entry.result.time)) return entry.result;
    if (!entry.pending && !mayRequest(book)) return null;
    const service = await request(book);
    const config = await deps.loadConfig(book);
    const merged = mergeServiceDetail(book, config, service);
    const partner = partnerOf(merged.book, deps.library());
    await deps.save(
      merged.book,
      merged.config,
      partner && merged.partnerFraction !== null ? { book: partner, fraction: merged.partnerFraction } : null,
    );
    deps.patchOpenReader(merged.book, merged.config);
    const result: DetailResult = {
      time: deps.now(),
      book: merged.book,
      config: merged.config,
      serviceBook: service,
    };
    entry.result = result;
    return result;
  }

  /** Starts the detail request without waiting, unless a fresh result or request exists. */
  function prefetch(book: LibraryBook): void {
    if (!deps.signedIn() || !detailId(book)) return;
    const entry = entryOf(detailKey(book));
    if (entry.result && fresh(entry.result.time)) return;
    if (entry.pending && fresh(entry.pendingSince)) return;
    if (!mayRequest(book)) return;
    refresh(book).catch(() => undefined);
  }

  /** The service book for a new address: the cached one within 10 s, else a new request. */
  async function serviceBook(book: LibraryBook): Promise<JsonObject> {
    const entry = entryOf(detailKey(book));
    if (entry.result && fresh(entry.result.time)) return entry.result.serviceBook;
    return request(book);
  }

  /**
   * `download` is tried; when it fails and the caller still wants the book, the service detail
   * gives a new address and the book is downloaded once more with it.
   */
  async function downloadWithAddressRefresh<T>(
    book: LibraryBook,
    download: (book: LibraryBook) => Promise<T>,
    stillWanted: () => boolean = () => true,
  ): Promise<T> {
    try {
      return await download(book);
    } catch (first) {
      if (!stillWanted() || !detailId(book)) throw first;
      let detail: JsonObject;
      try {
        detail = await serviceBook(book);
      } catch {
        throw first;
      }
      const url = refreshedAddress(book, detail);
      if (!url || url === book.url || !stillWanted()) throw first;
      const isPdf = String(book.format).toUpperCase() === "PDF";
      return download({ ...book, url, ...(isPdf ? { originalPdfUrl: url } : {}) });
    }
  }

  return { refresh, prefetch, downloadWithAddressRefresh, clear: () => entries.clear() };
}

export type DetailCache = ReturnType<typeof createDetailCache>;
