// Opens a book file with the reader engine after telling its format: DOCX and Markdown are left to
// the service's conversion, anything else goes by its signature first and its name or type second.
import { detectFormat, makeBook, type Book, type Logger, type PasswordCallback } from "@/engine";
import { logger } from "@/log";
import { extensionOf, type BookFormat } from "./formats";
import { FILE_EMPTY, UnsupportedBookFormatError } from "./loadErrors";
import { importPdfWorker } from "./pdfWorker";

export { FILE_EMPTY, UnsupportedBookFormatError };

/** A book that the service converts first: its metadata stand in for an opened book. */
export interface PendingBook {
  metadata: { title: string; author: string; language: string };
  getCover(): Promise<Blob | null>;
}

export interface LoadedBook {
  book: Book | PendingBook;
  format: BookFormat;
  needTransform: boolean;
}

export interface BookLoaderOptions {
  onPdfPassword?: PasswordCallback;
}

const SERVICE_CONVERTED = new Set(["docx", "md"]);
const ZIP_SIGNATURE = [0x50, 0x4b, 0x03, 0x04];
const PDF_SIGNATURE = [0x25, 0x50, 0x44, 0x46, 0x2d];
const DETECTED: Record<string, BookFormat> = {
  epub: "EPUB",
  cbz: "CBZ",
  fb2zip: "FBZ",
  pdf: "PDF",
  fb2: "FB2",
};

const describe = (value: unknown) =>
  value instanceof Error ? `${value.name}: ${value.message}` : String(value);

/**
 * The engine's warnings and errors in the page log (a combined Kindle file falling back to
 * MOBI 6, a resource that failed to load), each with its message and what came with it.
 */
export const engineLogger: Logger = {
  debug: () => {},
  info: () => {},
  warn: (message, ...details) =>
    logger.warn("engine.warning", { message: describe(message), details: details.map(describe) }),
  error: (message, ...details) =>
    logger.error("engine.error", { message: describe(message), details: details.map(describe) }),
};

const baseName = (name: string) => {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? name : name.slice(0, dot);
};

export class BookDocumentLoader {
  constructor(
    readonly file: File,
    readonly options: BookLoaderOptions = {},
  ) {}

  private async startsWith(signature: number[]): Promise<boolean> {
    const head = new Uint8Array(await this.file.slice(0, signature.length).arrayBuffer());
    return signature.every((b, i) => head[i] === b);
  }

  isZip = () => this.startsWith(ZIP_SIGNATURE);
  isPDF = () => this.startsWith(PDF_SIGNATURE);
  isCBZ = () =>
    this.file.type === "application/vnd.comicbook+zip" || this.file.name.toLowerCase().endsWith(".cbz");
  isFBZ = () => {
    const name = this.file.name.toLowerCase();
    return (
      this.file.type === "application/x-zip-compressed-fb2" ||
      name.endsWith(".fb2.zip") ||
      name.endsWith(".fbz")
    );
  };
  isFB2 = () =>
    this.file.type === "application/x-fictionbook+xml" || this.file.name.toLowerCase().endsWith(".fb2");

  async open(): Promise<LoadedBook> {
    if (this.file.size === 0) throw new Error(FILE_EMPTY);
    const extension = extensionOf(this.file.name);
    if (SERVICE_CONVERTED.has(extension)) {
      const metadata = { title: baseName(this.file.name), author: "", language: "" };
      return {
        book: { metadata, getCover: async () => null },
        format: extension.toUpperCase() as BookFormat,
        needTransform: true,
      };
    }
    const detected = await detectFormat(this.file);
    if (!detected) throw new UnsupportedBookFormatError();
    const pdfWorker = detected === "pdf" ? await importPdfWorker()?.catch(() => null) : null;
    const book = await makeBook(this.file, {
      logger: engineLogger,
      onPassword: this.options.onPdfPassword,
      ...(pdfWorker ? { pdfWorker } : {}),
    });
    const format =
      detected === "mobi"
        ? extension === "azw" || extension === "azw3"
          ? (extension.toUpperCase() as BookFormat)
          : "MOBI"
        : DETECTED[detected]!;
    return { book, format, needTransform: false };
  }
}
