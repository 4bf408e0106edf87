// The library's actions: upload, download, delete, rename, move, pin and cover update. Each
// reports its failure with its own message and leaves the stores as they were before the failed
// step. Everything they touch comes in through `ActionDeps`, so the page wires the real stores
// and tests wire fakes.
import { serviceTime } from "@/store/sync/shelfRules";
import {
  isDeleteControlFlow,
  isGroup,
  isSampleBook,
  pinChanges,
  readerKey,
  type DeleteHelper,
  type DeleteKind,
  type LibraryBook,
  type LibraryGroup,
  type ShelfItem,
} from "@/store/shelf";
import { clearNotices } from "./pdfNotices";

/** The app-service operations the actions use. */
export interface ShelfService {
  deleteBooksInBatch(books: LibraryBook[], includingUploaded: boolean): Promise<void>;
  renameBook(book: LibraryBook, title: string): Promise<void>;
  setBookGroup(books: LibraryBook[], groupId: string | null): Promise<void>;
  uploadBook(book: LibraryBook): Promise<{ queued: true; taskId: string }>;
  downloadBook(book: LibraryBook, onlyCover?: boolean): Promise<void>;
}

export interface FacadePort {
  addBooksMetadata(books: Record<string, unknown>[]): Promise<{ code: number }>;
  pinShelfBooks(items: Record<string, unknown>[]): Promise<{ code: number }>;
  pinShelfGroups(items: Record<string, unknown>[]): Promise<{ code: number }>;
}

export interface Notifier {
  success(key: string, options?: { count?: number; onView?: () => void; id?: string }): void;
  error(key: string): void;
  /** A message that stays until replaced by the next message of the same book. */
  lasting(key: string, id: string): void;
}

export interface ConfirmRequest {
  title: string;
  content: string;
  count?: number;
}

export interface ActionDeps {
  service: () => Promise<ShelfService>;
  database: () => string;
  signedIn: () => boolean;
  library: () => readonly LibraryBook[];
  groups: () => readonly LibraryGroup[];
  updateBook: (book: LibraryBook) => Promise<void>;
  removeBooks: (hashes: readonly string[]) => Promise<void>;
  deleteGroups: (ids: readonly string[]) => Promise<boolean>;
  /** Writes the pin fields into the library and group stores. */
  applyPins: (books: Map<string, LibraryBook>, groups: Map<string, LibraryGroup>) => void;
  facade: FacadePort;
  enqueueUpload: (database: string, book: LibraryBook) => Promise<string>;
  waitForTransfer: (
    database: string,
    taskId: string,
    onProgress: (progress: { progress: number; total: number }) => void,
  ) => Promise<unknown>;
  setUploadProgress: (key: string, percent: number | null) => void;
  emit: (event: "libraryPush" | "libraryPull") => void;
  notify: Notifier;
  confirm: (request: ConfirmRequest) => Promise<boolean>;
  deleteCheck: (request: {
    type: DeleteKind;
    books: LibraryBook[];
    delHelper: DeleteHelper;
  }) => Promise<void>;
  openReader: (key: string) => void;
  goToSignIn: () => void;
  patchOpenReader: (fields: Partial<LibraryBook>) => void;
  log: (message: string, error: unknown) => void;
  now: () => number;
}

export const NOT_AUTHENTICATED = "Not authenticated";
export const UPLOAD_PROGRESS_INTERVAL_MS = 500;
export const DONE_MARK_MS = 500;

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** The book and its derived copies (distinct by local identity). */
function withCopies(books: readonly LibraryBook[], library: readonly LibraryBook[]): LibraryBook[] {
  const out = new Map<string, LibraryBook>();
  const add = (book: LibraryBook) =>
    out.set(book.localId ?? `${book.sourceBookId ? "d" : "o"}:${book.hash}:${book.bookId ?? ""}`, book);
  for (const book of books) {
    add(book);
    if (book.sourceBookId) continue;
    for (const copy of library) {
      if (copy.sourceBookId && (copy.sourceBookId === book.bookId || copy.sourceBookId === book.hash))
        add(copy);
    }
  }
  return [...out.values()];
}

const needsConversion = (book: LibraryBook) =>
  Boolean(book.needTransform) || [2, 3].includes(Number(book.status));

