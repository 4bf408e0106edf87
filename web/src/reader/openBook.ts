// Loading a book for the reader (`initViewState`): find its library record (or bring a cloud-only
// book down from the service), refresh it from the service's detail, load its file and config,
// open the file with the engine and put the book and its effective view settings in the stores.
import { openBookDocument, type PasswordPrompt } from "./bookOpener";
import { readerFacade, type BookConfig, type ReaderLibraryEntry } from "./facade";
import { findLibraryRecord, libraryRecordFromShelfEntry, numberContents } from "./lookup";
import { DOWNLOAD_FAILED_MESSAGE, LOAD_FAILED_MESSAGE, errorMessageOf } from "./openErrors";
import { effectiveViewSettings } from "./settings/effective";
import { EMPTY_VIEW_STATE, useReaderStore } from "./stores/readerStore";

export const OPEN_MESSAGES = {
  remoteListFailed: "Retry remote bookList error",
  bookNotFound: "Book not found",
} as const;

export interface InitViewStateOptions {
  key: string;
  isPrimary?: boolean;
  forceReload?: boolean;
  onPdfPassword?: PasswordPrompt;
}

const isPdf = (book: ReaderLibraryEntry) => String(book.format).toUpperCase() === "PDF";

function replaceInLibrary(book: ReaderLibraryEntry, match: (b: ReaderLibraryEntry) => boolean): void {
  const { library } = readerFacade();
  library.set(library.get().map((b) => (match(b) ? book : b)));
}

async function saveRecords(books: ReaderLibraryEntry[]): Promise<void> {
  if (!books.length) return;
  const service = await readerFacade().appService();
  await service.saveLibraryBooks(books);
}

/** The library record of a key; a book the library does not hold is looked up on the service,
 * downloaded and saved. */
async function libraryRecordOf(key: string): Promise<ReaderLibraryEntry> {
  const facade = readerFacade();
  const found = findLibraryRecord(facade.library.get(), key);
  if (found) return found;
  const answer = await facade.fetchBookshelf();
  if (answer.code !== 0) throw new Error(OPEN_MESSAGES.remoteListFailed);
  const entry = (answer.data ?? []).find((e) => e.bookId === key);
  if (!entry) throw new Error(OPEN_MESSAGES.bookNotFound);
  // The local facade lists records already in library form; a service entry is turned into one.
  const record =
    typeof entry.hash === "string" && entry.hash && typeof entry.format === "string" && entry.format
      ? (entry as unknown as ReaderLibraryEntry)
      : libraryRecordFromShelfEntry(entry);
  facade.library.set([record, ...facade.library.get()]);
  const downloaded = await facade.downloadBook(record);
  replaceInLibrary(downloaded, (b) => b === record || (b.bookId === record.bookId && !b.sourceBookId));
  await saveRecords([downloaded]);
  return downloaded;
}

/** Points a derived book's source at it as the book read last; an own book reads itself. */
async function markLastRead(record: ReaderLibraryEntry): Promise<ReaderLibraryEntry> {
  const facade = readerFacade();
  if (record.sourceBookId) {
    const source = facade.library
      .get()
      .find((b) => !b.sourceBookId && (b.bookId === record.sourceBookId || b.hash === record.sourceBookId));
    if (source && source.lastReadBookHash !== record.hash) {
      const next = { ...source, lastReadBookHash: record.hash };
      replaceInLibrary(next, (b) => b === source);
      await saveRecords([next]);
    }
    return record;
  }
  if (!record.lastReadBookHash) return record;
  const { lastReadBookHash: _cleared, ...rest } = record;
  const next = rest as ReaderLibraryEntry;
  replaceInLibrary(next, (b) => b === record);
  await saveRecords([next]);
  return next;
}

