// The web interface's application service: one per profile database. It loads and saves the
// settings, keeps book files and covers in its file system, opens a book's content for the reader
// and passes the AI features their chat records and the device-wide translation cache.
import {
  getAppService as getServiceOf,
  getGuestAppService as getGuestServiceOf,
  runtimeConfig,
  setAppServiceMaker,
} from "@/services";
import { logger } from "@/log";
import { interfaceLanguage } from "@/services/language";
import { localFacade } from "./facade";
import {
  findDeletedBook,
  isTextBook,
  loadBookConfigRecord,
  projectLibrary,
  restoreLibraryBook,
  saveBookConfigRecord,
  upsertLibraryBooks,
  type LibraryEntry,
} from "./library";
import { listLiveValues } from "./database";
import {
  configureTransferFiles,
  enqueueTransfer,
  fileMissingError,
  waitForTransfer,
  type TransferFiles,
} from "./transfers";
import { downloadFile, isTransferUrl, type DownloadProgress } from "./transferHttp";
import {
  IndexedDbFileSystem,
  bookConfigPath,
  bookCoverPath,
  bookDirectory,
  bookExtension,
  bookFilePath,
  identityChangedError,
  isIdentityChanged,
  resolveFilePath,
  type BaseDir,
  type ChatMessage,
  type BookTranslationEntry,
  type TranslationBook,
} from "./fileSystem";
import { RemoteFile } from "./remoteFile";
import {
  DEFAULT_PDF_VIEW_SETTINGS,
  DEFAULT_READ_SETTINGS,
  DEFAULT_SEARCH_CONFIG,
  DEFAULT_SYSTEM_SETTINGS,
  LOCAL_BOOKS_DIR,
  SETTINGS_VERSION,
  globalViewSettingsOf,
} from "./settingsDefaults";
import { loadSettingsRecords, saveSettingsRecords } from "./settingsRecords";
import { drawnCover } from "./covers/thumbnail";
import { GUEST_DATABASE, type BookRecord, type JsonObject } from "./types";

export const APP_SERVICE_MESSAGES = {
  settingsNotInitialized: "Settings not initialized",
  selectDirectory: "selectDirectory is not supported in browser",
  selectFiles: "selectFiles is not supported in browser",
  bookNotFound: "Book file not found",
  downloadFailed: "Failed to download book file",
  notPdf: "Book file is not a PDF",
  downloadedNotPdf: "Downloaded file is not a PDF",
  deletionFailed: "File deletion failed",
  batchDeletionFailed: "Batch file deletion failed",
  renameFailed: "File rename failed",
  groupFailed: "Failed to set book group",
  conversionUnavailable: "Text book conversion is not available",
  accountChanged: "File account changed",
} as const;

export const APP_SERVICE_LOGS = {
  deleteBook: "[书架] 删除书籍",
  batchItemFailed: "[书架] 批量删除单本本地数据失败",
  downloadStarted: "book.download.started",
  coverFailed: "book.cover.download_failed",
} as const;

/** Turns a downloaded text book into EPUB; the text-conversion feature installs it. */
export type TextBookConverter = (text: Blob, fileName: string) => Promise<Blob>;

let textBookConverter: TextBookConverter | null = null;

export function configureTextBookConverter(converter: TextBookConverter | null): void {
  textBookConverter = converter;
}

const isZip = (head: Uint8Array) => head[0] === 0x50 && head[1] === 0x4b && head[2] === 3 && head[3] === 4;

export const VOICE_PREFERENCES_FILE = "voice-preferences.json";

export interface VoicePreferences {
  favorites: unknown[];
  recent: unknown[];
}

export type Settings = JsonObject & {
  version: number;
  localBooksDir: string;
  globalReadSettings: JsonObject;
  globalViewSettings: JsonObject;
  globalPdfViewSettings: JsonObject;
};

export interface BookContent {
  book: BookRecord;
  file: File;
  config: JsonObject;
}

const jsonClone = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

const COVER_URL = /^(https?:|data:image\/|blob:)/i;

function isMobileAgent(): boolean {
  return /android|iphone|ipad|ipod/i.test(navigator.userAgent);
}

class BaseAppService {
  osPlatform = "linux";
  localBooksDir = LOCAL_BOOKS_DIR;
}