export function createLibraryActions(deps: ActionDeps) {
  async function upload(book: LibraryBook): Promise<void> {
    const key = readerKey(book);
    let last = 0;
    const onProgress = ({ progress, total }: { progress: number; total: number }) => {
      const now = deps.now();
      const percent = progress < 0 ? -1 : total > 0 ? Math.round((progress / total) * 100) : 0;
      if (percent !== 100 && percent !== -1 && now - last < UPLOAD_PROGRESS_INTERVAL_MS) return;
      last = now;
      deps.setUploadProgress(key, percent);
    };
    try {
      const service = await deps.service();
      const database = deps.database();
      let taskId: string;
      if (book.bookId) {
        if (!book.synced) {
          await deps.facade.addBooksMetadata([
            {
              bookId: book.bookId,
              sourceFileMd5: book.hash,
              title: book.title,
              author: book.author,
              groupId: book.groupId,
            },
          ]);
        }
        taskId = await deps.enqueueUpload(database, book);
      } else {
        taskId = (await service.uploadBook(book)).taskId;
      }
      deps.setUploadProgress(key, 0);
      await deps.waitForTransfer(database, taskId, onProgress);
      deps.setUploadProgress(key, 100);
      // The done mark shows for half a second.
      setTimeout(() => deps.setUploadProgress(key, null), DONE_MARK_MS);
      const current =
        deps
          .library()
          .find((entry) => entry.hash === book.hash && !!entry.sourceBookId === !!book.sourceBookId) ?? book;
      await deps.updateBook({ ...current, cloudSyncFailed: false });
      deps.emit("libraryPush");
      if (needsConversion(book)) deps.notify.lasting("reader_pdf_converting", key);
      else deps.notify.success("common_done", { onView: () => deps.openReader(key), id: key });
    } catch (error) {
      deps.setUploadProgress(key, -1);
      if (messageOf(error).includes(NOT_AUTHENTICATED)) {
        deps.goToSignIn();
        return;
      }
      deps.log("[书架] 上传失败", error);
      await deps.updateBook({ ...book, cloudSyncFailed: true }).catch(() => undefined);
      deps.notify.error("library_upload_fail");
    }
  }

  async function download(book: LibraryBook): Promise<LibraryBook | null> {
    try {
      const service = await deps.service();
      const copy = { ...book };
      await service.downloadBook(copy);
      const done = { ...copy, downloadedAt: copy.downloadedAt ?? deps.now() };
      await deps.updateBook(done);
      deps.notify.success("library_download_success");
      return done;
    } catch (error) {
      deps.log("[书架] 下载失败", error);
      deps.notify.error("library_download_fail");
      return null;
    }
  }

  async function makeAvailable(book: LibraryBook): Promise<LibraryBook | null> {
    if (!book.uploadedAt || book.downloadedAt) return book;
    return download(book);
  }

  /** Deletes books with their copies; the service deletion only for an account. */
  async function removeBooks(books: readonly LibraryBook[]): Promise<void> {
    const all = withCopies(books, deps.library());
    const service = await deps.service();
    await service.deleteBooksInBatch(all, deps.signedIn());
    await deps.removeBooks(all.map((book) => book.hash));
    clearNotices(all);
    deps.emit("libraryPull");
  }

  /** Runs a delete flow; the shared-book check's control-flow errors end it quietly. */
  async function guarded(flow: () => Promise<void>, failure: string): Promise<void> {
    try {
      await flow();
    } catch (error) {
      if (isDeleteControlFlow(error)) return;
      deps.log("[书架] 删除失败", error);
      deps.notify.error(failure);
    }
  }

  function deleteBook(book: LibraryBook): Promise<void> {
    return guarded(async () => {
      const helper: DeleteHelper = async (books) => {
        await removeBooks(books);
        deps.notify.success("library_delete_success");
      };
      await deps.deleteCheck({ type: "book", books: [book], delHelper: helper });
      const confirmed = await deps.confirm({
        title: "library_delete_title",
        content: "library_delete_permanent",
      });
      if (!confirmed) return;
      await helper([book], []);
    }, "library_delete_fail");
  }

  /** Deletes groups and books; books of the groups go too, except shared ones kept by the check. */
  async function removeItems(
    groups: readonly LibraryGroup[],
    books: readonly LibraryBook[],
    keptIds: readonly string[],
  ) {
    const kept = new Set(keptIds);
    const groupBooks = groups.flatMap((group) => group.books);
    const service = await deps.service();
    if (groupBooks.length > 0) await service.setBookGroup([...groupBooks], null);
    const doomed = [...books, ...groupBooks].filter((book) => !book.bookId || !kept.has(book.bookId));
    if (doomed.length > 0) await removeBooks(doomed);
    if (groups.length > 0 && !(await deps.deleteGroups(groups.map((group) => group.groupId)))) {
      throw new Error("Failed to delete groups");
    }
    deps.emit("libraryPull");
  }

  function deleteItems(items: readonly ShelfItem[]): Promise<void> {
    const groups = items.filter(isGroup);
    const books = items.filter((item): item is LibraryBook => !isGroup(item));
    const success = items.length > 1 ? "library_batch_delete_success" : "library_delete_success";
    const failure = items.length > 1 ? "library_batch_delete_failed" : "library_delete_fail";
    return guarded(async () => {
      const everyBook = [...books, ...groups.flatMap((group) => group.books)];
      const helper: DeleteHelper = async (kept, sharedIds) => {
        const keptSet = new Set(kept);
        await removeItems(
          groups,
          books.filter((book) => keptSet.has(book)),
          sharedIds,
        );
        deps.notify.success(success);
      };
      const type: DeleteKind = groups.length === 0 ? "book" : books.length === 0 ? "group" : "both";
      await deps.deleteCheck({ type, books: everyBook, delHelper: helper });
      const single = items.length === 1 && groups.length === 1;
      const confirmed = await deps.confirm(
        single
          ? { title: "library_collection_delete_confirm", content: "library_collection_delete_with_books" }
          : {
              title: "library_batch_delete_title",
              content: "library_batch_delete_confirm",
              count: items.length,
            },
      );
      if (!confirmed) return;
      await helper(everyBook, []);
    }, failure);
  }

  async function rename(book: LibraryBook, title: string): Promise<boolean> {
    try {
      const service = await deps.service();
      const copy = { ...book };
      await service.renameBook(copy, title);
      await deps.updateBook(copy);
      deps.patchOpenReader({ hash: book.hash, bookId: book.bookId, sourceBookId: book.sourceBookId, title });
      deps.emit("libraryPull");
      deps.notify.success("library_rename_success");
      return true;
    } catch (error) {
      deps.log("[书架] 重命名失败", error);
      deps.notify.error("library_rename_failed");
      return false;
    }
  }

  async function moveToGroup(books: readonly LibraryBook[], groupId: string | null): Promise<boolean> {
    try {
      const service = await deps.service();
      const copies = books.map((book) => ({ ...book }));
      await service.setBookGroup(copies, groupId);
      for (const copy of copies) await deps.updateBook(copy);
      for (const copy of copies)
        deps.patchOpenReader({
          hash: copy.hash,
          bookId: copy.bookId,
          sourceBookId: copy.sourceBookId,
          groupId: copy.groupId ?? null,
        });
      deps.emit("libraryPull");
      return true;
    } catch (error) {
      deps.log("[书架] 移动分组失败", error);
      deps.notify.error("common_operation_failed");
      return false;
    }
  }

  async function pin(items: readonly ShelfItem[], pinned: boolean): Promise<boolean> {
    const changes = pinChanges(items, pinned, deps.now());
    const groupChanges = changes.filter((change) => isGroup(change.item));
    const bookChanges = changes.filter((change) => !isGroup(change.item));
    try {
      const [groupAnswer, bookAnswer] = await Promise.all([
        groupChanges.length
          ? deps.facade.pinShelfGroups(
              groupChanges.map(({ item, pinTime }) => ({
                groupId: (item as LibraryGroup).groupId,
                pinned,
                pinTime,
              })),
            )
          : Promise.resolve({ code: 0 }),
        bookChanges.length
          ? deps.facade.pinShelfBooks(
              bookChanges.map(({ item, pinTime }) => ({
                bookId: (item as LibraryBook).bookId,
                pinned,
                pinTime,
              })),
            )
          : Promise.resolve({ code: 0 }),
      ]);
      if (groupAnswer.code !== 0 || bookAnswer.code !== 0) throw new Error("pin refused");
      const books = new Map<string, LibraryBook>();
      for (const { item, pinTime } of bookChanges) {
        const book = { ...(item as LibraryBook) };
        if (pinned) Object.assign(book, { pinned, pinTime });
        else {
          delete book.pinned;
          delete book.pinTime;
        }
        books.set(book.hash, book);
      }
      const groups = new Map<string, LibraryGroup>();
      for (const { item, pinTime } of groupChanges) {
        const group = { ...(item as LibraryGroup) };
        if (pinned) Object.assign(group, { pinned, pinTime });
        else {
          delete group.pinned;
          delete group.pinTime;
        }
        groups.set(group.groupId, group);
      }
      deps.applyPins(books, groups);
      return true;
    } catch (error) {
      deps.log("[书架] 置顶失败", error);
      deps.notify.error("common_operation_failed");
      return false;
    }
  }

  return { upload, download, makeAvailable, deleteBook, deleteItems, rename, moveToGroup, pin };
}

export type LibraryActions = ReturnType<typeof createLibraryActions>;

/** Whether an upload mark shows failure: -1 progress, an old unbound upload, or a failed sync. */
export function uploadMark(
  book: LibraryBook,
  progress: number | null | undefined,
  signedIn: boolean,
  now: number,
): "uploading" | "done" | "failed" | null {
  if (progress !== null && progress !== undefined) {
    if (progress < 0) return "failed";
    return progress >= 100 ? "done" : "uploading";
  }
  if (book.cloudSyncFailed) return "failed";
  if (signedIn && book.uploadedAt && !book.bookId && now - serviceTime(book.uploadedAt) > 10_000)
    return "failed";
  return null;
}

export { isSampleBook };
