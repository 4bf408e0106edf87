// Plain rules of the pull: service cursors, sample books, the shelf entry as a local book, the
// bookmark wire form and page validation. Nothing here touches the database.
import type { EntityRecord, JsonObject, TaskRecord } from "../types";

export const PULL_MESSAGES = {
  invalidCursor: "Invalid synchronization cursor",
  invalidSnapshotPage: "Invalid snapshot page",
  cursorStuck: "Cursor did not advance",
  invalidChangePage: "Invalid change page",
  missingIdentity: "Missing book identity",
  invalidNotebooks: "Invalid notebooks response",
  invalidBookmarkPage: "Invalid bookmark page",
  bookmarkCursorStuck: "Bookmark cursor did not advance",
  remoteDeletedShelf: "云端已删除，本地仍有修改；请确认保留方式",
  remoteDeleted: "云端已删除，本地仍有修改",
} as const;

/** A service cursor as its decimal text; anything but plain digits (or a safe integer) is refused. */
export function checkCursor(value: unknown): string {
  if (typeof value === "number" && Number.isSafeInteger(value) && value >= 0) return String(value);
  if (typeof value === "string" && /^\d+$/.test(value)) return value;
  throw new Error(PULL_MESSAGES.invalidCursor);
}

/** Compares two checked cursors as integers of any length. */
export const compareCursors = (a: string, b: string): number => {
  const x = BigInt(a);
  const y = BigInt(b);
  return x < y ? -1 : x > y ? 1 : 0;
};

const SAMPLE_IDS = new Set([
  "162aa322-3e3c-4644-b25a-5014f4a761f5",
  "31ce8cf7-dc6e-451d-add9-8c66584b6866",
  "89ace1d0-d83f-49ef-8334-b879eede1ef3",
  "d3c2ef17-1221-49ba-b901-3bd4fadacba4",
  "884bf84c-ed05-4cd8-aa55-fbd7f90bd067",
  "2b1c13bbebfb8f7caad0ae4c369d277e",
  "ab21a0c5df705ca2413a72e20b78ad0c",
  "5451b6c026dd0732d57301d951214941",
  "81b095457b0b850c5cf3f421651ed430",
  "bb14377b19a4e58d7d9dd51a4175af88",
]);

const SAMPLE_FILES = new Set([
  "162aa322-3e3c-4644-b25a-5014f4a761f5.epub",
  "31ce8cf7-dc6e-451d-add9-8c66584b6866.epub",
  "89ace1d0-d83f-49ef-8334-b879eede1ef3.pdf",
  "d3c2ef17-1221-49ba-b901-3bd4fadacba4.pdf",
  "884bf84c-ed05-4cd8-aa55-fbd7f90bd067.pdf",
  "31ce8cf7-dc6e-451d-add9-8c66584b6866.pdf",
  "alice's adventures in wonderland.epub",
  "moby dick; or, the whale.epub",
  "a-room-of-one-s-own.epub",
  "hamlet.epub",
  "meditations.epub",
  "the-great-gatsby.epub",
  "the-scarlet-letter.epub",
  "this-side-of-paradise.epub",
  "four-great-classics.epub",
  "journey-to-the-west.epub",
]);

const SAMPLE_TITLES = new Set(["welcome to palvex", "welcome to quorvel", "欢迎使用quorvelquorvel"]);

const normalize = (text: string) => text.normalize("NFKC").trim().toLowerCase();