export class WebAppService extends BaseAppService {
  readonly fs: IndexedDbFileSystem;
  readonly translationFs = new IndexedDbFileSystem(GUEST_DATABASE);
  readonly appPlatform = "web";
  readonly isAppDataSandbox = false;
  readonly isMobile = isMobileAgent();
  readonly isAndroidApp = false;
  readonly isIOSApp = false;
  readonly hasTrafficLight = false;
  readonly hasWindowBar = false;
  readonly hasContextMenu = false;
  readonly hasSafeAreaInset = runtimeConfig.hasSafeAreaInset;
  readonly hasHaptics = false;

  /** `guest` binds the service to "AppFileSystem"; otherwise to the current profile, as seen now. */
  constructor(guest: boolean) {
    super();
    this.fs = guest ? new IndexedDbFileSystem(GUEST_DATABASE) : new IndexedDbFileSystem();
  }

  /** The database this service works on (the app-service factory compares it with the profile). */
  get database(): string {
    return this.fs.dbId;
  }

  resolvePath(name: string, base: BaseDir) {
    return { baseDir: 0, fp: resolveFilePath(name, base), base };
  }

  getInitBooksDir(): string {
    return LOCAL_BOOKS_DIR;
  }

  async selectDirectory(): Promise<never> {
    throw new Error(APP_SERVICE_MESSAGES.selectDirectory);
  }

  async selectFiles(): Promise<never> {
    throw new Error(APP_SERVICE_MESSAGES.selectFiles);
  }

  showMessage(text: string, kind = "info"): void {
    window.alert(`${kind.toUpperCase()}: ${text}`);
  }

  deleteUserDB(name: string): Promise<string> {
    return this.fs.deleteIndexedDB(name);
  }

  async loadSettings(): Promise<Settings> {
    this.fs.assertIdentity();
    const stored = await loadSettingsRecords(this.fs.dbId);
    const base: JsonObject = stored ?? {};
    if (!(Number(base.version) >= SETTINGS_VERSION)) {
      base.localBooksDir = LOCAL_BOOKS_DIR;
      base.version = SETTINGS_VERSION;
    }
    const settings = {
      ...jsonClone(DEFAULT_SYSTEM_SETTINGS),
      ...base,
      globalReadSettings: { ...jsonClone(DEFAULT_READ_SETTINGS), ...(base.globalReadSettings as JsonObject) },
      globalViewSettings: globalViewSettingsOf(base.globalViewSettings as JsonObject | undefined, {
        mobile: this.isMobile,
        language: interfaceLanguage(),
      }),
      globalPdfViewSettings: { ...DEFAULT_PDF_VIEW_SETTINGS, ...(base.globalPdfViewSettings as JsonObject) },
    } as Settings;
    // A new profile gets its defaults written once; later loads read them back.
    if (!stored) await saveSettingsRecords(this.fs.dbId, settings);
    this.localBooksDir = settings.localBooksDir;
    return settings;
  }

  async saveSettings(settings: JsonObject): Promise<void> {
    this.fs.assertIdentity();
    await saveSettingsRecords(this.fs.dbId, settings);
  }

  async loadVoicePreferences(): Promise<VoicePreferences> {
    try {
      const text = await this.fs.readFile(VOICE_PREFERENCES_FILE, "Settings", "text");
      const parsed = JSON.parse(typeof text === "string" ? text : "") as Partial<VoicePreferences> | null;
      if (parsed && Array.isArray(parsed.favorites) && Array.isArray(parsed.recent))
        return { favorites: parsed.favorites, recent: parsed.recent };
    } catch (error) {
      if (isIdentityChanged(error)) throw error;
    }
    const fresh: VoicePreferences = { favorites: [], recent: [] };
    await this.saveVoicePreferences(fresh);
    return fresh;
  }

  async saveVoicePreferences(preferences: Partial<VoicePreferences>): Promise<void> {
    const kept: VoicePreferences = {
      favorites: Array.isArray(preferences.favorites) ? preferences.favorites : [],
      recent: Array.isArray(preferences.recent) ? preferences.recent : [],
    };
    await this.fs.writeFile(VOICE_PREFERENCES_FILE, "Settings", JSON.stringify(kept));
  }

