// The web interface's application service: one per profile database. It loads and saves the
// settings, keeps book files and covers in its file system, opens a book's content for the reader
// and passes the AI features their chat records and the device-wide translation cache.
import {
  getAppService as getServiceOf,
  getGuestAppService as getGuestServiceOf,
  setAppServiceMaker,
} from "@/services";
import { interfaceLanguage } from "@/services/language";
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
  type TranslationBook,
} from "./fileSystem";
import { RemoteFile } from "./remoteFile";
import {
  DEFAULT_PDF_VIEW_SETTINGS,
  DEFAULT_READ_SETTINGS,
  DEFAULT_SYSTEM_SETTINGS,
  LOCAL_BOOKS_DIR,
  SETTINGS_VERSION,
  globalViewSettingsOf,
} from "./settingsDefaults";
import { loadSettingsRecords, saveSettingsRecords } from "./settingsRecords";
import { GUEST_DATABASE, type BookRecord, type JsonObject } from "./types";

export const APP_SERVICE_MESSAGES = {
  settingsNotInitialized: "Settings not initialized",
  selectDirectory: "selectDirectory is not supported in browser",
  selectFiles: "selectFiles is not supported in browser",
  bookNotFound: "Book file not found",
  downloadFailed: "Failed to download book file",
  notPdf: "Book file is not a PDF",
} as const;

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

function isTextBook(book: BookRecord): boolean {
  return book.sourceFileType === "txt" && book.format.toUpperCase() !== "TXT";
}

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
  readonly hasSafeAreaInset = false;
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
  async loadBookContent(book: BookRecord, _settings: JsonObject, config: JsonObject): Promise<BookContent> {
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
    const blob = await this.fs.readBlob(bookCoverPath(book), "Books");
    return blob ? { url: URL.createObjectURL(blob), bytes: blob.size } : { url: "", bytes: 0 };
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
 * Makes the service of `database` with its settings loaded. The guest database is always bound by
 * name: the factory asks for it both as the signed-out profile and as the page-long guest service,
 * and the guest database stays valid to use after a sign-in.
 */
export async function makeWebAppService(database: string): Promise<WebAppService> {
  const service = new WebAppService(database === GUEST_DATABASE);
  if (service.database !== database) throw identityChangedError(`DB id ${service.database} is invalid`);
  await service.loadSettings();
  return service;
}

export function installWebAppService(): void {
  setAppServiceMaker(makeWebAppService);
}

/** The service of the current profile (built once per profile, shared by concurrent callers). */
export const getAppService = (): Promise<WebAppService> => getServiceOf<WebAppService>();

/** The guest database's service, for the page's lifetime. */
export const getGuestAppService = (): Promise<WebAppService> => getGuestServiceOf<WebAppService>();
