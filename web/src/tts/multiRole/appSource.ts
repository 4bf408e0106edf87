// The open book's file put on the service through the page's library: the service's brief record,
// the library's entry, the app service's upload and the transfer queue's wait.
import { readerFacade } from "@/reader/facade";
import { eventBus, fetchBookBrief } from "@/services";
import {
  currentDatabaseName,
  getAppService,
  libraryStore,
  localFacade,
  waitForTransfer,
  type BookRecord,
} from "@/store";
import { ensureSourceOnService, UPLOAD_PERCENT_EVENT } from "./source";

const shelfRecord = (hash: string) => libraryStore.getState().library.find((entry) => entry.hash === hash);

/** Uploads the open book unless the service has its file; its service id afterwards. */
export async function ensureBookSource(bookKey: string): Promise<string | undefined> {
  const opened = readerFacade().bookData.get(bookKey)?.book as BookRecord | null | undefined;
  if (!opened) throw new Error("No open book");
  // The shelf's record is newer than the one the reader opened with.
  const book = shelfRecord(opened.hash) ?? opened;
  const database = currentDatabaseName();
  await ensureSourceOnService(book, {
    brief: fetchBookBrief,
    addBooksMetadata: (books) => localFacade.addBooksMetadata(books as never),
    uploadBook: async () => (await (await getAppService()).uploadBook(book)).taskId,
    waitForTransfer: (taskId, onProgress) => waitForTransfer(database, taskId, onProgress as never),
    percent: (percent) => void eventBus.dispatch(UPLOAD_PERCENT_EVENT, { bookKey, percent }),
  });
  return shelfRecord(book.hash)?.bookId ?? book.bookId ?? undefined;
}
