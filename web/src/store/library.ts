// The store-level reads and writes behind the local facade: the library list the pages show, the
// book records as imports and the shelf give them, reading positions, book configurations and the
// library command of the reader and library pages. Every change that the service must hear of goes
// through `applyChanges` with its queued operation.
import { applyChanges } from "./applyChanges";
import { currentDatabaseName, getAllRecords, getRecord, runTransaction } from "./database";
import { identityChangedError } from "./fileSystem";
import { isSampleBook, normalizeAuthor } from "./sync/shelfRules";
import { retryAllTasks } from "./sync/queue";
import { syncEngine } from "./sync/instance";
import {
  GUEST_DATABASE,
  type BookRecord,
  type Change,
  type CheckpointRecord,
  type EntityRecord,
  type JsonObject,
  type TaskRecord,
  type TaskRequest,
} from "./types";

export const LIBRARY_MESSAGES = {
  bookNotFound: "Book not found",
  invalidProgress: "Invalid progress",
  accountChanged: "The account changed",
} as const;

/** Fields the pages compute for display; a stored book never keeps them. */
export const DISPLAY_ONLY_FIELDS = [
  "coverImageUrl",
  "fraction",
  "curLocation",
  "lastReadAt",
  "progress",
  "noteCount",
  "highlightCount",
  "localId",
] as const;

// An existing record takes these only where it lacks them: the service's or the first import's
// value stays.
const FILL_FIELDS = [
  "bookId",
  "title",
  "author",
  "createdAt",
  "hash",
  "fileId",
  "url",
  "format",
  "sourceFileType",
  "remoteCoverImageUrl",
  "status",
  "needTransform",
] as const;
// These follow the caller whenever it gives them.
const FOLLOW_FIELDS = [
  "downloadedAt",
  "txtChapterMap",
  "lastReadBookId",
  "lastReadBookHash",
  "sourceBookId",
  "epubBookId",
  "cloudSyncFailed",
] as const;

// What a book config keeps in its record; positions and notes have records of their own.
const CONFIG_SKIPPED_FIELDS = [
  "booknotes",
  "fraction",
  "location",
  "progress",
  "progressUpdatedAt",
  "syncTime",
  "lastSyncedAtNotes",
] as const;

export const METADATA_PATH = "/api/bookshelves/books/metadata";
export const PROGRESS_PATH = "/api/reading/v2/records";
export const DELETE_PATH = "/api/bookshelves/books";

export interface LibraryEntry extends BookRecord {
  localId: string;
  noteCount: number;
  highlightCount: number;
  fraction?: number;
  lastReadAt?: number;
  curLocation?: string | null;
}

export interface LibrarySummary {
  initialized: boolean;
  profileId: string;
  accountId: string | null;
  generation: 0;
  revision: number;
  books: LibraryEntry[];
  positions: Record<string, JsonObject>;
  cleanup: JsonObject;
  pendingCount: number;
  lastSyncedAt: unknown;
  error: { code: string; message: string; retryable: boolean } | JsonObject | null;
}

const sameJson = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
const lacks = (value: unknown) => value === undefined || value === null || value === "";

/** The record id of a book: its own, a derived copy's by source and hash, else by service id or hash. */
export function localBookId(book: Pick<BookRecord, "hash" | "bookId" | "sourceBookId"> & JsonObject): string {
  if (typeof book.localId === "string" && book.localId !== "") return book.localId;
  if (book.sourceBookId) return `derived:${book.sourceBookId}:${book.hash}`;
  return `book:${book.bookId ?? book.hash}`;
}

/** A text book: imported as text, kept as converted EPUB. */
export function isTextBook(book: Pick<BookRecord, "sourceFileType" | "format">): boolean {
  return book.sourceFileType === "txt" && String(book.format).toUpperCase() !== "TXT";
}

export const bookTypeOf = (book: Pick<BookRecord, "sourceFileType" | "format">) =>
  isTextBook(book) ? "txt" : String(book.format).toLowerCase();

/** The book without the fields only the pages compute. */
export function storedBook(book: JsonObject): JsonObject {
  const copy = { ...book };
  for (const field of DISPLAY_ONLY_FIELDS) delete copy[field];
  return copy;
}