  /** The path (under "Books") of the stored book file, or its name-based path when none is stored. */
  async storedBookPath(book: BookRecord): Promise<string> {
    const named = bookFilePath(book);
    if (await this.fs.exists(named, "Books")) return named;
    const suffix = `.${bookExtension(book)}`;
    const booksRoot = resolveFilePath("", "Books");
    const entry = (await this.fs.readDir(bookDirectory(book), "Books")).find((e) =>
      e.path.toLowerCase().endsWith(suffix),
    );
    return entry ? entry.path.slice(booksRoot.length) : named;
  }

  /**
   * The book's content for the reader: the stored file, else the book's remote file. The file is
   * the stored Blob itself (no copy of its bytes) under the name of its path.
   */
  async loadBookContent(book: BookRecord, settings: JsonObject, given?: JsonObject): Promise<BookContent> {
    const config = given ?? (await this.loadBookConfig(book, settings));
    const path = await this.storedBookPath(book);
    const stored = await this.fs.readBlob(path, "Books");
    let file: File;
    if (stored) {
      file = new File([stored], path, { type: stored.type });
    } else if (typeof book.url === "string" && /^https?:\/\//i.test(book.url)) {
      try {
        file = await RemoteFile.open(book.url, { name: path });
      } catch (cause) {
        throw new Error(APP_SERVICE_MESSAGES.downloadFailed, { cause });
      }
    } else {
      throw new Error(APP_SERVICE_MESSAGES.bookNotFound);
    }
    if (book.format.toUpperCase() === "PDF") {
      const head = new Uint8Array(await file.slice(0, 5).arrayBuffer());
      if (String.fromCharCode(...head) !== "%PDF-") throw new Error(APP_SERVICE_MESSAGES.notPdf);
    }
    return { book, file, config };
  }

  /**
   * The book's metadata as its file gives it: an uploaded book not stored here is downloaded
   * first, then the file is opened as an import opens it.
   */
  async fetchBookDetails(book: BookRecord, settings: JsonObject): Promise<JsonObject> {
    if (book.uploadedAt && !book.downloadedAt) await this.downloadBook(book);
    const { file } = await this.loadBookContent(book, settings, {});
    const { BookDocumentLoader } = await import("./import/bookLoader");
    const { book: opened } = await new BookDocumentLoader(file).open();
    return opened.metadata as JsonObject;
  }

  /** Removes the book's files from this device (file, cover, former config, kept text, chats). */
  async deleteBookLocalData(book: BookRecord): Promise<void> {
    const paths = [await this.storedBookPath(book), bookCoverPath(book), bookConfigPath(book)];
    if (isTextBook(book)) paths.push(bookFilePath(book, "txt"));
    for (const path of paths) await this.fs.removeFile(path, "Books");
    for (const key of [book.hash, book.bookId])
      if (key) await this.fs.dropChatRecord(key).catch(() => undefined);
  }

  async deleteLocalBooksInBatch(books: readonly BookRecord[]): Promise<void> {
    for (const book of books) await this.deleteBookLocalData(book);
  }

  generateCoverImageUrl(book: BookRecord): Promise<string | null> {
    return this.fs.getBlobURL(bookCoverPath(book), "Books");
  }

  async generateCoverImageResource(book: BookRecord): Promise<{ url: string; bytes: number }> {
    const stored = await this.fs.readBlob(bookCoverPath(book), "Books");
    if (!stored) return { url: "", bytes: 0 };
    // The shelf's tiles draw it: a large cover is kept at the size drawn, the file as it is.
    const blob = await drawnCover(stored);
    return { url: URL.createObjectURL(blob), bytes: blob.size };
  }

  getCoverImageUrl(book: BookRecord): Promise<string | null> {
    return this.generateCoverImageUrl(book);
  }

  getCoverImageBlobUrl(book: BookRecord): Promise<string | null> {
    return this.generateCoverImageUrl(book);
  }

