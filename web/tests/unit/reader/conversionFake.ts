// The flows' outside world for tests: the library in memory, the service's answers from a list,
// and a log of the calls made.
import type { BookConfigPart, ConversionBook, ConversionDeps } from "@/reader/conversion/flows";
import type { ConversionStatus } from "@/reader/conversion/rules";

export const PDF: ConversionBook = { hash: "pdfhash", bookId: "b1", title: "Manual", format: "PDF" };
export const PDF_BYTES = new TextEncoder().encode("%PDF-1.7\n");

export interface Fake {
  deps: ConversionDeps;
  calls: string[];
  published: number[];
  /** The text each publication carried, with its values. */
  shown: string[];
  saved: ConversionBook[][];
  config: BookConfigPart;
  answers: (ConversionStatus | Error)[];
  progress: { bookKey: string; fraction: number; location: string | null }[];
  opened: [string, Record<string, string>][];
  errors: string[];
  retry: (() => void) | null | undefined;
}

export function fake(overrides: Partial<ConversionDeps> = {}, book: ConversionBook = PDF): Fake {
  const f: Fake = {
    calls: [],
    published: [],
    shown: [],
    saved: [],
    config: {},
    answers: [],
    progress: [],
    opened: [],
    errors: [],
    retry: undefined,
    deps: undefined as unknown as ConversionDeps,
  };
  let library: ConversionBook[] = [book];
  const log = (name: string) => f.calls.push(name);
  f.deps = {
    isGuest: () => false,
    bookKey: () => `${book.hash}-1`,
    book: () => library.find((entry) => entry.hash === book.hash) ?? book,
    pageCount: () => 9,
    bookFraction: () => 0.25,
    library: () => library,
    reloadLibrary: async () => library,
    saveBooks: async (books) => {
      f.saved.push(books);
      library = [...library.filter((entry) => !books.some((b) => b.hash === entry.hash)), ...books];
    },
    config: () => f.config,
    saveConfig: async (patch) => void Object.assign(f.config, patch),
    fetchStatus: async () => {
      log("status");
      const next = f.answers.shift() ?? new Error("no answer");
      if (next instanceof Error) throw next;
      return next;
    },
    startConversion: async () => (log("start"), { code: 0 }),
    briefInfo: async () => (log("brief"), { code: 0, data: {} }),
    addBooksMetadata: async () => (log("metadata"), { code: 0 }),
    enqueueUpload: async () => (log("enqueue"), "task-1"),
    waitForTransfer: async (_task, onProgress) => {
      log("wait");
      onProgress({ progress: 5, total: 10 });
    },
    importEpub: async () => ({ hash: "epubhash", title: "Imported", format: "EPUB" }),
    bookSources: async () => ["http://127.0.0.1/files/manual.pdf"],
    readLocalFile: async () => PDF_BYTES,
    deleteLocalFile: async () => void log("delete"),
    downloadFile: async () => void log("download"),
    addPendingNotice: () => log("pending"),
    takePendingNotice: () => true,
    markShown: () => log("shown"),
    publish: ({ percent, text, params }) => {
      f.published.push(percent);
      f.shown.push(params ? `${text} ${JSON.stringify(params)}` : text);
    },
    warn: (key) => f.errors.push(key),
    error: (key) => f.errors.push(key),
    showFailureNotice: (retry) => {
      log("failure");
      f.retry = retry;
    },
    closeFailureNotice: () => undefined,
    showLasting: () => () => undefined,
    askCompleted: async () => (log("dialog"), false),
    showBadge: () => log("badge"),
    usage: () => undefined,
    saveProgress: async ({ bookKey, fraction, location }) =>
      void f.progress.push({ bookKey, fraction, location }),
    stopSpeech: () => log("tts-stop"),
    closeView: () => log("close"),
    openReader: (key, query) => void f.opened.push([key, query]),
    now: () => 1000,
    ...overrides,
  };
  return f;
}
