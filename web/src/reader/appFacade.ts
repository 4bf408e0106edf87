// The reader's library side bound to the application: the shared stores, the local facade and
// library command entry, the app service, the book detail cache of the library actions and the
// service clock the sync engine measured. Importing it installs the binding.
import {
  GUEST_DATABASE,
  assertCurrentAccount,
  bookDataStore,
  currentDatabaseName,
  getAppService,
  getRecord,
  libraryStore,
  librarySummary,
  localFacade,
  runLibraryCommand,
  settingsStore,
  type CheckpointRecord,
  type JsonObject,
  type LibraryEnv,
} from "@/store";
import { detailCache } from "@/app/library/actions/wiring";
import type { LibraryBook } from "@/store/shelf";
import {
  installReaderFacade,
  type BookData,
  type ReaderAppService,
  type ReaderFacade,
  type ReaderLibraryEntry,
  type ReaderSettings,
} from "./facade";

const env: LibraryEnv = { getAppService };

// The offset between the service's clock and ours, as the sync engine measured it last; read when
// the reader starts so that saving a position never waits on the database.
let clockOffset = 0;
async function refreshClockOffset(): Promise<void> {
  const record = await getRecord<CheckpointRecord>(currentDatabaseName(), "checkpoints", "clockOffset").catch(
    () => undefined,
  );
  clockOffset = Number(record?.value) || 0;
}

const asEntries = (books: unknown) => books as ReaderLibraryEntry[];

async function appService(): Promise<ReaderAppService> {
  const service = await getAppService();
  void refreshClockOffset();
  return {
    loadSettings: async () => (await service.loadSettings()) as unknown as ReaderSettings,
    loadLibraryBooks: async () => asEntries(await service.loadLibraryBooks()),
    saveLibraryBooks: (books) => service.saveLibraryBooks(books),
    loadBookConfig: (book, settings) => service.loadBookConfig(book, settings),
    loadBookContent: async (book, settings) => {
      const content = await service.loadBookContent(book, settings);
      return { book: content.book as ReaderLibraryEntry, file: content.file, config: content.config };
    },
  };
}

export const applicationReaderFacade: ReaderFacade = {
  appService,
  currentAccount: () => {
    const name = currentDatabaseName();
    return name === GUEST_DATABASE ? null : name;
  },
  settings: {
    get: () => {
      const settings = settingsStore.getState().settings as Partial<ReaderSettings>;
      return settings.globalViewSettings ? (settings as ReaderSettings) : null;
    },
    load: (settings) => settingsStore.getState().setSettings(settings),
    set: (settings) => settingsStore.getState().editSettings(settings),
    save: (settings) => settingsStore.getState().saveSettings(env, settings),
    isFontLayoutSettingsGlobal: () => settingsStore.getState().isFontLayoutSettingsGlobal,
  },
  library: {
    get: () => asEntries(libraryStore.getState().library),
    set: (books) => libraryStore.getState().setLibrary(books as never),
  },
  bookData: {
    get: (key) => (bookDataStore.getState().getBookData(key) as BookData | undefined) ?? null,
    set: (key, data) => bookDataStore.getState().initBookData(key, data as never),
    setConfig: (key, patch) => {
      const config = bookDataStore.getState().getConfig(key);
      if (config) bookDataStore.getState().setConfig(key, { ...config, ...patch } as JsonObject);
    },
    saveConfig: (key, config, settings) => bookDataStore.getState().saveConfig(env, key, config, settings),
    remove: (key) => {
      const { [key]: _gone, ...rest } = bookDataStore.getState().booksData;
      bookDataStore.setState({ booksData: rest });
    },
  },
  // "read" changes nothing: it proves the account is still the current one and answers the summary.
  runLibraryCommand: async (account, command) =>
    command.kind === "read"
      ? librarySummary(assertCurrentAccount(account))
      : runLibraryCommand(account, command),
  fetchBookshelf: async () => {
    const answer = await localFacade.listShelfBooks();
    return { code: answer.code, data: (answer.data ?? []) as never };
  },
  refreshBookDetail: async (book) => {
    await detailCache.refresh(book as unknown as LibraryBook);
  },
  downloadBook: async (book) => {
    const service = await getAppService();
    const done = await detailCache.downloadWithAddressRefresh(
      { ...book } as unknown as LibraryBook,
      async (candidate) => {
        await service.downloadBook(candidate as never);
        return candidate;
      },
    );
    return { ...(done as unknown as ReaderLibraryEntry), downloadedAt: done.downloadedAt ?? Date.now() };
  },
  serviceNow: () => Date.now() + clockOffset,
};

installReaderFacade(applicationReaderFacade);