  /**
   * Gives every converted derived copy (a book whose source lists under another hash) its
   * source's covers; a copy whose source is not in the list keeps its own stored cover.
   */
  async alignConvertedDerivedBookCovers(
    books: readonly BookRecord[],
    changed?: BookRecord,
  ): Promise<BookRecord[]> {
    const owned = books.filter((b) => !b.sourceBookId);
    const sourceOf = (book: BookRecord) =>
      book.sourceBookId
        ? owned.find((b) => b.bookId === book.sourceBookId || b.hash === book.sourceBookId)
        : owned.find(
            (b) =>
              b !== book &&
              b.epubBookId !== undefined &&
              (b.epubBookId === book.bookId || b.epubBookId === book.hash),
          );
    const copies = books.filter((book) => {
      const source = sourceOf(book);
      if (book.sourceBookId) return !source || source.hash !== book.hash;
      return source !== undefined && source.hash !== book.hash;
    });
    const related = (book: BookRecord) => {
      if (!changed) return true;
      if (book === changed || (book.hash === changed.hash && book.bookId === changed.bookId)) return true;
      const source = sourceOf(book);
      return (
        source !== undefined &&
        ((changed.bookId !== undefined && source.bookId === changed.bookId) || source.hash === changed.hash)
      );
    };
    const handled = new Set(copies.filter(related));
    const out: BookRecord[] = [];
    for (const book of books) {
      if (!handled.has(book)) {
        out.push(book);
        continue;
      }
      const source = sourceOf(book);
      if (!source) {
        out.push({ ...book, coverImageUrl: await this.generateCoverImageUrl(book) });
        continue;
      }
      const remote = source.remoteCoverImageUrl;
      out.push({
        ...book,
        remoteCoverImageUrl: typeof remote === "string" && COVER_URL.test(remote) ? remote : null,
        coverImageUrl: await this.generateCoverImageUrl(source),
      });
    }
    return out;
  }

  async loadBookConfig(book: BookRecord, settings: JsonObject): Promise<JsonObject> {
    this.fs.assertIdentity();
    const stored = jsonClone(await loadBookConfigRecord(this.fs.dbId, book));
    return {
      ...stored,
      viewSettings: {
        ...(settings.globalViewSettings as JsonObject),
        ...(stored.viewSettings as JsonObject),
      },
      searchConfig: { ...DEFAULT_SEARCH_CONFIG, ...(stored.searchConfig as JsonObject) },
      updatedAt: stored.updatedAt ?? Date.now(),
    };
  }

  async saveBookConfig(book: BookRecord, config: JsonObject): Promise<void> {
    this.fs.assertIdentity();
    await saveBookConfigRecord(this.fs.dbId, book, config);
  }

  async loadLibraryBooks(): Promise<LibraryEntry[]> {
    this.fs.assertIdentity();
    return projectLibrary(this.fs.dbId);
  }

  async saveLibraryBooks(books: readonly BookRecord[]): Promise<void> {
    this.fs.assertIdentity();
    await upsertLibraryBooks(this.fs.dbId, books);
  }

  /** A deleted own book with this hash that the profile database still keeps, for an import to restore. */
  async findDeletedBook(hash: string): Promise<BookRecord | null> {
    this.fs.assertIdentity();
    return findDeletedBook(this.fs.dbId, hash);
  }

  async restoreLibraryBook(book: BookRecord): Promise<void> {
    this.fs.assertIdentity();
    await restoreLibraryBook(this.fs.dbId, book);
  }

  async loadLibraryGroups(): Promise<JsonObject[]> {
    this.fs.assertIdentity();
    return listLiveValues(this.fs.dbId, "groups");
  }

  async saveLibraryGroups(): Promise<void> {}

  async deleteBook(book: BookRecord, includingUploaded = false): Promise<void> {
    console.info(APP_SERVICE_LOGS.deleteBook, { bookId: book.bookId, hash: book.hash, includingUploaded });
    await this.deleteBookLocalData(book);
    if (!includingUploaded || !book.bookId) return;
    try {
      await localFacade.deleteShelfBook(book.bookId);
    } catch (cause) {
      throw new Error(APP_SERVICE_MESSAGES.deletionFailed, { cause });
    }
  }

  async deleteBooksInBatch(books: readonly BookRecord[], includingUploaded = false): Promise<void> {
    for (const book of books) {
      try {
        await this.deleteBookLocalData(book);
      } catch (error) {
        console.warn(APP_SERVICE_LOGS.batchItemFailed, { hash: book.hash, error: String(error) });
      }
    }
    let ids = [...new Set(books.filter((b) => !b.sourceBookId && b.bookId).map((b) => b.bookId!))];
    if (!includingUploaded) {
      const listed = new Set(
        ((await localFacade.listShelfBooks()).data as LibraryEntry[]).map((entry) => entry.bookId),
      );
      ids = ids.filter((id) => listed.has(id));
    }
    if (ids.length === 0) return;
    try {
      await localFacade.deleteShelfBooks(ids);
    } catch (cause) {
      throw new Error(APP_SERVICE_MESSAGES.batchDeletionFailed, { cause });
    }
  }

