// The local service facade: the pages call bookshelf, group, note, bookmark, progress and
// configuration operations as if they called the account service, and get the service's answer
// form at once from the profile database; every change is queued for the sync engine (local
// first), so being offline never reaches the pages.
import { applyChanges } from "./applyChanges";
import { currentDatabaseName, getAllRecords, getRecord, listLiveValues } from "./database";
import {
  LIBRARY_MESSAGES,
  applyBookOperation,
  projectLibrary,
  saveReadingProgress,
  upsertLibraryBooks,
} from "./library";
import { bookmarkFromWire } from "./sync/shelfRules";
import { SETTING_PUSH_PATH, SYNCED_SETTING_KEY } from "./sync/operations";
import type { Change, CheckpointRecord, EntityRecord, JsonObject } from "./types";

export interface FacadeAnswer<T = unknown> {
  code: 0;
  data: T;
}

const answer = <T>(data?: T): FacadeAnswer<T | JsonObject> => ({ code: 0, data: data ?? {} });

const listOf = <T>(items: T | readonly T[]): T[] => (Array.isArray(items) ? [...items] : [items as T]);

export const CUSTOM_COVER_DIR = "sync/covers/";

const PATHS = {
  rename: "/api/bookshelves/books/rename",
  pin: "/api/bookshelves/books/pin/update",
  moveBooks: "/api/bookshelves/book-group/move-books",
  coverSelect: "/api/bookshelves/books/cover/select",
  group: "/api/bookshelves/book-group",
  groupPin: "/api/bookshelves/book-group/pin/update",
  notes: "/api/reading/notes",
  combine: "/api/reading/notes/combine",
  bookmark: "/api/book/sync/v1/operation/save",
  customizations: "/api/bookshelves/books/customizations",
} as const;

const noteId = (id: unknown) => String(id as string | number);
const notePath = (id: string) => `${PATHS.notes}/${encodeURIComponent(id)}`;

interface NoteInput extends JsonObject {
  bookId?: string;
  cfi?: string;
  text?: string;
  note?: string;
  chapter?: unknown;
  style?: string;
  oldNotes?: unknown[];
}

function noteCreation(note: NoteInput, path: string, stamped: boolean): { id: string; change: Change } {
  const id = `local:${crypto.randomUUID()}`;
  const now = Date.now();
  const { oldNotes, ...fields } = note;
  const style = note.style ?? "underline";
  const hasNote = typeof note.note === "string" && note.note !== "";
  const body: JsonObject = {
    bookId: note.bookId,
    position: note.cfi,
    originalText: note.text,
    chapter: note.chapter,
    note: note.note,
    type: note.type ?? (hasNote ? 2 : 1),
    style,
  };
  if (oldNotes !== undefined) body.oldNotes = oldNotes;
  return {
    id,
    change: {
      store: "marks",
      id: `mark:${id}`,
      patch: {
        ...fields,
        id,
        cfi: note.cfi,
        text: note.text,
        type: "annotation",
        style,
        ...(stamped ? { createdAt: now, updatedAt: now } : {}),
      },
      operation: "mark.create",
      request: { method: "POST", path, body },
      ambiguous: true,
    },
  };
}

