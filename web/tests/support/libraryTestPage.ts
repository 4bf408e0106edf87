// Hooks for the library's browser tests, run in a page beside the real store, sync engine and
// transfer runner: books stored as the import stores them, the library actions as the item menu
// and the failed-upload mark run them, the database's state, and the cover crop.
import { createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { cropCover } from "../../src/app/library/components/coverCrop";
import { BookTile } from "../../src/app/library/components/Tiles";
import { createLibraryActions, type ShelfService } from "../../src/app/library/actions/handlers";
import {
  IndexedDbFileSystem,
  bookFilePath,
  currentDatabaseName,
  enqueueTransfer,
  getAllRecords,
  getAppService,
  libraryStore,
  localFacade,
  runTransfer,
  waitForTransfer,
  type BookRecord,
} from "../../src/store";
import { upsertLibraryBooks, type LibraryEntry } from "../../src/store/library";
import type { LibraryBook } from "../../src/store/shelf";
import { createSyncEngine, sendRequest, type SyncEngine } from "../../src/store/sync";

let engine: SyncEngine | null = null;
let tileRoot: Root | null = null;
const shown: string[] = [];
const env = { getAppService };

const actions = createLibraryActions({
  service: () => getAppService() as unknown as Promise<ShelfService>,
  database: currentDatabaseName,
  signedIn: () => true,
  library: () => libraryStore.getState().library as unknown as LibraryBook[],
  groups: () => [],
  updateBook: (book) => libraryStore.getState().updateBook(env, book as unknown as LibraryEntry),
  removeBooks: (hashes) => libraryStore.getState().removeBooks(env, hashes),
  deleteGroups: () => Promise.resolve(true),
  applyPins: () => undefined,
  facade: localFacade,
  enqueueUpload: (name, book) => enqueueTransfer(name, book, "file.upload"),
  waitForTransfer: (name, id, onProgress) => waitForTransfer(name, id, onProgress as never),
  setUploadProgress: () => undefined,
  emit: () => engine?.refresh(),
  notify: {
    success: (key) => shown.push(`ok:${key}`),
    error: (key) => shown.push(`error:${key}`),
    lasting: (key) => shown.push(`lasting:${key}`),
  },
  confirm: () => Promise.resolve(true),
  deleteCheck: () => Promise.resolve(),
  openReader: () => undefined,
  goToSignIn: () => shown.push("signIn"),
  patchOpenReader: () => undefined,
  log: () => undefined,
  now: () => Date.now(),
});

async function reload(): Promise<void> {
  const service = await getAppService();
  libraryStore.getState().setLibrary(await service.loadLibraryBooks());
}

const entryOf = (bookId: string) => {
  const book = libraryStore.getState().library.find((entry) => entry.bookId === bookId);
  if (!book) throw new Error(`no library entry ${bookId}`);
  return book as unknown as LibraryBook;
};

const libraryTest = {
  /** Signs the page in as `account` and starts the engine against the page's own origin. */
  start(account: string): void {
    localStorage.setItem("user", JSON.stringify({ userId: account }));
    engine?.stop();
    engine = createSyncEngine({
      isVisible: () => true,
      transport: (session, request) =>
        sendRequest((input, init) => fetch(input as string, init), session, request),
    });
    engine.transfer = runTransfer;
    engine.start({ profileId: "p", database: account, generation: 1 });
  },

  /** A book stored on this device only, as the import leaves it for an account. */
  async storeBook(bookId: string, size: number): Promise<void> {
    const name = currentDatabaseName();
    const book: BookRecord = {
      bookId,
      hash: `h-${bookId}`,
      title: `Title ${bookId}`,
      format: "EPUB",
      createdAt: 1_000,
    };
    const bytes = Uint8Array.from({ length: size }, (_, i) => (i * 31 + size) & 0xff);
    await new IndexedDbFileSystem(name).writeFile(bookFilePath(book), "Books", new Blob([bytes]));
    await upsertLibraryBooks(name, [book]);
    await reload();
  },

  /** The upload of the item menu and of the failed-upload mark; answers the messages shown. */
  async upload(bookId: string): Promise<string[]> {
    shown.length = 0;
    await actions.upload(entryOf(bookId));
    return [...shown];
  },

  /**
   * Shows the book's tile as the shelf does for a signed-in account, its menu dispatching as the
   * page does; the test opens the menu and chooses an entry. Answers once the tile is shown.
   */
  showTile(bookId: string): void {
    shown.length = 0;
    tileRoot?.unmount();
    const host =
      document.getElementById("tile-host") ?? document.body.appendChild(document.createElement("div"));
    host.id = "tile-host";
    tileRoot = createRoot(host);
    const book = entryOf(bookId);
    tileRoot.render(
      createElement(BookTile, {
        book,
        width: 160,
        downloading: false,
        uploadProgress: null,
        signedIn: true,
        now: Date.now(),
        hasToken: true,
        canShare: false,
        selecting: false,
        selected: false,
        onOpen: () => undefined,
        onRetryUpload: () => undefined,
        onAction: (action) => {
          if (action === "upload") void actions.upload(book).then(() => shown.push("finished"));
        },
      }),
    );
  },

  /** The messages shown since the tile was shown. */
  shown: () => [...shown],

  /** Starts an upload without waiting for it. */
  startUpload(bookId: string): void {
    void actions.upload(entryOf(bookId));
  },

  async deleteBook(bookId: string): Promise<string[]> {
    shown.length = 0;
    await actions.deleteBook(entryOf(bookId));
    return [...shown];
  },

  entry: (bookId: string) => libraryStore.getState().library.find((entry) => entry.bookId === bookId) ?? null,

  /** The stored book value, as the transfer runner left it. */
  async record(bookId: string) {
    const books = await getAllRecords<{ value: { bookId?: string } }>(currentDatabaseName(), "books");
    return books.find((book) => book.value.bookId === bookId)?.value ?? null;
  },

  async state() {
    const name = currentDatabaseName();
    const [tasks, books] = await Promise.all([getAllRecords(name, "tasks"), getAllRecords(name, "books")]);
    return { tasks, books };
  },

  /** Crops a generated 1000 × 800 PNG and decodes the result. */
  async crop(): Promise<{ name: string; type: string; width: number; height: number; magic: number[] }> {
    const canvas = new OffscreenCanvas(1000, 800);
    const context = canvas.getContext("2d")!;
    context.fillStyle = "#3a6";
    context.fillRect(0, 0, 1000, 800);
    const png = await canvas.convertToBlob({ type: "image/png" });
    const file = await cropCover(png, { zoom: 2, x: 30, y: -20 }, 42);
    const bitmap = await createImageBitmap(file);
    const magic = [...new Uint8Array(await file.slice(0, 3).arrayBuffer())];
    const result = { name: file.name, type: file.type, width: bitmap.width, height: bitmap.height, magic };
    bitmap.close();
    return result;
  },
};

(window as unknown as { libraryTest: typeof libraryTest }).libraryTest = libraryTest;
