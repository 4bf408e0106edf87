// The library actions and the open flow bound to the running page: the shared stores, the local
// facade, the transfer queue, the service API and the page's messages and dialogs.
import { navigate, goToSignIn, openReader } from "@/frame/navigation/navigate";
import { logger } from "@/log";
import { apiBase, eventBus, httpClient, type Envelope } from "@/services";
import {
  bookDataStore,
  currentDatabaseName,
  enqueueTransfer,
  getAppService,
  groupStore,
  libraryStore,
  localFacade,
  waitForTransfer,
  type GroupItem,
  type JsonObject,
  type LibraryEnv,
} from "@/store";
import type { LibraryEntry } from "@/store/library";
import {
  checkSharedBeforeDelete,
  createDetailCache,
  openBook,
  type DeleteCheckDeps,
  type LibraryBook,
  type LibraryGroup,
  type PreCheckAnswer,
} from "@/store/shelf";
import { create } from "zustand";
import { createLibraryActions, type ActionDeps, type Notifier, type ShelfService } from "./handlers";

export const libraryEnv: LibraryEnv = { getAppService };

/** Upload progress per reader key, in percent; -1 marks a failed upload. */
export const useUploadProgress = create<{ progress: Record<string, number> }>(() => ({ progress: {} }));

function setUploadProgress(key: string, percent: number | null): void {
  useUploadProgress.setState((state) => {
    const progress = { ...state.progress };
    if (percent === null) delete progress[key];
    else progress[key] = percent;
    return { progress };
  });
}

const asEntry = (book: LibraryBook) => book as unknown as LibraryEntry;

export async function updateBook(book: LibraryBook): Promise<void> {
  await libraryStore.getState().updateBook(libraryEnv, asEntry(book));
}

function patchOpenReader(fields: Partial<LibraryBook>): void {
  bookDataStore.getState().patchOpenReaderBooksByIdentity(fields as JsonObject as never);
}

function log(message: string, error: unknown): void {
  logger.warn(message, { error: error instanceof Error ? error.message : String(error) });
}

export const detailCache = createDetailCache({
  now: () => Date.now(),
  signedIn: () => currentDatabaseName() !== "AppFileSystem",
  fetchDetail: async (id, signal) => {
    const answer = await httpClient.get<Envelope<JsonObject>>(
      `${apiBase}/bookshelves/books/${encodeURIComponent(id)}`,
      {
        signal,
        silent: true,
      },
    );
    return answer.data ?? {};
  },
  loadConfig: async (book) => {
    const service = await getAppService();
    return service.loadBookConfig(book, {});
  },
  library: () => libraryStore.getState().library as unknown as LibraryBook[],
  save: async (book, config, partner) => {
    const service = await getAppService();
    await updateBook(book);
    await service.saveBookConfig(book, config);
    if (partner) await updateBook({ ...partner.book, fraction: partner.fraction });
  },
  patchOpenReader: (book) =>
    patchOpenReader({
      hash: book.hash,
      bookId: book.bookId,
      sourceBookId: book.sourceBookId,
      title: book.title,
    }),
});

/** Fetches a book kept only on the service, asking for a fresh address when the stored one fails. */
export async function downloadShelfBook(target: LibraryBook): Promise<LibraryBook> {
  const service = await getAppService();
  const done = await detailCache.downloadWithAddressRefresh({ ...target }, async (candidate) => {
    await service.downloadBook(candidate as never);
    return candidate;
  });
  return { ...done, downloadedAt: done.downloadedAt ?? Date.now() };
}

export interface PageUi {
  notify: Notifier;
  confirm: ActionDeps["confirm"];
  confirmShared: DeleteCheckDeps["confirm"];
}

export function createPageActions(ui: PageUi) {
  const deleteCheckDeps: DeleteCheckDeps = {
    online: () => navigator.onLine && currentDatabaseName() !== "AppFileSystem",
    preCheck: async (bookIds) => {
      const answer = await httpClient.post<Envelope<PreCheckAnswer>>(
        `${apiBase}/bookshelves/books/pre-check`,
        { bookIds },
        { silent: true },
      );
      return answer.data ?? {};
    },
    confirm: ui.confirmShared,
    log,
  };
  const deps: ActionDeps = {
    service: () => getAppService() as unknown as Promise<ShelfService>,
    database: currentDatabaseName,
    signedIn: () => currentDatabaseName() !== "AppFileSystem",
    library: () => libraryStore.getState().library as unknown as LibraryBook[],
    groups: () => groupStore.getState().list as unknown as LibraryGroup[],
    updateBook,
    removeBooks: (hashes) => libraryStore.getState().removeBooks(libraryEnv, hashes),
    deleteGroups: (ids) => groupStore.getState().deleteGroup(ids),
    applyPins: (books, groups) => {
      const library = libraryStore.getState().library.map((entry) => {
        const changed = books.get(entry.hash);
        return changed ? asEntry(changed) : entry;
      });
      libraryStore.getState().setLibrary(library);
      const list = groupStore
        .getState()
        .list.map((item) => (groups.get(item.groupId) as GroupItem | undefined) ?? item);
      groupStore.getState().setList(list);
    },
    facade: {
      addBooksMetadata: (books) => localFacade.addBooksMetadata(books),
      pinShelfBooks: (items) => localFacade.pinShelfBooks(items),
      pinShelfGroups: (items) => localFacade.pinShelfGroups(items),
    },
    enqueueUpload: (database, book) => enqueueTransfer(database, book, "file.upload"),
    waitForTransfer: (database, taskId, onProgress) => waitForTransfer(database, taskId, onProgress as never),
    setUploadProgress,
    emit: (event) => {
      eventBus.dispatch(event).catch((error: unknown) => log(`[书架] ${event}`, error));
    },
    notify: ui.notify,
    confirm: ui.confirm,
    deleteCheck: (request) => checkSharedBeforeDelete(request, deleteCheckDeps),
    openReader: (key) => openReader(key),
    goToSignIn,
    patchOpenReader,
    log,
    now: () => Date.now(),
  };
  const actions = createLibraryActions(deps);

  const open = (book: LibraryBook) =>
    openBook(book, {
      library: deps.library,
      signedIn: deps.signedIn,
      downloadBook: downloadShelfBook,
      saveBook: updateBook,
      refreshDetail: (target) => detailCache.refresh(target),
      openReader: (key) => openReader(key),
    });

  return { ...actions, open, deps };
}

export type PageActions = ReturnType<typeof createPageActions>;

export { navigate };