/** The facade's operations, on the page's current profile database at the time of each call. */
export const localFacade = {
  // Books.
  async renameShelfBook(bookId: string, name: string) {
    await applyBookOperation(
      currentDatabaseName(),
      [bookId],
      { title: name },
      { method: "POST", path: PATHS.rename, body: { bookId, name } },
      "book.rename",
    );
    return answer();
  },

  async deleteShelfBooks(ids: readonly string[]) {
    await applyBookOperation(currentDatabaseName(), ids, { deletedAt: Date.now() }, null, "book.delete");
    return answer();
  },

  deleteShelfBook(id: string) {
    return localFacade.deleteShelfBooks([id]);
  },

  async pinShelfBooks(items: JsonObject | readonly JsonObject[]) {
    const name = currentDatabaseName();
    for (const item of listOf(items)) {
      const { bookId, pinned, pinTime } = item as { bookId: string; pinned: unknown; pinTime: unknown };
      await applyBookOperation(
        name,
        [bookId],
        { pinned, pinTime },
        { method: "POST", path: PATHS.pin, body: [{ bookId, pinned, pinTime }] },
        "book.pin",
      );
    }
    return answer();
  },

  /**
   * Each moved book's task names only that book: a late retry of one book's move must not move
   * the others back over a newer group the user gave them.
   */
  async moveBooksToGroup({ bookIds, groupId = "" }: { bookIds: readonly string[]; groupId?: string }) {
    await applyBookOperation(
      currentDatabaseName(),
      bookIds,
      { groupId },
      (bookId) => ({ method: "POST", path: PATHS.moveBooks, body: { bookIds: [bookId], groupId } }),
      "book.group",
    );
    return answer();
  },

  async selectBookCover(bookId: string, coverSource: string, candidateId?: string) {
    const body: JsonObject = { bookId, coverSource };
    if (candidateId !== undefined) body.candidateId = candidateId;
    await applyBookOperation(
      currentDatabaseName(),
      [bookId],
      { coverSource },
      { method: "POST", path: PATHS.coverSelect, body },
      "book.cover",
    );
    return answer();
  },

  async uploadCustomCover(bookId: string, image: File | Blob) {
    const name = currentDatabaseName();
    const record = (await getAllRecords<EntityRecord>(name, "books")).find(
      (book) => !book.deleted && book.value.bookId === bookId,
    );
    if (!record) throw new Error(LIBRARY_MESSAGES.bookNotFound);
    const filePath = `${CUSTOM_COVER_DIR}${crypto.randomUUID()}`;
    const fileName = image instanceof File ? image.name : "cover";
    await applyChanges(name, [
      {
        store: "books",
        id: record.id,
        patch: { coverSource: "CUSTOM" },
        operation: "file.cover",
        payload: { bookId, filePath, fileName },
        ambiguous: true,
        file: { path: filePath, content: image },
      },
    ]);
    return answer();
  },

  async addBooksMetadata(books: readonly JsonObject[]) {
    const saved = await upsertLibraryBooks(
      currentDatabaseName(),
      books.map((book) => ({ ...book, hash: book.sourceFileMd5 ?? book.hash })),
    );
    return answer(saved);
  },

  async listShelfBooks() {
    return answer(await projectLibrary(currentDatabaseName()));
  },

  // Groups.
  async listGroups() {
    return answer(await listLiveValues(currentDatabaseName(), "groups"));
  },

  async createShelfGroup({ name = "" }: { name?: string } = {}) {
    const groupId = `local:${crypto.randomUUID()}`;
    const value = { groupId, name, title: name, createAt: Date.now() };
    await applyChanges(currentDatabaseName(), [
      {
        store: "groups",
        id: `group:${groupId}`,
        patch: value,
        operation: "group.create",
        request: { method: "POST", path: PATHS.group, body: { name } },
        ambiguous: true,
      },
    ]);
    return answer(value);
  },

  async renameShelfGroup({ groupId, name }: { groupId: string; name: string }) {
    await applyChanges(currentDatabaseName(), [
      {
        store: "groups",
        id: `group:${groupId}`,
        patch: { groupId, name, title: name },
        operation: "group.rename",
        request: { method: "PUT", path: PATHS.group, body: { groupId, name } },
      },
    ]);
    return answer({ groupId, name });
  },

  async deleteShelfGroups({ groupIds }: { groupIds: readonly string[] }) {
    const now = Date.now();
    await applyChanges(
      currentDatabaseName(),
      groupIds.map((groupId) => ({
        store: "groups",
        id: `group:${groupId}`,
        patch: { deletedAt: now },
        deleted: true,
        operation: "group.delete",
        request: { method: "DELETE", path: PATHS.group, body: { groupIds: [groupId] } },
      })),
    );
    return answer();
  },

  async pinShelfGroups(items: JsonObject | readonly JsonObject[]) {
    await applyChanges(
      currentDatabaseName(),
      listOf(items).map((item) => ({
        store: "groups",
        id: `group:${String(item.groupId as string)}`,
        patch: item,
        operation: "group.pin",
        request: { method: "POST", path: PATHS.groupPin, body: [item] },
      })),
    );
    return answer();
  },

  // Notes.
  async createNote(note: NoteInput) {
    const { id, change } = noteCreation(note, PATHS.notes, true);
    await applyChanges(currentDatabaseName(), [change]);
    return answer({ noteId: id });
  },

  async combineNotes(note: NoteInput) {
    const { id, change } = noteCreation(note, PATHS.combine, false);
    const now = Date.now();
    const olds: Change[] = (note.oldNotes ?? []).map((old) => ({
      store: "marks",
      id: `mark:${noteId(typeof old === "object" && old !== null ? (old as JsonObject).id : old)}`,
      patch: { deletedAt: now },
      deleted: true,
    }));
    await applyChanges(currentDatabaseName(), [change, ...olds]);
    return answer({ noteId: id });
  },

  async editNote(note: NoteInput) {
    const id = noteId(note.id);
    await applyChanges(currentDatabaseName(), [
      {
        store: "marks",
        id: `mark:${id}`,
        patch: { ...note, updatedAt: Date.now() },
        operation: "mark.edit",
        request: {
          method: "PUT",
          path: notePath(id),
          body: { position: note.cfi, originalText: note.text, note: note.note },
        },
      },
    ]);
    return answer();
  },

  async deleteNote(id: string) {
    await applyChanges(currentDatabaseName(), [
      {
        store: "marks",
        id: `mark:${noteId(id)}`,
        patch: { deletedAt: Date.now() },
        deleted: true,
        operation: "mark.delete",
        request: { method: "DELETE", path: notePath(noteId(id)) },
      },
    ]);
    return answer();
  },

  async listNotes(bookId: string) {
    const marks = await listLiveValues(currentDatabaseName(), "marks");
    return answer(
      marks
        .filter((mark) => mark.bookId === bookId && mark.type === "annotation")
        .map((mark) => ({
          ...mark,
          position: mark.cfi,
          originalText: mark.text,
          type: typeof mark.note === "string" && mark.note !== "" ? 2 : 1,
          status: 1,
        })),
    );
  },

  async listNotebooks() {
    const name = currentDatabaseName();
    const stored = await getRecord<CheckpointRecord>(name, "checkpoints", "notebooks");
    const list = Array.isArray(stored?.value) ? (stored.value as JsonObject[]) : [];
    const byBook = new Map(list.map((entry) => [String(entry.bookId as string), { ...entry }]));
    for (const book of await projectLibrary(name)) {
      if (book.sourceBookId || !book.bookId || book.noteCount + book.highlightCount === 0) continue;
      byBook.set(book.bookId, {
        ...byBook.get(book.bookId),
        bookId: book.bookId,
        title: book.title,
        author: book.author,
        noteCount: book.noteCount,
        underlineCount: book.highlightCount,
      });
    }
    return answer(
      [...byBook.values()].filter((entry) => Number(entry.noteCount) > 0 || Number(entry.underlineCount) > 0),
    );
  },

  // Bookmarks (records in the service's wire form).
  async saveBookmarks(records: readonly JsonObject[]) {
    const changes: Change[] = [];
    for (const record of records) {
      const mark = bookmarkFromWire(record);
      if (!mark || mark.id === undefined || mark.id === null) continue;
      const id = noteId(mark.id);
      changes.push({
        store: "marks",
        id: `mark:${id}`,
        patch: { ...mark, id, bookId: record.bookId, type: "bookmark" },
        deleted: record.operation === "DELETE",
        operation: "bookmark",
        request: { method: "POST", path: PATHS.bookmark, body: [record] },
        ambiguous: true,
      });
    }
    if (changes.length > 0) await applyChanges(currentDatabaseName(), changes);
    return answer();
  },

  // Progress.
  async saveProgress({ bookId, progress, cfi }: { bookId: string; progress: unknown; cfi?: string | null }) {
    await saveReadingProgress(
      currentDatabaseName(),
      bookId,
      `remote:${bookId}`,
      Number(progress),
      cfi ?? null,
    );
    return answer();
  },

  // User configuration.
  async getUserConfig(key?: string) {
    const values = await listLiveValues(currentDatabaseName(), "settings");
    return answer(
      values.filter((value) => value.key !== undefined && (key === undefined || value.key === key)),
    );
  },

  async saveUserConfig(items: readonly JsonObject[]) {
    await applyChanges(
      currentDatabaseName(),
      items.map((item) => {
        const key = String(item.key as string);
        return key === SYNCED_SETTING_KEY
          ? {
              store: "settings",
              id: key,
              patch: item,
              operation: "setting",
              request: { method: "POST", path: SETTING_PUSH_PATH, body: [item] },
            }
          : { store: "settings", id: key, patch: item };
      }),
    );
    return answer(items);
  },

  // Customizations.
  async saveCustomizations(bookId: string, items: readonly JsonObject[]) {
    await applyChanges(
      currentDatabaseName(),
      items.map((item) => ({
        store: "settings",
        id: `custom:${bookId}:${String(item.key as string)}`,
        patch: item,
        operation: "customization",
        request: { method: "POST", path: PATHS.customizations, body: { bookId, params: [item] } },
      })),
    );
    return answer();
  },

  async getCustomizations(bookId: string) {
    const prefix = `custom:${bookId}:`;
    const records = await getAllRecords<EntityRecord>(currentDatabaseName(), "settings");
    return answer(
      records.filter((record) => !record.deleted && record.id.startsWith(prefix)).map((r) => r.value),
    );
  },
};

export type LocalFacade = typeof localFacade;
