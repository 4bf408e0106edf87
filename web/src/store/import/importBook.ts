// One book into the library: a text book is converted first, the file is opened to read its
// metadata and cover, and the record, the file and a safe cover are stored under the book's hash.
import { isSampleBook } from "../sync/shelfRules";
import { bookCoverPath, bookFilePath } from "../fileSystem";
import type { BookRecord, JsonObject } from "../types";
import { BookDocumentLoader, UnsupportedBookFormatError } from "./bookLoader";
import { OPEN_FAILED } from "./loadErrors";
import { storableCover } from "../covers/sniff";
import type { ImportEnvironment, ImportService } from "./environment";
import { baseNameOf, extensionOf, isSupportedName } from "./formats";
import { md5OfBlob } from "./hash";
import { isPdfPasswordError } from "./pdfPasswords";
import { TxtToEpubConverter, type ChapterMapEntry } from "./txtToEpub";

export { OPEN_FAILED } from "./loadErrors";

export interface ImportBookOptions {
  name?: string;
  type?: string;
  bookId?: string;
  sourceBookId?: string;
}

export interface ImportBookRequest {
  books: readonly BookRecord[];
  storeFile?: boolean;
  storeCover?: boolean;
  overwrite?: boolean;
  options?: ImportBookOptions;
  groupId?: string | null;
  /** The MD5 of the given file when the caller has it already (import hashes each file once). */
  fileHash?: string;
}

/** True for a URL on the service's path of the built-in sample books. */
export function isSampleUrl(url: string, samplePath: string): boolean {
  try {
    return new URL(url).pathname.startsWith(samplePath);
  } catch {
    return false;
  }
}

/**
 * A sample is recognised by what identifies it, never by the name of a file the user chose: a
 * user's own "hamlet.epub" is an ordinary book.
 */
function isSampleInput(input: File | string, request: ImportBookRequest, env: ImportEnvironment): boolean {
  if (request.options?.bookId && isSampleBook({ bookId: request.options.bookId })) return true;
  if (request.fileHash && isSampleBook({ hash: request.fileHash })) return true;
  return typeof input === "string" && isSampleUrl(input, env.samplePath);
}

function localizedText(value: unknown, language: string): string {
  if (typeof value === "string") return value;
  if (value && typeof value === "object") {
    const map = value as Record<string, unknown>;
    const chosen = map[language] ?? Object.values(map)[0];
    return typeof chosen === "string" ? chosen : "";
  }
  return "";
}

function authorText(value: unknown, language: string): string {
  const names = (Array.isArray(value) ? value : [value])
    .map((entry) =>
      entry && typeof entry === "object" && "name" in entry
        ? localizedText((entry as { name: unknown }).name, language)
        : localizedText(entry, language),
    )
    .filter((name) => name !== "");
  if (names.length <= 1) return names[0] ?? "";
  const chinese = language.toLowerCase().startsWith("zh");
  const format = new Intl.ListFormat(language || "en", {
    style: chinese ? "narrow" : "long",
    type: chinese ? "unit" : "conjunction",
  });
  return format.format(names);
}

function titleWithoutExtension(title: string): string {
  return isSupportedName(title) ? baseNameOf(title) : title;
}

interface Opened {
  title: string;
  author: string;
  format: string;
  needTransform: boolean;
  pdfEncrypted: boolean;
  cover: () => Promise<Blob | null>;
  /** Frees the opened book (a PDF's renderer worker among others). */
  close: () => void;
}

async function openForImport(file: File, language: string): Promise<Opened> {
  const loader = new BookDocumentLoader(file);
  try {
    const { book, format, needTransform } = await loader.open();
    const metadata = book.metadata as JsonObject;
    return {
      title: localizedText(metadata.title, language),
      author: authorText(metadata.author, language),
      format,
      needTransform,
      pdfEncrypted: false,
      cover: () => book.getCover(),
      close: () => (book as { destroy?: () => void }).destroy?.(),
    };
  } catch (error) {
    if (isPdfPasswordError(error) && (await loader.isPDF()))
      return {
        title: baseNameOf(file.name),
        author: "",
        format: "PDF",
        needTransform: false,
        pdfEncrypted: true,
        cover: async () => null,
        close: () => {},
      };
    if (error instanceof UnsupportedBookFormatError) throw error;
    throw new Error(`${OPEN_FAILED}${error instanceof Error ? error.message : String(error)}`, {
      cause: error,
    });
  }
}

async function downloadInput(
  input: string,
  request: ImportBookRequest,
  env: ImportEnvironment,
): Promise<File> {
  const fromUrl = decodeURIComponent(new URL(input).pathname.split("/").pop() ?? "") || "book";
  return env.downloadBook(input, request.options?.name ?? fromUrl);
}