function metadataRequest(book: JsonObject): TaskRequest {
  return {
    method: "POST",
    path: METADATA_PATH,
    body: [
      {
        bookId: book.bookId,
        sourceFileMd5: book.hash,
        title: book.title,
        author: book.author,
        groupId: book.groupId,
        orderTime: book.createdAt,
        pinned: book.pinned,
        pinTime: book.pinTime,
      },
    ],
  };
}

const liveRecords = async (name: string, store: "books" | "marks" | "groups" | "positions") =>
  (await getAllRecords<EntityRecord>(name, store)).filter((record) => !record.deleted);

/** The library list: live books that are not samples, as the pages show them. */
export async function projectLibrary(name: string): Promise<LibraryEntry[]> {
  const [books, marks, groups, positions] = await Promise.all([
    liveRecords(name, "books"),
    liveRecords(name, "marks"),
    liveRecords(name, "groups"),
    getAllRecords<EntityRecord>(name, "positions"),
  ]);
  const localGroup = new Map<string, unknown>();
  for (const group of groups)
    if (group.remoteId !== undefined) localGroup.set(group.remoteId, group.value.groupId);
  const livePositions = positions.filter((record) => !record.deleted);
  const positionById = new Map(positions.map((record) => [record.id, record]));
  const out: LibraryEntry[] = [];
  for (const record of books) {
    const book = record.value as BookRecord;
    if (isSampleBook(book)) continue;
    const entry = { ...book, localId: record.id } as LibraryEntry;
    if (typeof book.author === "string") entry.author = normalizeAuthor(book.author);
    const group = book.groupId === undefined || book.groupId === null ? undefined : String(book.groupId);
    if (group !== undefined && localGroup.has(group)) entry.groupId = localGroup.get(group) as string;
    const ids = new Set([book.sourceBookId, book.bookId].filter(Boolean));
    let notes = 0;
    let highlights = 0;
    for (const mark of marks) {
      if (mark.value.type !== "annotation" || !ids.has(mark.value.bookId as string)) continue;
      if (typeof mark.value.note === "string" && mark.value.note.trim() !== "") notes += 1;
      else highlights += 1;
    }
    entry.noteCount = notes;
    entry.highlightCount = highlights;
    const position = choosePosition(livePositions.filter((p) => p.value.bookId === book.bookId));
    if (position) {
      entry.fraction = Number(position.value.fraction);
      entry.lastReadAt = Number(position.value.lastReadAt) || 0;
      const current = positionById.get(`${book.bookId}:${book.hash}`);
      entry.curLocation = (current?.value.location as string | null | undefined) ?? null;
    }
    out.push(entry);
  }
  return out;
}

/** A position not yet sent wins over the service's; among equals the newest reading. */
export function choosePosition(candidates: readonly EntityRecord[]): EntityRecord | undefined {
  const dirty = (record: EntityRecord) => (Object.keys(record.dirty).length > 0 ? 1 : 0);
  return [...candidates].sort(
    (a, b) => dirty(b) - dirty(a) || (Number(b.value.lastReadAt) || 0) - (Number(a.value.lastReadAt) || 0),
  )[0];
}

/**
 * Saves books as the import or the shelf gives them: a known book takes only what it lacks (and
 * what always follows the caller); a new own book is queued for the service's shelf.
 */
export async function upsertLibraryBooks(name: string, books: readonly JsonObject[]): Promise<BookRecord[]> {
  const saved: BookRecord[] = [];
  const changes: Change[] = [];
  for (const given of books) {
    const book = { ...given } as BookRecord;
    if (lacks(book.bookId)) book.bookId = crypto.randomUUID();
    const id = localBookId(book);
    saved.push(book);
    const existing = await getRecord<EntityRecord>(name, "books", id);
    if (existing) {
      const patch: JsonObject = {};
      for (const field of FILL_FIELDS)
        if (book[field] !== undefined && lacks(existing.value[field])) patch[field] = book[field];
      for (const field of FOLLOW_FIELDS) if (book[field] !== undefined) patch[field] = book[field];
      for (const field of Object.keys(patch))
        if (sameJson(patch[field], existing.value[field])) delete patch[field];
      if (Object.keys(patch).length > 0) changes.push({ store: "books", id, patch });
      continue;
    }
    const value = storedBook(book);
    if (!book.sourceBookId && !isSampleBook(book))
      changes.push({
        store: "books",
        id,
        patch: value,
        operation: "book.metadata",
        request: metadataRequest(value),
        ambiguous: true,
      });
    else changes.push({ store: "books", id, patch: value });
  }
  if (changes.length > 0) await applyChanges(name, changes);
  return saved;
}