function fileNameOf(text: string): string {
  let name = text.split(/[?#]/, 1)[0] ?? "";
  try {
    name = decodeURIComponent(name);
  } catch {
    // Kept as written when it is no valid escape sequence.
  }
  const parts = name.split(/[/\\]/);
  return normalize(parts[parts.length - 1] ?? "");
}

/** One of the books the service gives every new user: kept out of the shelf, the queue and the merges. */
export function isSampleBook(book: JsonObject | null | undefined): boolean {
  if (!book) return false;
  for (const field of ["bookId", "hash", "sourceFileMd5", "sourceBookId"]) {
    const value = book[field];
    if (typeof value === "string" && SAMPLE_IDS.has(normalize(value))) return true;
  }
  for (const field of ["title", "filename", "fileName", "url", "bookFile", "sourceUrl"]) {
    const value = book[field];
    if (typeof value !== "string") continue;
    const name = fileNameOf(value);
    if (SAMPLE_FILES.has(name) || SAMPLE_TITLES.has(name.replace(/\.(pdf|epub)$/, ""))) return true;
  }
  return false;
}

/** "Name [Name]" is the same author twice. */
export function normalizeAuthor(text: string): string {
  const trimmed = text.trim();
  const match = /^(.*?)\s*\[(.*)\]$/.exec(trimmed);
  return match && match[1] !== "" && match[1] === match[2] ? match[1]! : trimmed;
}

/** A service time: a number, text of a number, text of a date, else 0. */
export function serviceTime(value: unknown): number {
  if (typeof value === "number") return Number.isFinite(value) ? value : 0;
  if (typeof value !== "string" || value.trim() === "") return 0;
  const number = Number(value);
  if (Number.isFinite(number)) return number;
  const date = Date.parse(value);
  return Number.isFinite(date) ? date : 0;
}

const text = (value: unknown): string | undefined =>
  typeof value === "string" && value !== "" ? value : undefined;

function isWebUrl(value: unknown): value is string {
  if (typeof value !== "string") return false;
  try {
    const url = new URL(value);
    return url.protocol === "http:" || url.protocol === "https:";
  } catch {
    return false;
  }
}

const CONVERTING = new Set([2, 3, 5]);

/** The local book value for a service shelf entry; local fields the service does not own stay. */
export function mapRemoteBook(entry: JsonObject, local: JsonObject = {}): JsonObject {
  const kind = (
    text(entry.sourceFileType) ??
    text(local.sourceFileType) ??
    text(local.format) ??
    ""
  ).toLowerCase();
  const convertible = kind === "docx" || kind === "md";
  const status = Number(entry.status);
  const converting = convertible && CONVERTING.has(status);
  const fileUrl = text(entry.epubUrl) ?? text(entry.bookFile);
  const sourceUrl = text(entry.sourceUrl);
  const pdfOriginal =
    sourceUrl ?? (text(entry.bookFile) !== text(entry.epubUrl) ? text(entry.bookFile) : undefined);

  let format: string;
  if (convertible) {
    const extension = fileUrl ? /\.([^./?#]+)(?:[?#]|$)/.exec(fileUrl)?.[1] : undefined;
    format = !converting && extension ? extension.toUpperCase() : kind.toUpperCase();
  } else format = kind === "pdf" ? "PDF" : "EPUB";

  let url: unknown;
  if (kind === "txt") url = entry.sourceUrl;
  else if (kind === "pdf") url = pdfOriginal ?? local.originalPdfUrl;
  else url = fileUrl ?? sourceUrl ?? local.url;

  const converted = convertible && !converting;
  const expected = fileUrl ?? sourceUrl;
  const author = typeof entry.author === "string" ? normalizeAuthor(entry.author) : "";
  const groupId = entry.groupId;
  const value: JsonObject = {
    ...local,
    bookId: entry.bookId,
    title: entry.title ?? local.title,
    format,
    url,
    ...(kind === "pdf" ? { originalPdfUrl: pdfOriginal ?? local.originalPdfUrl } : {}),
    convertedEpubUrl: text(entry.epubUrl) ?? local.convertedEpubUrl,
    hash:
      kind === "txt" && text(local.hash)
        ? local.hash
        : (text(entry.sourceFileMd5) ?? text(local.hash) ?? entry.bookId),
    author: author || (typeof local.author === "string" ? local.author : ""),
    needTransform: converting,
    groupId: groupId === null || groupId === undefined || groupId === "" ? null : String(groupId as string),
    pinned: Boolean(entry.pinned),
    pinTime: entry.pinTime ?? local.pinTime,
    remoteCoverImageUrl: isWebUrl(entry.cover) ? entry.cover : local.remoteCoverImageUrl,
    downloadedAt: converted && local.url !== expected ? null : local.downloadedAt,
    createdAt: serviceTime(entry.createdAt),
    updatedAt: serviceTime(entry.updatedAt),
    uploadedAt:
      entry.sourceFileId !== undefined || sourceUrl !== undefined || fileUrl !== undefined
        ? serviceTime(entry.createdAt)
        : local.uploadedAt,
    deletedAt: entry.deletedAt ?? null,
    status: entry.status,
    sourceFileMd5: entry.sourceFileMd5,
    sourceFileType: kind,
    synced: true,
    lastReadBookId: local.lastReadBookId ?? entry.bookId,
  };
  if (value.url === undefined) delete value.url;
  return value;
}

/** The book ids a task names anywhere: entity, record, payload and body. */
export function taskNamesBook(task: TaskRecord, localId: string, bookId: unknown): boolean {
  if (task.store === "books" && task.entity === localId) return true;
  if (bookId === undefined) return false;
  const payload = task.payload as JsonObject | null | undefined;
  if (payload?.bookId === bookId || (payload?.book as JsonObject | undefined)?.bookId === bookId) return true;
  const body = task.request?.body;
  if (Array.isArray(body))
    return body.some((item) => item === bookId || (item as JsonObject | null)?.bookId === bookId);
  if (body === null || typeof body !== "object") return false;
  const ids = (body as JsonObject).bookIds;
  return (body as JsonObject).bookId === bookId || (Array.isArray(ids) && ids.includes(bookId));
}

/** A book removed on this device only: no deletion of it is on its way to the service. */
export function isRemoteDeletionPending(book: EntityRecord, tasks: readonly TaskRecord[]): boolean {
  const value = book.value;
  if (!book.deleted || book.deletionConfirmed || book.dirty.deletedAt !== undefined) return false;
  if (typeof value.bookId !== "string" || value.sourceBookId || value.localOnly === true) return false;
  if (isSampleBook(value)) return false;
  return !tasks.some(
    (task) =>
      (task.operation === "file.cleanup" && task.entity === book.id) ||
      (task.operation === "book.delete" &&
        (task.entity === book.id ||
          (Array.isArray(task.request?.body) && (task.request.body as unknown[]).includes(value.bookId)))),
  );
}

const BOOK_TYPES = new Set(["epub", "pdf", "txt"]);

export interface BookmarkWire extends JsonObject {
  bookId: unknown;
  bookType: string;
  dataType: "BOOKMARK";
  operation: string;
  clientOperationTime: unknown;
  data: string;
}

export function bookmarkToWire(book: JsonObject, bookmark: JsonObject, operation: string): BookmarkWire {
  const candidate = String(
    (text(bookmark.bookType) ?? text(book.sourceFileType) ?? text(book.format) ?? "epub") as string,
  ).toLowerCase();
  const bookType = BOOK_TYPES.has(candidate) ? candidate : "epub";
  return {
    bookId: book.sourceBookId ?? book.bookId ?? bookmark.bookId,
    bookType,
    dataType: "BOOKMARK",
    operation,
    clientOperationTime: bookmark.updatedAt,
    data: JSON.stringify({
      id: bookmark.id,
      chapter: bookmark.chapter,
      locator: {
        type: bookType,
        value: {
          cfi: bookmark.cfi,
          chapterCFIPath: bookmark.chapterCFIPath,
          page: bookmark.page,
          charIndex: bookmark.charIndex,
          length: bookmark.length,
        },
        fallback: {
          content: bookmark.text,
          contentAfter: bookmark.contentAfter,
          contentBefore: bookmark.contentBefore,
        },
      },
    }),
  };
}

export function bookmarkFromWire(record: JsonObject): JsonObject | undefined {
  let data = record.data;
  if (typeof data === "string") {
    try {
      data = JSON.parse(data) as unknown;
    } catch {
      return undefined;
    }
  }
  const parsed = (data ?? {}) as JsonObject;
  const locator = parsed.locator as JsonObject | undefined;
  if (!locator || typeof locator !== "object") return undefined;
  const fallback = (locator.fallback ?? {}) as JsonObject;
  return {
    id: parsed.id,
    type: "bookmark",
    bookId: record.bookId,
    bookType: typeof record.bookType === "string" ? record.bookType.toLowerCase() : record.bookType,
    ...((locator.value ?? {}) as JsonObject),
    text: text(fallback.content) ?? text(fallback.contentBefore) ?? text(fallback.contentAfter) ?? "",
    note: "",
    createdAt: record.clientOperationTime,
    updatedAt: record.clientOperationTime,
    chapter: parsed.chapter,
    syncId: record.syncId,
  };
}

export interface SnapshotPage {
  books: JsonObject[];
  hasMore: boolean;
  nextCursorSyncSeq?: string;
}

/** A snapshot page of the cursor it was asked for, its sequence past the previous page's. */
export function checkSnapshotPage(
  page: unknown,
  cursor: string,
  previousSeq: string | undefined,
): SnapshotPage {
  const value = (page ?? {}) as JsonObject;
  if (
    typeof page !== "object" ||
    page === null ||
    !Array.isArray(value.books) ||
    typeof value.hasMore !== "boolean" ||
    String(value.snapshotCursor as string) !== cursor
  )
    throw new Error(PULL_MESSAGES.invalidSnapshotPage);
  let seq: string | undefined;
  if (value.nextCursorSyncSeq !== undefined && value.nextCursorSyncSeq !== null) {
    seq = checkCursor(value.nextCursorSyncSeq);
    if (previousSeq !== undefined && compareCursors(seq, previousSeq) <= 0)
      throw new Error(PULL_MESSAGES.cursorStuck);
  } else if (value.hasMore) throw new Error(PULL_MESSAGES.cursorStuck);
  return {
    books: entries(value.books),
    hasMore: value.hasMore,
    ...(seq === undefined ? {} : { nextCursorSyncSeq: seq }),
  };
}

export interface ChangePage {
  changes: JsonObject[];
  hasMore: boolean;
  nextCursor: string;
}

export function checkChangePage(page: unknown, cursor: string): ChangePage {
  const value = (page ?? {}) as JsonObject;
  if (
    typeof page !== "object" ||
    page === null ||
    !Array.isArray(value.changes) ||
    typeof value.hasMore !== "boolean"
  )
    throw new Error(PULL_MESSAGES.invalidChangePage);
  const next = checkCursor(value.nextCursor);
  const order = compareCursors(next, cursor);
  if (order < 0 || (order === 0 && value.hasMore)) throw new Error(PULL_MESSAGES.invalidChangePage);
  return { changes: entries(value.changes), hasMore: value.hasMore, nextCursor: next };
}

function entries(list: unknown[]): JsonObject[] {
  return list.map((item) => (item !== null && typeof item === "object" ? (item as JsonObject) : {}));
}
