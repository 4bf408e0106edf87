// Opening a book from the shelf: the set of books being downloaded for opening and the token of
// the latest open request. Only the latest click counts; an earlier click's wait ends without
// effect, and a book already on its way is not asked for twice.
import { create } from "zustand";
import type { LibraryBook } from "./types";

export const OPEN_BOOK_FAILED = "OPEN_BOOK_FAILED";

export class OpenBookError extends Error {
  readonly code = OPEN_BOOK_FAILED;
  constructor(
    readonly step: "download",
    override readonly cause: unknown,
  ) {
    super(cause instanceof Error ? cause.message : String(cause));
    this.name = "OpenBookError";
  }
}

/** The download state key: a derived copy by its hash, else by its service id or hash. */
export function downloadKey(book: LibraryBook): string {
  return book.sourceBookId ? `hash:${book.hash}` : `book:${book.bookId || book.hash}`;
}

interface DownloadState {
  downloading: Record<string, true>;
  token: number;
  mark: (key: string, on: boolean) => void;
  nextToken: () => number;
}

export const useDownloadStore = create<DownloadState>((set, get) => ({
  downloading: {},
  token: 0,
  mark: (key, on) =>
    set((state) => {
      const downloading = { ...state.downloading };
      if (on) downloading[key] = true;
      else delete downloading[key];
      return { downloading };
    }),
  nextToken: () => {
    const token = get().token + 1;
    set({ token });
    return token;
  },
}));

export const needsDownload = (book: LibraryBook) => Boolean(book.uploadedAt) && !book.downloadedAt;

/**
 * The copy read last: the derived copy whose hash is the book's `lastReadBookHash` and whose
 * source is this book, else the entry with the book's `lastReadBookId`, else the book itself.
 */
export function lastReadCopy(book: LibraryBook, library: readonly LibraryBook[]): LibraryBook {
  if (book.lastReadBookHash) {
    const copy = library.find(
      (entry) =>
        entry.hash === book.lastReadBookHash &&
        Boolean(entry.sourceBookId) &&
        (entry.sourceBookId === book.bookId || entry.sourceBookId === book.hash),
    );
    if (copy) return copy;
  }
  if (book.lastReadBookId) {
    const entry = library.find((candidate) => candidate.bookId === book.lastReadBookId);
    if (entry) return entry;
  }
  return book;
}

export interface OpenDeps {
  library: () => readonly LibraryBook[];
  signedIn: () => boolean;
  downloadBook: (book: LibraryBook) => Promise<LibraryBook>;
  saveBook: (book: LibraryBook) => Promise<void> | void;
  refreshDetail: (book: LibraryBook) => Promise<unknown>;
  openReader: (key: string) => void;
}

export type OpenOutcome = "opened" | "busy" | "superseded";

/** The reader's key of a book: a derived copy by its hash, else `bookId`, else `hash`. */
export const readerKey = (book: LibraryBook) => (book.sourceBookId ? book.hash : book.bookId || book.hash);

/** Opens a book; a download failure is thrown as `OpenBookError` (step "download"). */
export async function openBook(book: LibraryBook, deps: OpenDeps): Promise<OpenOutcome> {
  const store = useDownloadStore.getState();
  const key = downloadKey(book);
  if (store.downloading[key]) return "busy";
  const token = store.nextToken();
  const current = () => useDownloadStore.getState().token === token;
  let ready = book;
  if (needsDownload(book)) {
    store.mark(key, true);
    try {
      ready = await deps.downloadBook(book);
      await deps.saveBook(ready);
    } catch (error) {
      if (!current()) return "superseded";
      throw new OpenBookError("download", error);
    } finally {
      useDownloadStore.getState().mark(key, false);
    }
    if (!current()) return "superseded";
  }
  const chosen = lastReadCopy(ready, deps.library());
  if (deps.signedIn()) {
    await deps.refreshDetail(chosen).catch(() => undefined);
    if (!current()) return "superseded";
  }
  deps.openReader(readerKey(chosen));
  return "opened";
}
