// An in-memory library side for the reader's tests: stores as plain maps, the service calls as
// functions a test replaces, and a record of what was saved.
import type {
  BookConfig,
  BookData,
  BookshelfEntry,
  LibraryCommandSummary,
  ReaderFacade,
  ReaderLibraryEntry,
  ReaderSettings,
} from "@/reader/facade";

export interface MemoryWorld {
  facade: ReaderFacade;
  library: ReaderLibraryEntry[];
  bookData: Map<string, BookData>;
  files: Map<string, File>;
  configs: Map<string, BookConfig>;
  saved: ReaderLibraryEntry[][];
  calls: string[];
  shelf: { code: number; data: BookshelfEntry[] };
  failDownloadsOnce: Set<string>;
  settings: ReaderSettings;
}

export const DOWNLOAD_FAILED = "Failed to download book file";

export function memoryWorld(): MemoryWorld {
  const world: MemoryWorld = {
    library: [],
    bookData: new Map(),
    files: new Map(),
    configs: new Map(),
    saved: [],
    calls: [],
    shelf: { code: 0, data: [] },
    failDownloadsOnce: new Set(),
    settings: {
      globalReadSettings: {},
      globalViewSettings: { scrolled: false, maxColumnCount: 2, gapPercentDouble: 5 },
      globalPdfViewSettings: { scrolled: true, maxColumnCount: 1 },
    },
    facade: undefined as unknown as ReaderFacade,
  };
  const summary = (): LibraryCommandSummary => ({ accountId: null, generation: 0, positions: {} });
  world.facade = {
    appService: async () => ({
      loadSettings: async () => world.settings,
      loadLibraryBooks: async () => world.library,
      saveLibraryBooks: async (books) => void world.saved.push(books),
      loadBookConfig: async (book) => world.configs.get(book.hash) ?? {},
      loadBookContent: async (book) => {
        world.calls.push(`content ${book.hash}`);
        const file = world.files.get(book.hash);
        if (!file || world.failDownloadsOnce.delete(book.hash)) throw new Error(DOWNLOAD_FAILED);
        return { book, file, config: world.configs.get(book.hash) ?? {} };
      },
    }),
    currentAccount: () => null,
    settings: {
      get: () => world.settings,
      load: (settings) => void (world.settings = settings),
      set: (settings) => void (world.settings = settings),
      save: async () => void world.calls.push("settings saved"),
      isFontLayoutSettingsGlobal: () => true,
    },
    library: {
      get: () => world.library,
      set: (books) => void (world.library = books),
    },
    bookData: {
      get: (key) => world.bookData.get(key) ?? null,
      set: (key, data) => void world.bookData.set(key, data),
      setConfig: (key, patch) => {
        const data = world.bookData.get(key);
        if (data?.config) world.bookData.set(key, { ...data, config: { ...data.config, ...patch } });
      },
      saveConfig: async (key) => void world.calls.push(`config saved ${key}`),
      remove: (key) => void world.bookData.delete(key),
    },
    runLibraryCommand: async () => summary(),
    fetchBookshelf: async () => {
      world.calls.push("bookshelf");
      return world.shelf;
    },
    refreshBookDetail: async (book) => {
      world.calls.push(`detail ${book.hash}`);
      throw new Error("offline");
    },
    downloadBook: async (book) => {
      world.calls.push(`download ${book.hash}`);
      return { ...book, downloadedAt: 1 };
    },
    serviceNow: () => 5_000,
  };
  return world;
}