/**
 * The newest deleted own book with this hash that the profile database still keeps, if any, with
 * its record id as `localId`.
 */
export async function findDeletedBook(name: string, hash: string): Promise<BookRecord | null> {
  const deleted = (await getAllRecords<EntityRecord>(name, "books"))
    .filter((record) => record.deleted && record.value.hash === hash && !record.value.sourceBookId)
    .map((record) => ({ ...(record.value as BookRecord), localId: record.id }))
    .filter((book) => !isSampleBook(book))
    .sort((a, b) => (Number(b.deletedAt) || 0) - (Number(a.deletedAt) || 0));
  return deleted[0] ?? null;
}

/**
 * Brings a deleted book back under its own record: live again, with the values given, and back on
 * the service's shelf (its deletion there is undone by a new shelf record; one not sent yet is
 * dropped with the restore). Its config forgets when it last synced, so the reader's state is
 * sent afresh.
 */
export async function restoreLibraryBook(name: string, book: BookRecord): Promise<void> {
  const id = localBookId(book);
  const value = { ...storedBook(book), deletedAt: null };
  const change: Change =
    !book.sourceBookId && !isSampleBook(book)
      ? {
          store: "books",
          id,
          patch: value,
          deleted: false,
          operation: "book.metadata",
          request: metadataRequest(value),
          ambiguous: true,
        }
      : { store: "books", id, patch: value, deleted: false };
  const changes: Change[] = [change];
  const config = await getRecord<EntityRecord>(name, "settings", configId(book));
  if (config && config.value.syncTime !== undefined)
    changes.push({ store: "settings", id: config.id, patch: { syncTime: undefined } });
  await applyChanges(name, changes);
}

async function findBookRecord(name: string, test: (book: BookRecord) => boolean) {
  return (await liveRecords(name, "books")).find((record) => test(record.value as BookRecord));
}

/** Records the cover URL the service gave; the service already has it, so nothing is queued. */
export async function setBookRemoteCover(name: string, book: BookRecord): Promise<void> {
  const id = localBookId(book);
  if (!(await getRecord<EntityRecord>(name, "books", id))) throw new Error(LIBRARY_MESSAGES.bookNotFound);
  await applyChanges(name, [
    {
      store: "books",
      id,
      patch: { remoteCoverImageUrl: book.remoteCoverImageUrl ?? null, updatedAt: Date.now() },
    },
  ]);
}

/** Saves where the reader is and queues it for the service; the same position twice writes nothing. */
export async function saveReadingProgress(
  name: string,
  bookId: string,
  bookKey: string,
  fraction: number,
  location: string | null,
): Promise<void> {
  if (!bookId || !bookKey || typeof fraction !== "number" || !Number.isFinite(fraction))
    throw new Error(LIBRARY_MESSAGES.invalidProgress);
  if (fraction < 0 || fraction > 1) throw new Error(LIBRARY_MESSAGES.invalidProgress);
  const matched = await findBookRecord(name, (book) =>
    book.sourceBookId ? book.hash === bookKey : book.bookId === bookKey || book.hash === bookKey,
  );
  const fileKey = (matched?.value.hash as string | undefined) ?? bookKey;
  const id = `${bookId}:${fileKey}`;
  const stored = await getRecord<EntityRecord>(name, "positions", id);
  if (
    stored &&
    !stored.deleted &&
    stored.value.fraction === fraction &&
    (stored.value.location ?? null) === (location ?? null)
  )
    return;
  const offset = Number((await getRecord<CheckpointRecord>(name, "checkpoints", "clockOffset"))?.value) || 0;
  const lastReadAt = Date.now() + offset;
  const owner = matched ?? (await findBookRecord(name, (book) => book.bookId === bookId));
  const sample = owner ? isSampleBook(owner.value) : false;
  const patch = { bookId, bookKey, fileKey, fraction, location, lastReadAt };
  await applyChanges(name, [
    sample
      ? { store: "positions", id, patch }
      : {
          store: "positions",
          id,
          patch,
          operation: "progress",
          payload: { bookId, clockOffset: offset },
          request: {
            method: "PUT",
            path: PROGRESS_PATH,
            body: { bookId, progress: String(fraction), lastReadAt },
          },
        },
  ]);
}

