// The share panel bound to the running page: the service's share calls, the local facade, the
// transfer queue and the shared library stores.
import { shareApi } from "@/services/share";
import {
  bookDataStore,
  currentDatabaseName,
  enqueueTransfer,
  getAppService,
  libraryStore,
  localFacade,
  waitForTransfer,
  type JsonObject,
} from "@/store";
import type { LibraryEntry } from "@/store/library";
import type { LibraryBook } from "@/store/shelf";
import type { CheckAnswerItem, ShareDeps, ShareEnvelope, ShareLink } from "./panelFlow";
import { shareLog } from "./shareLog";

export function pageShareDeps(): ShareDeps {
  return {
    checkSensitive: (items) => shareApi.checkSensitive(items) as Promise<ShareEnvelope<CheckAnswerItem[]>>,
    listShelfBooks: () => localFacade.listShelfBooks(),
    addBooksMetadata: (items) => localFacade.addBooksMetadata(items as JsonObject[]),
    uploadFile: async (book) => {
      const database = currentDatabaseName();
      const taskId = await enqueueTransfer(database, book, "file.upload");
      await waitForTransfer(database, taskId);
    },
    library: () => libraryStore.getState().library as unknown as LibraryBook[],
    updateBook: (book) =>
      libraryStore.getState().updateBook({ getAppService }, book as unknown as LibraryEntry),
    patchOpenReader: (fields) =>
      bookDataStore.getState().patchOpenReaderBooksByIdentity(fields as JsonObject as never),
    createShare: (bookIds) => shareApi.createShare(bookIds) as Promise<ShareEnvelope<ShareLink>>,
    log: shareLog,
    now: () => Date.now(),
  };
}
