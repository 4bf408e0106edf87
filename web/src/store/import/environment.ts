// What import needs from the rest of the page: the current app service, the shared library list,
// the facade's shelf records, the transfer queue and the page's messages. Kept as one small seam
// so that the pipeline is tested with plain fakes and the frame supplies texts and toasts.
import type { BookRecord, JsonObject } from "../types";

/** The part of the app service import writes through. */
export interface ImportService {
  readonly database: string;
  readonly fs: {
    exists(name: string, base: string): Promise<boolean>;
    writeFile(name: string, base: string, content: Blob | ArrayBuffer | string): Promise<void>;
  };
  generateCoverImageUrl(book: BookRecord): Promise<string | null>;
  alignConvertedDerivedBookCovers(books: readonly BookRecord[], changed?: BookRecord): Promise<BookRecord[]>;
  /** A deleted own book with this hash that the profile database still keeps, if any. */
  findDeletedBook(hash: string): Promise<BookRecord | null>;
  /** Writes a deleted book back, live, under its own record. */
  restoreLibraryBook(book: BookRecord): Promise<void>;
}

export type NoticeKind = "success" | "info" | "warning" | "error";

export interface ImportEnvironment {
  getAppService(): Promise<ImportService | null>;
  /** The library list the pages show (most recently used first). */
  getLibrary(): BookRecord[];
  setLibrary(books: BookRecord[]): void;
  /** The library list, read from the profile database when the pages have not loaded it yet. */
  loadLibrary(service: ImportService): Promise<BookRecord[]>;
  /** Writes the books into the profile database (queueing their shelf records for an account). */
  saveLibraryBooks(service: ImportService, books: readonly BookRecord[]): Promise<void>;
  /** The facade's `addBooksMetadata`: the service's shelf record of each book. */
  addBooksMetadata(books: readonly JsonObject[]): Promise<void>;
  /** Queues the book's upload and resolves once it is bound; `onProgress` gets 0–100. */
  uploadBook(service: ImportService, book: BookRecord, onProgress: (percent: number) => void): Promise<void>;
  /** The setting `autoUpload` of the current profile. */
  autoUpload(service: ImportService): Promise<boolean>;
  /** Downloads a book by URL into a File of that name. */
  downloadBook(url: string, name: string): Promise<File>;
  /** The service path of the built-in sample books' downloads. */
  readonly samplePath: string;
  notify(kind: NoticeKind, text: string): void;
  t(key: string, params?: Record<string, unknown>): string;
  brandFilter(text: string): string;
  interfaceLanguage(): string;
  /** Page-wide events ("importFinal", "syncBooks"). */
  emit(name: string): void;
}

let current: ImportEnvironment | null = null;

/** Sets the environment the page-wide pipeline uses (the frame does, once). */
export function setImportEnvironment(environment: ImportEnvironment | null): void {
  current = environment;
}

export function importEnvironment(): ImportEnvironment {
  if (!current) throw new Error("The import environment is not set");
  return current;
}
