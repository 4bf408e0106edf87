// What the reader page uses of the library side: the shared stores (settings, library, book data),
// the library command entry, the app service, the service calls that bring a cloud book here and
// the service clock. The page takes it through `readerFacade()`, so its rules run against any
// implementation (tests hold one in memory); `installReaderFacade` binds the application's own.
import type { Book } from "@/engine";
import type { BookRecord, JsonObject } from "@/store";

/** A book's reading config (the members the reader reads and writes; the rest is kept as is). */
export interface BookConfig extends JsonObject {
  viewSettings?: JsonObject;
  pdfViewSettings?: JsonObject;
  booknotes?: JsonObject[];
  location?: string | null;
  fraction?: number;
  progress?: [number, number];
  progressUpdatedAt?: number;
  updatedAt?: number;
}

/** The library list entry: a book record with its position as the list shows it. */
export interface ReaderLibraryEntry extends BookRecord {
  fraction?: number | string;
  curLocation?: string | null;
  lastReadAt?: number | string;
  lastReadBookHash?: string;
  lastReadBookId?: string;
  needTransform?: boolean;
  pdfEncrypted?: boolean;
  progress?: [number, number];
}

export interface BookData {
  id: string;
  book: ReaderLibraryEntry | null;
  file: File | null;
  config: BookConfig | null;
  bookDoc: Book | null;
}

export interface ReaderSettings extends JsonObject {
  screenWakeLock?: boolean;
  globalReadSettings: JsonObject;
  globalViewSettings: JsonObject;
  globalPdfViewSettings: JsonObject;
}

/** The summary the library command entry answers (only what the reader reads of it). */
export interface LibraryCommandSummary {
  accountId: string | null;
  generation: number;
  positions: Record<string, JsonObject>;
}

export type ReaderLibraryCommand =
  | { kind: "read" }
  | { kind: "progress"; bookId: string; bookKey: string; fraction: number; location: string | null };

export interface ReaderAppService {
  loadSettings(): Promise<ReaderSettings>;
  loadLibraryBooks(): Promise<ReaderLibraryEntry[]>;
  saveLibraryBooks(books: ReaderLibraryEntry[]): Promise<void>;
  loadBookConfig(book: ReaderLibraryEntry, settings: ReaderSettings): Promise<BookConfig>;
  loadBookContent(
    book: ReaderLibraryEntry,
    settings: ReaderSettings,
  ): Promise<{ book: ReaderLibraryEntry; file: File; config: BookConfig }>;
}

/** One entry of the service's bookshelf list, as the service sends it. */
export type BookshelfEntry = JsonObject & { bookId?: string };

export interface ReaderFacade {
  appService(): Promise<ReaderAppService>;
  /** The account of the current profile (null for the guest), as the library command wants it. */
  currentAccount(): string | null;
  settings: {
    get(): ReaderSettings | null;
    /** Settings as the reader loaded them. */
    load(settings: ReaderSettings): void;
    /** A change of the settings, written by a later `save`. */
    set(settings: ReaderSettings): void;
    save(settings: ReaderSettings): Promise<void>;
    isFontLayoutSettingsGlobal(): boolean;
  };
  library: {
    get(): ReaderLibraryEntry[];
    set(books: ReaderLibraryEntry[]): void;
  };
  bookData: {
    get(key: string): BookData | null;
    set(key: string, data: BookData): void;
    setConfig(key: string, patch: Partial<BookConfig>): void;
    /** Saves the config of an open book with the library entry it changes (local only). */
    saveConfig(key: string, config: BookConfig, settings: ReaderSettings): Promise<void>;
    remove(key: string): void;
  };
  runLibraryCommand(account: string | null, command: ReaderLibraryCommand): Promise<LibraryCommandSummary>;
  /** The service's bookshelf list ({code, data: entries}). */
  fetchBookshelf(): Promise<{ code: number; data: BookshelfEntry[] }>;
  /** The cached detail refresh of a book; its failures are the caller's to ignore. */
  refreshBookDetail(book: ReaderLibraryEntry): Promise<void>;
  /** Downloads a cloud book, with one address refresh from the service detail on failure. */
  downloadBook(book: ReaderLibraryEntry): Promise<ReaderLibraryEntry>;
  /** The local clock corrected by the service's offset. */
  serviceNow(): number;
}

let facade: ReaderFacade | null = null;

export const FACADE_MISSING = "Reader facade is not installed";

export function installReaderFacade(next: ReaderFacade | null): void {
  facade = next;
}

export function readerFacade(): ReaderFacade {
  if (!facade) throw new Error(FACADE_MISSING);
  return facade;
}