async function storeCover(service: ImportService, book: BookRecord, cover: () => Promise<Blob | null>) {
  const path = bookCoverPath(book);
  if (await service.fs.exists(path, "Books")) return;
  const safe = await storableCover(await cover().catch(() => null));
  if (safe) await service.fs.writeFile(path, "Books", safe);
}

/**
 * Imports a file (or a book URL) into the library of `service`; nothing back for a sample book.
 * Opening never asks for a PDF password: an encrypted PDF is shelved without its cover.
 */
export async function importBook(
  env: ImportEnvironment,
  service: ImportService,
  input: File | string,
  request: ImportBookRequest,
): Promise<BookRecord | null> {
  if (isSampleInput(input, request, env)) return null;
  const language = env.interfaceLanguage();
  const source = typeof input === "string" ? await downloadInput(input, request, env) : input;
  const isText = extensionOf(source.name) === "txt";
  let file = source;
  let chapterMap: ChapterMapEntry[] | undefined;
  if (isText) {
    const converted = await new TxtToEpubConverter().convert({ file: source });
    file = converted.file;
    chapterMap = converted.chapterCharMap;
  }
  const opened = await openForImport(file, language);
  try {
    return await shelve(env, service, input, request, { source, file, isText, chapterMap, opened });
  } finally {
    try {
      opened.close();
    } catch (error) {
      console.error(error);
    }
  }
}

interface ShelveInput {
  source: File;
  file: File;
  isText: boolean;
  chapterMap: ChapterMapEntry[] | undefined;
  opened: Opened;
}

async function shelve(
  env: ImportEnvironment,
  service: ImportService,
  input: File | string,
  request: ImportBookRequest,
  { source, file, isText, chapterMap, opened }: ShelveInput,
): Promise<BookRecord | null> {
  const { storeFile = true, storeCover: wantCover = true, overwrite = false, options } = request;
  const hash = !isText && request.fileHash ? request.fileHash : await md5OfBlob(file);
  const rawTitle = opened.title || options?.name || baseNameOf(source.name);
  if (isSampleBook({ hash }) || isSampleBook({ title: rawTitle })) return null;

  const derived = Boolean(options?.sourceBookId);
  // The pages list live books only; a deleted one is still kept in the profile database and comes
  // back under its own record rather than as a second book.
  const listed = request.books.find((b) => b.hash === hash && Boolean(b.sourceBookId) === derived);
  const removed = listed || derived ? null : await service.findDeletedBook(hash);
  const existing = listed ?? removed ?? undefined;
  const restored = !derived && (removed !== null || Boolean(listed?.deletedAt));
  const now = Date.now();
  const format = opened.format;
  const book: BookRecord = {
    ...(existing ?? {}),
    hash,
    format,
    title: env.brandFilter(titleWithoutExtension(derived && options?.name ? options.name : rawTitle)),
    author: opened.author,
    createdAt: existing?.createdAt ?? now,
    uploadedAt: restored ? null : (existing?.uploadedAt ?? null),
    downloadedAt: opened.needTransform ? null : now,
    updatedAt: now,
    needTransform: opened.needTransform,
    sourceFileType: isText ? "txt" : format.toLowerCase(),
    pdfEncrypted: opened.pdfEncrypted,
    bookId: options?.bookId ?? existing?.bookId ?? crypto.randomUUID(),
    groupId: restored ? (request.groupId ?? null) : (request.groupId ?? existing?.groupId ?? null),
    synced: existing?.synced ?? false,
  };
  if (restored) book.deletedAt = null;
  if (chapterMap) book.txtChapterMap = chapterMap;
  if (existing?.lastReadBookId) book.lastReadBookId = existing.lastReadBookId;
  if (derived) {
    book.sourceBookId = options!.sourceBookId;
    book.deletedAt = now;
  }
  if (typeof input === "string" && /^https?:\/\//i.test(input)) book.url = input;

  if (storeFile) {
    const path = bookFilePath(book);
    if (overwrite || !(await service.fs.exists(path, "Books")))
      await service.fs.writeFile(path, "Books", file);
    if (isText) {
      const textPath = bookFilePath(book, "txt");
      if (overwrite || !(await service.fs.exists(textPath, "Books")))
        await service.fs.writeFile(textPath, "Books", source);
    }
  }
  if (wantCover && !opened.needTransform && !opened.pdfEncrypted)
    await storeCover(service, book, opened.cover);
  book.coverImageUrl = await service.generateCoverImageUrl(book);
  if (restored) await service.restoreLibraryBook(book);
  else await env.saveLibraryBooks(service, [book]);
  return book;
}
