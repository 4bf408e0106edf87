// The share panel's steps without React: the sensitive check and its partition, the upload of the
// books that exist only on this device, and the link. Everything they touch comes in through
// `ShareDeps`, so the panel wires the real stores and tests wire fakes.
import type { LibraryBook } from "@/store/shelf";
import { SHARE_LOG, type ShareLog } from "./shareLog";

export interface CheckAnswerItem {
  bookId?: string;
  complianceStatus?: boolean;
}

export interface ShareEnvelope<T> {
  code: number | string;
  message?: string;
  data?: T;
}

export interface ShareLink {
  info?: unknown;
  url: string;
}

export interface ShareDeps {
  /** POST "/sensitive/check" with [{bookId, title}]. */
  checkSensitive: (items: { bookId: string; title: string }[]) => Promise<ShareEnvelope<CheckAnswerItem[]>>;
  /** The local facade's book list. */
  listShelfBooks: () => Promise<{ code: number; data?: unknown }>;
  addBooksMetadata: (items: Record<string, unknown>[]) => Promise<unknown>;
  /** Queues the book's file upload with its binding and resolves once the service holds it. */
  uploadFile: (book: LibraryBook) => Promise<void>;
  /** The library as it is now. */
  library: () => readonly LibraryBook[];
  updateBook: (book: LibraryBook) => Promise<void>;
  patchOpenReader: (fields: Partial<LibraryBook>) => void;
  /** POST "/share/create" with {bookIds}. */
  createShare: (bookIds: string[]) => Promise<ShareEnvelope<ShareLink>>;
  log: ShareLog;
  now: () => number;
}

export interface CheckResult {
  successCount: number;
  failureCount: number;
  /** The restricted books. */
  infos: LibraryBook[];
}

export interface UploadProgress {
  uploading: boolean;
  total: number;
  completed: number;
  error: string | null;
}

export const IDLE_UPLOAD: UploadProgress = { uploading: false, total: 0, completed: 0, error: null };
export const REMOTE_LIST_ERROR = "Retry remote bookList error";

const isSuccess = (code: unknown) => code === 0 || code === "0";
const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** The sensitive check: the books it marks as restricted are the failures. Null when it failed. */
export async function checkBooks(
  books: readonly LibraryBook[],
  deps: ShareDeps,
): Promise<CheckResult | null> {
  deps.log("info", SHARE_LOG.checkStarted, { count: books.length });
  try {
    const answer = await deps.checkSensitive(
      books.map((book) => ({ bookId: book.bookId ?? "", title: book.title })),
    );
    if (!isSuccess(answer.code)) {
      deps.log("warn", SHARE_LOG.checkNonZero, { code: answer.code });
      return null;
    }
    const restricted = new Set(
      (answer.data ?? []).filter((item) => item.complianceStatus === true).map((item) => String(item.bookId)),
    );
    const infos = books.filter((book) => book.bookId !== undefined && restricted.has(book.bookId));
    if (infos.length === books.length) deps.log("warn", SHARE_LOG.allRestricted, { count: books.length });
    return { successCount: books.length - infos.length, failureCount: infos.length, infos };
  } catch (error) {
    deps.log("error", SHARE_LOG.checkFailed, { error: messageOf(error) });
    return null;
  }
}

/** A book the service holds: its shelf record is known and its file is bound to it. */
function onService(book: LibraryBook, listed: ReadonlyMap<string, LibraryBook>): boolean {
  if (!book.bookId) return false;
  const entry = listed.get(book.bookId);
  return entry !== undefined && Boolean(entry.uploadedAt ?? book.uploadedAt);
}

/**
 * Uploads, in order, the books that are not on the service yet (the hashes in `skip` excepted),
 * reporting each one done. Throws the error the panel shows.
 */