  async renameBook(book: BookRecord, title: string): Promise<void> {
    if (book.bookId) {
      try {
        await localFacade.renameShelfBook(book.bookId, title);
      } catch (cause) {
        throw new Error(APP_SERVICE_MESSAGES.renameFailed, { cause });
      }
    }
    book.title = title;
    book.updatedAt = Date.now();
  }

  async setBookGroup(books: BookRecord[], groupId: string | null): Promise<void> {
    const ids = books.filter((book) => book.bookId).map((book) => book.bookId!);
    try {
      if (ids.length > 0) await localFacade.moveBooksToGroup({ bookIds: ids, groupId: groupId ?? "" });
    } catch (cause) {
      throw new Error(APP_SERVICE_MESSAGES.groupFailed, { cause });
    }
    const now = Date.now();
    for (const book of books) {
      book.groupId = groupId ?? null;
      book.updatedAt = now;
    }
  }

  async uploadBook(book: BookRecord): Promise<{ queued: true; taskId: string }> {
    this.fs.assertIdentity();
    return { queued: true, taskId: await enqueueTransfer(this.fs.dbId, book, "file.upload") };
  }

  async downloadBook(
    book: BookRecord,
    onlyCover = false,
    onProgress?: (progress: DownloadProgress) => void,
  ): Promise<void> {
    this.fs.assertIdentity();
    const taskId = await enqueueTransfer(this.fs.dbId, book, "file.download", onlyCover);
    const result = await waitForTransfer(this.fs.dbId, taskId, onProgress);
    if (result.downloadedAt !== undefined) book.downloadedAt = result.downloadedAt;
  }

  /**
   * Fetches the book's missing cover and (unless only the cover is wanted) its file into this
   * device's storage, with progress over the missing targets from 0 to 100.
   */
  async downloadBookDirect(
    book: BookRecord,
    onlyCover = false,
    onProgress?: (progress: DownloadProgress) => void,
    signal?: AbortSignal,
  ): Promise<void> {
    const remoteCover = isTransferUrl(book.remoteCoverImageUrl, true) ? book.remoteCoverImageUrl : undefined;
    const targets: { kind: "cover" | "book"; path: string; source: string | null | undefined }[] = [
      { kind: "cover", path: bookCoverPath(book), source: remoteCover ?? book.coverImageUrl },
    ];
    if (!onlyCover) targets.push({ kind: "book", path: await this.storedBookPath(book), source: book.url });
    const missing: typeof targets = [];
    for (const target of targets) if (!(await this.fs.exists(target.path, "Books"))) missing.push(target);
    let finished = 0;
    const report = (fraction: number) =>
      onProgress?.({
        progress: ((finished + fraction) / missing.length) * 100,
        total: 100,
        transferSpeed: 0,
      });
    for (const target of missing) {
      logger.info(APP_SERVICE_LOGS.downloadStarted, { kind: target.kind, hash: book.hash });
      try {
        await this.downloadTarget(book, target.kind, target.path, target.source, report, signal);
      } catch (error) {
        if (target.kind === "book" || signal?.aborted) throw error;
        logger.warn(APP_SERVICE_LOGS.coverFailed, { hash: book.hash, error: String(error) });
      }
      finished += 1;
    }
    if (await this.fs.exists(await this.storedBookPath(book), "Books")) book.downloadedAt = Date.now();
  }

