// Opening a book: detection by signature and name, then the format's adapter, loaded on demand
// from the table below; a format without an adapter in it raises UnsupportedTypeError.
import { NotFoundError, ResponseError, UnsupportedTypeError } from "./errors";
import { makeZipLoader, type Loader, type ZipLoaderOptions } from "./zip";
import type { PasswordCallback, SharedPdfWorker } from "./pdf";
import type { Book, Logger } from "./types";

export interface OpenOptions extends ZipLoaderOptions {
  logger?: Logger;
  fetch?: typeof fetch;
  /** Asked for a PDF's password; null or undefined cancels the opening. */
  onPassword?: PasswordCallback;
  /** A renderer worker a PDF shares with other documents instead of starting its own. */
  pdfWorker?: SharedPdfWorker;
}

/**
 * Adapters by format; each is loaded only when a book needs it. `head` holds the file's first
 * bytes (up to `HEAD_BYTES`), read once for detection and the adapter's own first reads.
 */
export type FormatOpener = (
  input: { loader?: Loader; file: Blob & { name?: string }; head?: Uint8Array },
  options: OpenOptions,
) => Promise<Book>;

export const formats: Record<string, FormatOpener> = {
  epub: async ({ loader }, options) => {
    const { EPUB } = await import("./epub");
    return new EPUB(loader!, { logger: options.logger }).init();
  },
  pdf: async ({ file }, options) => {
    const { makePDF } = await import("./pdf");
    return makePDF(file, {
      onPassword: options.onPassword,
      ...(options.pdfWorker ? { worker: options.pdfWorker } : {}),
    }) as unknown as Book;
  },
  mobi: async ({ file, head }, options) => {
    const [{ MOBI }, { unzlibSync }] = await Promise.all([import("./mobi"), import("fflate")]);
    return new MOBI({ unzlib: unzlibSync, logger: options.logger }).open(file, head);
  },
  fb2: async ({ file }) => (await import("./fb2")).makeFB2(file),
  fb2zip: async ({ loader }) => {
    // The book is the entry named ".fb2", else the archive's first entry.
    const { entries } = loader!;
    const entry = entries.find((e) => e.filename.toLowerCase().endsWith(".fb2")) ?? entries[0];
    const blob = entry ? await loader!.loadBlob(entry.filename) : null;
    if (!blob) throw new UnsupportedTypeError();
    return (await import("./fb2")).makeFB2(blob);
  },
  cbz: async ({ loader, file }) => (await import("./comic")).makeComicBook(loader!, file),
};

// Formats whose adapter is not part of this build are not supported yet.
const unsupported: FormatOpener = async () => {
  throw new UnsupportedTypeError();
};

const opener = (format: string): FormatOpener => formats[format] ?? unsupported;

async function header(file: Blob, length: number): Promise<Uint8Array> {
  return new Uint8Array(await file.slice(0, length).arrayBuffer());
}

const startsWith = (bytes: Uint8Array, signature: number[], at = 0): boolean =>
  signature.every((b, i) => bytes[at + i] === b);

const ZIP_SIGNATURE = [0x50, 0x4b, 0x03, 0x04];
const PDF_SIGNATURE = [0x25, 0x50, 0x44, 0x46, 0x2d];
const MOBI_SIGNATURE = [...new TextEncoder().encode("BOOKMOBI")];

export type DetectedFormat = "epub" | "cbz" | "fb2zip" | "pdf" | "mobi" | "fb2";

// A Palm database's header, record table and first record lie in its first bytes (a table of
// 8,000 records takes 64 KB).
const HEAD_BYTES = 64 * 1024;

/** The format of a file by its first bytes, its type and its name; null when nothing matches. */
export async function detectFormat(file: Blob & { name?: string }): Promise<DetectedFormat | null> {
  return formatOf(await header(file, 68), file);
}

function formatOf(bytes: Uint8Array, file: Blob & { name?: string }): DetectedFormat | null {
  const name = (file.name ?? "").toLowerCase();
  const type = file.type;
  if (startsWith(bytes, ZIP_SIGNATURE)) {
    if (type === "application/vnd.comicbook+zip" || name.endsWith(".cbz")) return "cbz";
    if (type === "application/x-zip-compressed-fb2" || name.endsWith(".fb2.zip") || name.endsWith(".fbz"))
      return "fb2zip";
    return "epub";
  }
  if (startsWith(bytes, PDF_SIGNATURE)) return "pdf";
  if (startsWith(bytes, MOBI_SIGNATURE, 60)) return "mobi";
  if (type === "application/x-fictionbook+xml" || name.endsWith(".fb2")) return "fb2";
  return null;
}

type DirectoryEntry = FileSystemDirectoryEntry;

async function readDirectory(root: DirectoryEntry): Promise<Map<string, File>> {
  const files = new Map<string, File>();
  const pending: [DirectoryEntry, string][] = [[root, ""]];
  while (pending.length) {
    const [dir, prefix] = pending.pop()!;
    const reader = dir.createReader();
    for (;;) {
      const batch = await new Promise<FileSystemEntry[]>((resolve, reject) =>
        reader.readEntries(resolve, reject),
      );
      if (batch.length === 0) break;
      for (const entry of batch) {
        const path = prefix + entry.name;
        if (entry.isDirectory) pending.push([entry as DirectoryEntry, path + "/"]);
        else
          files.set(
            path,
            await new Promise<File>((resolve, reject) =>
              (entry as FileSystemFileEntry).file(resolve, reject),
            ),
          );
      }
    }
  }
  return files;
}

/** A loader over files by their path (a directory, or files in memory). */
export function makeFilesLoader(files: Map<string, Blob>): Loader {
  return {
    entries: [...files].map(([filename, file]) => ({ filename, size: file.size })),
    loadText: async (name) => (files.has(name) ? files.get(name)!.text() : null),
    loadBlob: async (name, type) => {
      const file = files.get(name);
      return file ? new Blob([file], type ? { type } : {}) : null;
    },
    getSize: (name) => files.get(name)?.size ?? 0,
  };
}

const isDirectoryEntry = (value: unknown): value is DirectoryEntry =>
  typeof value === "object" && value !== null && (value as DirectoryEntry).isDirectory === true;

/** Opens a book from a URL, a directory entry or a file. */
export async function makeBook(
  input: string | Blob | DirectoryEntry,
  options: OpenOptions = {},
): Promise<Book> {
  let file: Blob & { name?: string };
  if (typeof input === "string") {
    const response = await (options.fetch ?? fetch)(input);
    if (!response.ok) throw new ResponseError(`${response.status} ${response.statusText}`);
    const name = new URL(input, globalThis.location?.href ?? "http://invalid/").pathname;
    file = new File([await response.blob()], name);
  } else if (isDirectoryEntry(input)) {
    return opener("epub")({ loader: makeFilesLoader(await readDirectory(input)), file: new Blob() }, options);
  } else file = input;
  if (file.size === 0) throw new NotFoundError();
  const head = await header(file, HEAD_BYTES);
  const format = formatOf(head, file);
  if (format === "epub" || format === "cbz" || format === "fb2zip") {
    const loader = await makeZipLoader(file, options);
    return opener(format)({ loader, file }, options);
  }
  if (format) return opener(format)({ file, head }, options);
  throw new UnsupportedTypeError();
}