/** One change per book record whose `bookId` is listed; a deletion gets its own one-book request. */
export async function applyBookOperation(
  name: string,
  bookIds: readonly string[],
  patch: JsonObject,
  request: TaskRequest | ((bookId: string) => TaskRequest) | null,
  operation: string,
): Promise<number> {
  const wanted = new Set(bookIds);
  const records = (await getAllRecords<EntityRecord>(name, "books")).filter((record) =>
    wanted.has(record.value.bookId as string),
  );
  const deleting = operation === "book.delete";
  const changes: Change[] = records.map((record) => {
    const bookId = record.value.bookId as string;
    const own = typeof request === "function" ? request(bookId) : request;
    return {
      store: "books",
      id: record.id,
      patch,
      operation,
      ...(deleting
        ? { request: { method: "DELETE", path: DELETE_PATH, body: [bookId] } }
        : own
          ? { request: own }
          : {}),
      ...(deleting ? { deleted: true, ambiguous: true } : {}),
    };
  });
  if (changes.length > 0) await applyChanges(name, changes);
  return changes.length;
}

/** The book leaves this device only; the next shelf pull brings it back as a cloud book. */
export async function removeLocalBooks(name: string, hashes: readonly string[]): Promise<void> {
  const wanted = new Set(hashes);
  const now = Date.now();
  const changes: Change[] = (await getAllRecords<EntityRecord>(name, "books"))
    .filter((record) => wanted.has(record.value.hash as string))
    .map((record) => ({ store: "books", id: record.id, patch: { deletedAt: now }, deleted: true }));
  if (changes.length > 0) await applyChanges(name, changes);
}

const configId = (book: BookRecord) => `config:${localBookId(book)}`;

/**
 * Saves a book's reader configuration. A guest's (and a sample book's) notes live only here, so
 * they are written into the marks too.
 */
export async function saveBookConfigRecord(
  name: string,
  book: BookRecord,
  config: JsonObject,
): Promise<void> {
  const kept = { ...config };
  for (const field of CONFIG_SKIPPED_FIELDS) delete kept[field];
  const changes: Change[] = [{ store: "settings", id: configId(book), patch: kept }];
  const existing = await getRecord<EntityRecord>(name, "settings", configId(book));
  if (existing) changes[0]!.patch = replaceWith(existing.value, kept);
  if (name === GUEST_DATABASE || isSampleBook(book)) {
    const notes = Array.isArray(config.booknotes) ? (config.booknotes as JsonObject[]) : [];
    const listed = new Set<string>();
    const bookId = book.sourceBookId ?? book.bookId;
    for (const note of notes) {
      if (note.id === undefined || note.id === null) continue;
      const id = `mark:${String(note.id as string)}`;
      listed.add(id);
      changes.push({
        store: "marks",
        id,
        patch: { ...note, bookId, bookKey: book.hash, bookType: bookTypeOf(book) },
        deleted: note.deletedAt !== undefined && note.deletedAt !== null,
      });
    }
    for (const mark of await liveRecords(name, "marks"))
      if (mark.value.bookKey === book.hash && !listed.has(mark.id))
        changes.push({ store: "marks", id: mark.id, patch: {}, deleted: true });
  }
  await applyChanges(name, changes);
}

// A patch that leaves exactly `next` (members missing from it become undefined and vanish in JSON).
function replaceWith(old: JsonObject, next: JsonObject): JsonObject {
  const patch: JsonObject = { ...next };
  for (const field of Object.keys(old)) if (!(field in next)) patch[field] = undefined;
  return patch;
}