  private async downloadTarget(
    book: BookRecord,
    kind: "cover" | "book",
    path: string,
    source: string | null | undefined,
    report: (fraction: number) => void,
    signal?: AbortSignal,
  ): Promise<void> {
    if (!source)
      throw new Error(kind === "book" ? APP_SERVICE_MESSAGES.downloadFailed : "Cover not available");
    let blob: Blob;
    try {
      blob = await downloadFile(
        source,
        (p) => report(p.total > 0 ? Math.min(1, p.progress / p.total) : 0),
        signal,
        { allowBlob: kind === "cover" },
      );
    } catch (cause) {
      if (signal?.aborted) throw cause;
      if (kind === "cover") throw cause;
      const error = new Error(APP_SERVICE_MESSAGES.downloadFailed, { cause });
      const status = (cause as { status?: unknown } | null)?.status;
      if (typeof status === "number") Object.assign(error, { status });
      throw error;
    }
    if (kind === "book") {
      const head = new Uint8Array(await blob.slice(0, 5).arrayBuffer());
      if (book.format.toUpperCase() === "PDF" && String.fromCharCode(...head) !== "%PDF-")
        throw new Error(APP_SERVICE_MESSAGES.downloadedNotPdf);
      if (isTextBook(book) && !isZip(head)) {
        if (!textBookConverter) throw new Error(APP_SERVICE_MESSAGES.conversionUnavailable);
        blob = await textBookConverter(blob, `${book.title || "Untitled"}.txt`);
      }
    }
    signal?.throwIfAborted();
    await this.fs.writeFile(path, "Books", blob);
  }

  /** The transfers' view of this service's files. */
  transferFiles(): TransferFiles {
    return {
      read: async (book) => {
        const path = await this.storedBookPath(isTextBook(book) ? { ...book, format: "txt" } : book);
        const file = await this.fs.readBlob(path, "Books");
        if (!file) throw fileMissingError();
        const last = path.split("/").pop() ?? "";
        return { file, name: last === "" ? "book.epub" : last };
      },
      remove: (book) => this.deleteBookLocalData(book),
      download: (book, onlyCover, signal, onProgress) =>
        this.downloadBookDirect(book, onlyCover, onProgress, signal),
    };
  }

  getChatRecord(bookId: string) {
    return this.fs.readChatRecord(bookId);
  }
  addChatRecord(bookId: string, messages: ChatMessage[]) {
    return this.fs.createChatRecord(bookId, messages);
  }
  delChatRecord(bookId: string) {
    return this.fs.dropChatRecord(bookId);
  }
  editChatRecord(bookId: string, message: ChatMessage) {
    return this.fs.updateChatRecord(bookId, message);
  }

  getBookTranslation(hash: string) {
    return this.translationFs.readBookTranslation(hash);
  }
  addBookTranslation(hash: string, book: TranslationBook) {
    return this.translationFs.upsertBookTranslation(hash, book);
  }
  delBookTranslation(hash: string) {
    return this.translationFs.dropBookTranslation(hash);
  }
  addBookTranslationEntries(hash: string, entries: readonly BookTranslationEntry[], language: string) {
    return this.translationFs.upsertBookTranslationEntries(hash, entries, language);
  }
  addBookTranslationEntry(
    hash: string,
    segmentKey: string,
    segmentId: string,
    text: string,
    language?: string,
    originalText?: string,
  ) {
    return this.translationFs.upsertBookTranslationEntry(
      hash,
      segmentKey,
      segmentId,
      text,
      language,
      originalText,
    );
  }
}

/**
 * Makes the service of `database` with its settings loaded. Only the page-long guest service is
 * bound to the guest database by name; the signed-out profile's service is bound to the profile,
 * so that after a sign-in it fails instead of writing on into the guest database.
 */
export async function makeWebAppService(
  database: string,
  options: { guest: boolean } = { guest: false },
): Promise<WebAppService> {
  const service = new WebAppService(options.guest && database === GUEST_DATABASE);
  if (service.database !== database) throw identityChangedError(`DB id ${service.database} is invalid`);
  await service.loadSettings();
  return service;
}

export function installWebAppService(): void {
  setAppServiceMaker(makeWebAppService);
  configureTransferFiles(async (database) => {
    const service = database === GUEST_DATABASE ? await getGuestAppService() : await getAppService();
    if (service.database !== database) throw new Error(APP_SERVICE_MESSAGES.accountChanged);
    return service.transferFiles();
  });
}

/** The service of the current profile (built once per profile, shared by concurrent callers). */
export const getAppService = (): Promise<WebAppService> => getServiceOf<WebAppService>();

/** The guest database's service, for the page's lifetime. */
export const getGuestAppService = (): Promise<WebAppService> => getGuestServiceOf<WebAppService>();
