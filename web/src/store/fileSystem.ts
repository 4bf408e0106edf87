// The app service's file system: files are records of the profile database's `files` store, keyed
// by their path. A file system bound to the current profile (not given its name) refuses to work
// once the signed-in account changed, so an older service can never write into a newer profile.
import {
  currentDatabaseName,
  notifyChanges,
  openProfileDatabase,
  runTransaction,
  closeProfileDatabase,
} from "./database";
import { type FileContent, type FileRecord, type JsonObject } from "./types";
import { LOCAL_BOOKS_DIR } from "./settingsDefaults";

export const IDENTITY_CHANGED_ERROR = "AppServiceIdentityChangedError";

export type BaseDir = "Books" | "Settings" | "None" | (string & {});

export const FILE_MESSAGES = {
  notFound: "File not found",
  unsupported: "Unsupported content type in IndexedDB",
  chatNotFound: "Chat records not found: ",
  deleteDone: "Delete db done",
  deleteFailed: "Delete db failed",
  deleteBlocked: "Delete db block",
} as const;

export function identityChangedError(message: string): Error {
  const error = new Error(message);
  error.name = IDENTITY_CHANGED_ERROR;
  return error;
}

export function isIdentityChanged(error: unknown): boolean {
  return (error as { name?: unknown } | null)?.name === IDENTITY_CHANGED_ERROR;
}

export function resolveFilePath(name: string, base: BaseDir): string {
  if (base === "Books") return `${LOCAL_BOOKS_DIR}/${name}`;
  if (base === "None") return name;
  return `${base}/${name}`;
}