async function loadContent(record: ReaderLibraryEntry) {
  const facade = readerFacade();
  const service = await facade.appService();
  const settings = facade.settings.get()!;
  try {
    return await service.loadBookContent(record, settings);
  } catch (error) {
    if (errorMessageOf(error) !== DOWNLOAD_FAILED_MESSAGE) throw error;
    const downloaded = await facade.downloadBook(record);
    replaceInLibrary(downloaded, (b) => b.hash === record.hash && b.bookId === record.bookId);
    return service.loadBookContent(downloaded, settings);
  }
}

/** The record as the library holds it now (the detail refresh may have replaced it). */
const currentRecord = (record: ReaderLibraryEntry) =>
  readerFacade()
    .library.get()
    .find((b) => b.hash === record.hash && !!b.sourceBookId === !!record.sourceBookId) ?? record;

async function loadBook(key: string, onPdfPassword: PasswordPrompt | undefined): Promise<void> {
  const facade = readerFacade();
  let record = await libraryRecordOf(key);
  await facade.refreshBookDetail(record).catch(() => undefined);
  record = await markLastRead(currentRecord(record));
  const startId = record.bookId;
  const content = await loadContent(record);
  record = currentRecord(content.book);
  const opened = await openBookDocument(content.file, { bookKey: key, onPdfPassword });
  if (opened.passwordAsked && !record.pdfEncrypted) {
    record = { ...record, pdfEncrypted: true };
    replaceInLibrary(record, (b) => b.hash === record.hash && b.bookId === startId);
    await saveRecords([record]);
  }
  await numberContents(opened.book);
  const latest = currentRecord(record);
  const book: ReaderLibraryEntry = { ...record, fraction: latest.fraction, curLocation: latest.curLocation };
  if (latest.bookId && latest.bookId !== startId) {
    book.bookId = latest.bookId;
    const renamed = facade.library
      .get()
      .filter((b) => b.sourceBookId !== undefined && b.sourceBookId === startId)
      .map((b) => ({ ...b, sourceBookId: latest.bookId }));
    for (const derived of renamed)
      replaceInLibrary(derived, (b) => b.hash === derived.hash && !!b.sourceBookId);
    await saveRecords(renamed);
  }
  facade.bookData.set(key, {
    id: key,
    book,
    file: content.file,
    config: content.config as BookConfig,
    bookDoc: opened.book,
  });
}

/** Loads the book of `key` into the stores and creates its view state; throws the failure's message. */
export async function initViewState(options: InitViewStateOptions): Promise<void> {
  const { key, isPrimary = true, forceReload = false } = options;
  const store = useReaderStore.getState();
  store.putViewState(key, { ...EMPTY_VIEW_STATE, loading: true });
  try {
    const facade = readerFacade();
    if (!facade.bookData.get(key)?.bookDoc || forceReload) await loadBook(key, options.onPdfPassword);
    const data = facade.bookData.get(key);
    const settings = facade.settings.get();
    if (!data?.book || !settings) throw new Error(LOAD_FAILED_MESSAGE);
    const viewSettings = effectiveViewSettings({
      globalViewSettings: settings.globalViewSettings,
      globalPdfViewSettings: settings.globalPdfViewSettings,
      isGlobal: facade.settings.isFontLayoutSettingsGlobal(),
      config: data.config ?? {},
      isPdf: isPdf(data.book),
    });
    useReaderStore.getState().putViewState(key, {
      key,
      view: null,
      isPrimary,
      loading: false,
      error: null,
      progress: null,
      ribbonVisible: false,
      viewSettings,
    });
  } catch (error) {
    const message = errorMessageOf(error) || LOAD_FAILED_MESSAGE;
    useReaderStore.getState().putViewState(key, { ...EMPTY_VIEW_STATE, loading: false, error: message });
    throw new Error(message, { cause: error });
  }
}

/** One load at a time: a second call waits for the one running, then runs. */
let inFlight: Promise<void> = Promise.resolve();
export function initViewStateOnce(options: InitViewStateOptions): Promise<void> {
  const run = inFlight.then(
    () => initViewState(options),
    () => initViewState(options),
  );
  inFlight = run.catch(() => undefined);
  return run;
}