export async function uploadLocalBooks(
  books: readonly LibraryBook[],
  skip: ReadonlySet<string>,
  deps: ShareDeps,
  onProgress: (progress: UploadProgress) => void,
): Promise<void> {
  const list = await deps.listShelfBooks();
  if (!isSuccess(list.code)) throw new Error(REMOTE_LIST_ERROR);
  const listed = new Map(
    (Array.isArray(list.data) ? (list.data as LibraryBook[]) : [])
      .filter((entry) => entry.bookId)
      .map((entry) => [entry.bookId!, entry]),
  );
  const pending = books.filter((book) => !skip.has(book.hash) && !onService(book, listed));
  if (pending.length === 0) return;
  deps.log("info", SHARE_LOG.uploadStarted, { count: pending.length });
  let completed = 0;
  onProgress({ uploading: true, total: pending.length, completed, error: null });
  for (const book of pending) {
    try {
      const bookId = book.bookId ?? crypto.randomUUID();
      const record = { ...book, bookId };
      await deps.addBooksMetadata([
        {
          bookId,
          sourceFileMd5: book.hash,
          title: book.title,
          author: book.author,
          groupId: book.groupId ?? null,
        },
      ]);
      await deps.uploadFile(record);
      const current = deps.library().find((entry) => entry.hash === book.hash && !entry.sourceBookId);
      // A failed upload's mark from before goes with the upload that now succeeded.
      const done = {
        ...(current ?? record),
        bookId,
        uploadedAt: current?.uploadedAt ?? deps.now(),
        cloudSyncFailed: false,
      };
      await deps.updateBook(done);
      deps.patchOpenReader({ hash: done.hash, bookId, uploadedAt: done.uploadedAt });
    } catch (error) {
      deps.log("error", SHARE_LOG.uploadFailed, { error: messageOf(error) });
      const text = error instanceof Error && error.message ? error.message : `${book.title} upload failed`;
      onProgress({ uploading: false, total: pending.length, completed, error: text });
      throw new Error(text, { cause: error });
    }
    completed += 1;
    onProgress({ uploading: completed < pending.length, total: pending.length, completed, error: null });
  }
  deps.log("info", SHARE_LOG.uploadDone, { count: pending.length });
}

/** The ids of the books as the library now knows them (looked up by hash). */
export function shareIds(books: readonly LibraryBook[], library: readonly LibraryBook[]): string[] {
  const ids = books.map(
    (book) => library.find((entry) => entry.hash === book.hash && !entry.sourceBookId)?.bookId ?? book.bookId,
  );
  return [...new Set(ids.filter((id): id is string => Boolean(id)))];
}

/** POST "/share/create" for the books; null closes the panel. */
export async function createLink(books: readonly LibraryBook[], deps: ShareDeps): Promise<ShareLink | null> {
  deps.log("info", SHARE_LOG.createStarted, { count: books.length });
  try {
    const answer = await deps.createShare(shareIds(books, deps.library()));
    if (!isSuccess(answer.code) || !answer.data) {
      deps.log("warn", SHARE_LOG.createNonZero, { code: answer.code });
      return null;
    }
    deps.log("info", SHARE_LOG.createDone);
    return { info: answer.data.info, url: String(answer.data.url ?? "") };
  } catch (error) {
    deps.log("error", SHARE_LOG.createFailed, { error: messageOf(error) });
    return null;
  }
}

/** The books that go into the link once the user continues past the restricted ones. */
export function compliantBooks(books: readonly LibraryBook[], check: CheckResult): LibraryBook[] {
  const restricted = new Set(check.infos.map((book) => book.hash));
  return books.filter((book) => !restricted.has(book.hash));
}

/** The panel's title and message keys for a check with failures. */
export function restrictedTexts(check: CheckResult, total: number) {
  const all = check.successCount === 0;
  return {
    title: all ? "share_generate_failed" : "share_only_compliant",
    message: total === 1 ? "share_file_restricted" : "share_files_restricted",
    count: check.failureCount,
    listBooks: total > 1,
    buttons: all ? (["common_got_it"] as const) : (["common_cancel", "common_continue"] as const),
  };
}

/** An http or https URL becomes a link; anything else stays text. */
export function linkableUrl(url: string): string | null {
  try {
    const parsed = new URL(url);
    return parsed.protocol === "http:" || parsed.protocol === "https:" ? parsed.href : null;
  } catch {
    return null;
  }
}