/** The stored config with the book's live notes and its newest position. */
export async function loadBookConfigRecord(name: string, book: BookRecord): Promise<JsonObject> {
  const [stored, marks, positions] = await Promise.all([
    getRecord<EntityRecord>(name, "settings", configId(book)),
    liveRecords(name, "marks"),
    liveRecords(name, "positions"),
  ]);
  const config: JsonObject = { ...(stored && !stored.deleted ? stored.value : {}) };
  const bookId = book.sourceBookId ?? book.bookId;
  const type = bookTypeOf(book);
  config.booknotes = marks
    .filter(
      (mark) =>
        mark.value.bookId === bookId && (mark.value.bookType === undefined || mark.value.bookType === type),
    )
    .map((mark) => mark.value);
  const newest = positions
    .filter((p) => (p.value.fileKey ?? p.value.bookKey) === book.hash)
    .sort((a, b) => (Number(b.value.lastReadAt) || 0) - (Number(a.value.lastReadAt) || 0))[0];
  if (newest) {
    config.fraction = newest.value.fraction;
    config.location = newest.value.location;
    config.progressUpdatedAt = newest.value.lastReadAt;
  }
  return config;
}

let revision = 0;

/** The library and the queue's state, for the sync status of the pages. */
export async function librarySummary(name: string): Promise<LibrarySummary> {
  const [books, positions, tasks, lastSynced, syncError] = await Promise.all([
    projectLibrary(name),
    liveRecords(name, "positions"),
    getAllRecords<TaskRecord>(name, "tasks"),
    getRecord<CheckpointRecord>(name, "checkpoints", "lastSyncedAt"),
    getRecord<CheckpointRecord>(name, "checkpoints", "syncError"),
  ]);
  const guest = name === GUEST_DATABASE;
  const positionMap: Record<string, JsonObject> = {};
  for (const position of positions)
    positionMap[(position.value.bookKey as string | undefined) ?? position.id] = position.value;
  const failing = tasks.find((task) => task.error);
  revision += 1;
  return {
    initialized: guest || lastSynced !== undefined,
    profileId: name,
    accountId: guest ? null : name,
    generation: 0,
    revision,
    books,
    positions: positionMap,
    cleanup: {},
    pendingCount: tasks.length,
    lastSyncedAt: lastSynced?.value ?? null,
    error: failing
      ? { code: "SYNC_TASK", message: failing.error!, retryable: failing.status !== "confirmation" }
      : ((syncError?.value as JsonObject | null | undefined) ?? null),
  };
}

export type LibraryCommand =
  | { kind: "initialize"; books: JsonObject[] }
  | { kind: "remove"; hashes: string[] }
  | { kind: "progress"; bookId: string; bookKey: string; fraction: number; location: string | null }
  | { kind: "protect"; hashes: string[]; converting: string[] }
  | { kind: "refresh" }
  | { kind: "retry" };

/** Fails unless `account` (null: the guest) is still the page's profile. */
export function assertCurrentAccount(account: string | null): string {
  const name = account ?? GUEST_DATABASE;
  if (currentDatabaseName() !== name) throw identityChangedError(LIBRARY_MESSAGES.accountChanged);
  return name;
}

/** The reader's and library's one entry for library work; answers the summary afterwards. */
export async function runLibraryCommand(
  account: string | null,
  command: LibraryCommand,
): Promise<LibrarySummary> {
  const name = assertCurrentAccount(account);
  switch (command.kind) {
    case "initialize":
      await upsertLibraryBooks(name, command.books);
      break;
    case "remove":
      await removeLocalBooks(name, command.hashes);
      break;
    case "progress":
      await saveReadingProgress(name, command.bookId, command.bookKey, command.fraction, command.location);
      break;
    case "protect":
      await runTransaction(name, "checkpoints", "readwrite", (tx) =>
        tx.objectStore("checkpoints").put({
          id: "protection",
          value: { hashes: command.hashes, converting: command.converting },
        }),
      );
      break;
    case "refresh":
      syncEngine.refresh();
      break;
    case "retry":
      await retryAllTasks(name);
      syncEngine.refresh();
      break;
  }
  return librarySummary(name);
}