// The characters no file system takes in a name, and the control characters.
// eslint-disable-next-line no-control-regex
const UNSAFE_CHARACTERS = /[<>:"/\\|?*\u0000-\u001f]/g;
const RESERVED_NAME = /^(con|prn|aux|nul|com[1-9]|lpt[1-9])$/i;
export const MAX_NAME_BYTES = 250;

/**
 * A title made safe as one path segment. The length cut works on whole code points, so it never
 * splits a UTF-8 sequence or a surrogate pair.
 */
export function fileSafeTitle(title: string): string {
  let name = title.replace(UNSAFE_CHARACTERS, "_");
  if (RESERVED_NAME.test(name)) name += "_";
  const encoder = new TextEncoder();
  if (encoder.encode(name).length > MAX_NAME_BYTES) {
    let bytes = 0;
    let kept = "";
    for (const point of name) {
      bytes += encoder.encode(point).length;
      if (bytes > MAX_NAME_BYTES) break;
      kept += point;
    }
    name = kept;
  }
  return name.trim();
}

export interface StoredBook {
  hash: string;
  title: string;
  format: string;
  bookId?: string;
  sourceBookId?: string;
}

export const bookDirectory = (book: Pick<StoredBook, "hash">) => book.hash;

export function bookExtension(book: Pick<StoredBook, "format">): string {
  return book.format.toLowerCase();
}

/** The book file's name-based path under "Books". */
export function bookFilePath(book: StoredBook, extension = bookExtension(book)): string {
  const dot = book.title.lastIndexOf(".");
  const title = dot >= 0 ? book.title.slice(0, dot) : book.title;
  return `${book.hash}/${fileSafeTitle(title)}.${extension}`;
}

export const bookCoverPath = (book: Pick<StoredBook, "hash">) => `${book.hash}/cover.png`;

/** The former per-book config file; only ever deleted. */
export const bookConfigPath = (book: StoredBook) =>
  `${book.sourceBookId ? book.hash : (book.bookId ?? book.hash)}/config.json`;

export interface DirEntry {
  path: string;
  isDir: false;
}

export interface ChatMessage extends JsonObject {
  role: string;
  sessionId: string;
  sequenceId: string | number;
}

export interface TranslationBook {
  bookId: string;
  format: string;
  title: string;
  createTime: number;
}

export interface TranslationSegment {
  segmentId: string;
  originalText?: string;
  createTime: number;
  updateTime: number;
  translation: Record<string, string>;
}

/** One paragraph's translation to store: under its CFI, with its segment id and source preview. */
export interface BookTranslationEntry {
  segmentKey: string;
  segmentId: string;
  text: string;
  originalText?: string;
}

export interface BookTranslationRecord {
  hash: string;
  books: TranslationBook[];
  translations: Record<string, TranslationSegment>;
  createTime: number;
  updateTime: number;
}

// By tag rather than instanceof: a buffer read back from IndexedDB may come from another realm.
const isArrayBuffer = (value: unknown): value is ArrayBuffer =>
  Object.prototype.toString.call(value) === "[object ArrayBuffer]";

function toBlob(content: FileContent): Blob {
  return content instanceof Blob ? content : new Blob([content]);
}

export class IndexedDbFileSystem {
  readonly dbId: string;
  readonly explicitDBId: boolean;

  /** Bound to `dbId` when given (always valid), else to the current profile as seen now. */
  constructor(dbId?: string) {
    this.explicitDBId = dbId !== undefined;
    this.dbId = dbId ?? currentDatabaseName();
  }

  /** Fails with "AppServiceIdentityChangedError" once the current profile is another one. */
  assertIdentity(): void {
    if (this.explicitDBId) return;
    const current = currentDatabaseName();
    if (current !== this.dbId) throw identityChangedError(`DB id ${current} is invalid`);
  }

  async openIndexedDB() {
    this.assertIdentity();
    return openProfileDatabase(this.dbId);
  }

  async deleteIndexedDB(name: string): Promise<string> {
    this.assertIdentity();
    await closeProfileDatabase(name);
    return new Promise((resolve, reject) => {
      const request = indexedDB.deleteDatabase(name);
      request.onsuccess = () => resolve(FILE_MESSAGES.deleteDone);
      request.onerror = () => reject(new Error(FILE_MESSAGES.deleteFailed));
      request.onblocked = () => reject(new Error(FILE_MESSAGES.deleteBlocked));
    });
  }

  getURL(text: string): string {
    this.assertIdentity();
    if (/^https?:\/\//i.test(text)) return text;
    return URL.createObjectURL(new Blob([text]));
  }

  async getBlobURL(name: string, base: BaseDir): Promise<string | null> {
    const record = await this.record(resolveFilePath(name, base));
    return record ? URL.createObjectURL(toBlob(record.content)) : null;
  }

  private async record(path: string): Promise<FileRecord | undefined> {
    this.assertIdentity();
    return runTransaction(this.dbId, "files", "readonly", (tx) =>
      tx.objectStore("files").get(path),
    ) as Promise<FileRecord | undefined>;
  }

  private async put(record: FileRecord): Promise<void> {
    this.assertIdentity();
    await runTransaction(this.dbId, "files", "readwrite", (tx) => tx.objectStore("files").put(record));
    notifyChanges(this.dbId);
  }

  async copyFile(sourcePath: string, name: string, base: BaseDir): Promise<void> {
    const source = await this.record(sourcePath);
    if (!source) throw new Error(FILE_MESSAGES.notFound);
    await this.put({ path: resolveFilePath(name, base), content: source.content });
  }

  async readFile(name: string, base: BaseDir, mode: "text"): Promise<FileContent>;
  async readFile(name: string, base: BaseDir, mode: "binary"): Promise<ArrayBuffer>;
  async readFile(name: string, base: BaseDir, mode: "text" | "binary"): Promise<FileContent>;
  async readFile(name: string, base: BaseDir, mode: "text" | "binary"): Promise<FileContent> {
    const path = resolveFilePath(name, base);
    const record = await this.record(path);
    if (!record) throw new Error(`${FILE_MESSAGES.notFound}: ${path}`);
    const { content } = record;
    if (mode === "text") return content;
    if (content instanceof Blob) return content.arrayBuffer();
    if (isArrayBuffer(content)) return content;
    if (typeof content === "string") return new TextEncoder().encode(content).buffer;
    throw new Error(FILE_MESSAGES.unsupported);
  }

  /** The stored file as a Blob (no copy of its bytes), or undefined. */
  async readBlob(name: string, base: BaseDir): Promise<Blob | undefined> {
    const record = await this.record(resolveFilePath(name, base));
    return record ? toBlob(record.content) : undefined;
  }

  async writeFile(name: string, base: BaseDir, content: FileContent): Promise<void> {
    await this.put({ path: resolveFilePath(name, base), content });
  }

  async removeFile(name: string, base: BaseDir): Promise<void> {
    this.assertIdentity();
    await runTransaction(this.dbId, "files", "readwrite", (tx) =>
      tx.objectStore("files").delete(resolveFilePath(name, base)),
    );
    notifyChanges(this.dbId);
  }

  async exists(name: string, base: BaseDir): Promise<boolean> {
    this.assertIdentity();
    const count = await runTransaction(this.dbId, "files", "readonly", (tx) =>
      tx.objectStore("files").count(resolveFilePath(name, base)),
    );
    return count > 0;
  }

  /** The keys under the directory: from "dir/" up to "dir/" followed by U+FFFF. */
  async readDir(name: string, base: BaseDir): Promise<DirEntry[]> {
    this.assertIdentity();
    const dir = resolveFilePath(name, base).replace(/\/+$/, "");
    const keys = await runTransaction(this.dbId, "files", "readonly", (tx) =>
      tx.objectStore("files").getAllKeys(IDBKeyRange.bound(`${dir}/`, `${dir}/\uffff`)),
    );
    return keys.map((key) => ({ path: String(key), isDir: false }));
  }

  async createDir(_name: string, _base: BaseDir): Promise<void> {
    this.assertIdentity();
  }

  async removeDir(_name: string, _base: BaseDir): Promise<void> {
    this.assertIdentity();
  }

  async readChatRecord(bookId: string): Promise<ChatMessage[]> {
    this.assertIdentity();
    const record = (await runTransaction(this.dbId, "chatRecords", "readonly", (tx) =>
      tx.objectStore("chatRecords").get(bookId),
    )) as { content: ChatMessage[] } | undefined;
    if (!record) throw new Error(`${FILE_MESSAGES.chatNotFound}${bookId}`);
    return record.content;
  }

  async createChatRecord(bookId: string, messages: ChatMessage[]): Promise<void> {
    await this.editChat(bookId, (content) => [...(content ?? []), ...messages]);
  }

  async updateChatRecord(bookId: string, message: ChatMessage): Promise<void> {
    await this.editChat(bookId, (content) => {
      if (!content) throw new Error(`${FILE_MESSAGES.chatNotFound}${bookId}`);
      return content.map((m) =>
        m.role === message.role && m.sequenceId === message.sequenceId && m.sessionId === message.sessionId
          ? { ...m, ...message }
          : m,
      );
    });
  }

  async dropChatRecord(bookId: string): Promise<void> {
    this.assertIdentity();
    await runTransaction(this.dbId, "chatRecords", "readwrite", (tx) =>
      tx.objectStore("chatRecords").delete(bookId),
    );
    notifyChanges(this.dbId);
  }

  private async editChat(
    bookId: string,
    edit: (content: ChatMessage[] | undefined) => ChatMessage[],
  ): Promise<void> {
    this.assertIdentity();
    await runTransaction(this.dbId, "chatRecords", "readwrite", async (tx) => {
      const store = tx.objectStore("chatRecords");
      const record = (await store.get(bookId)) as { content: ChatMessage[] } | undefined;
      await store.put({ bookId, content: edit(record?.content) });
    });
    notifyChanges(this.dbId);
  }

  async readBookTranslation(hash: string): Promise<BookTranslationRecord | null> {
    this.assertIdentity();
    const record = await runTransaction(this.dbId, "bookTranslation", "readonly", (tx) =>
      tx.objectStore("bookTranslation").get(hash),
    );
    return (record as BookTranslationRecord | undefined) ?? null;
  }

  async upsertBookTranslation(hash: string, book: TranslationBook): Promise<BookTranslationRecord> {
    return this.editTranslation(hash, (record, now) => {
      const at = record.books.findIndex((b) => b.bookId === book.bookId);
      if (at < 0) record.books.push(book);
      else record.books[at] = { ...record.books[at], ...book, createTime: record.books[at]!.createTime };
      record.updateTime = now;
    });
  }

  async upsertBookTranslationEntry(
    hash: string,
    segmentKey: string,
    segmentId: string,
    text: string,
    language = "en",
    originalText = "",
  ): Promise<BookTranslationRecord> {
    return this.editTranslation(hash, (record, now) => {
      const old = record.translations[segmentKey];
      const known = originalText || old?.originalText;
      record.translations[segmentKey] = {
        segmentId,
        ...(known ? { originalText: known } : {}),
        createTime: old?.createTime ?? now,
        updateTime: now,
        translation: { ...old?.translation, [language]: text },
      };
      record.updateTime = now;
    });
  }

  /** Writes one answer's entries in one edit of the record (one read, one write). */
  async upsertBookTranslationEntries(
    hash: string,
    entries: readonly BookTranslationEntry[],
    language: string,
  ): Promise<BookTranslationRecord> {
    return this.editTranslation(hash, (record, now) => {
      for (const entry of entries) {
        const old = record.translations[entry.segmentKey];
        const known = entry.originalText || old?.originalText;
        record.translations[entry.segmentKey] = {
          segmentId: entry.segmentId,
          ...(known ? { originalText: known } : {}),
          createTime: old?.createTime ?? now,
          updateTime: now,
          translation: { ...old?.translation, [language]: entry.text },
        };
      }
      record.updateTime = now;
    });
  }

  async dropBookTranslation(hash: string): Promise<void> {
    this.assertIdentity();
    await runTransaction(this.dbId, "bookTranslation", "readwrite", (tx) =>
      tx.objectStore("bookTranslation").delete(hash),
    );
    notifyChanges(this.dbId);
  }

  private async editTranslation(
    hash: string,
    edit: (record: BookTranslationRecord, now: number) => void,
  ): Promise<BookTranslationRecord> {
    this.assertIdentity();
    const record = await runTransaction(this.dbId, "bookTranslation", "readwrite", async (tx) => {
      const store = tx.objectStore("bookTranslation");
      const now = Date.now();
      // What the store hands back is already a copy of its own: it is edited in place.
      const stored = (await store.get(hash)) as BookTranslationRecord | undefined;
      const next: BookTranslationRecord = stored ?? {
        hash,
        books: [],
        translations: {},
        createTime: now,
        updateTime: now,
      };
      edit(next, now);
      await store.put(next);
      return next;
    });
    notifyChanges(this.dbId);
    return record;
  }
}
