// Notices for PDFs the service converted: "pdf2epub-completion-pending" maps a book key to the
// text that identified the book when it was queued; "pdf2epub-completion-shown" marks books whose
// notice was shown, by `bookId` and by `hash`.
import { getLocalCacheItem, setLocalCacheItems } from "@/frame/localCache";
import type { LibraryBook } from "@/store/shelf";

export const PENDING_KEY = "pdf2epub-completion-pending";
export const SHOWN_KEY = "pdf2epub-completion-shown";

type TextMap = Record<string, string>;
type FlagMap = Record<string, boolean>;

const mapOf = <T>(name: string): Record<string, T> => {
  const value = getLocalCacheItem(name);
  return typeof value === "object" && value !== null && !Array.isArray(value)
    ? { ...(value as Record<string, T>) }
    : {};
};

const noticeKey = (book: LibraryBook) => book.bookId || book.hash;
const noticeText = (book: LibraryBook) =>
  `${book.bookId ?? ""}|${book.hash}|${book.createdAt ?? ""}|${book.uploadedAt ?? ""}`;

export function addPendingNotice(book: LibraryBook): void {
  const shown = mapOf<boolean>(SHOWN_KEY);
  if ((book.bookId && shown[book.bookId]) || shown[book.hash]) return;
  const pending = mapOf<string>(PENDING_KEY);
  pending[noticeKey(book)] = noticeText(book);
  setLocalCacheItems({ [PENDING_KEY]: pending });
}

/** Takes the pending notice back when its text still names this book; answers whether it did. */
export function takePendingNotice(book: LibraryBook): boolean {
  const pending = mapOf<string>(PENDING_KEY);
  const key = noticeKey(book);
  if (pending[key] !== noticeText(book)) return false;
  delete pending[key];
  const shown: FlagMap = mapOf<boolean>(SHOWN_KEY);
  if (book.bookId) shown[book.bookId] = true;
  shown[book.hash] = true;
  setLocalCacheItems({ [PENDING_KEY]: pending, [SHOWN_KEY]: shown });
  return true;
}

/** Marks the book's notice as shown (a conversion restarted after its notice was handled). */
export function markNoticeShown(book: LibraryBook): void {
  const shown: FlagMap = mapOf<boolean>(SHOWN_KEY);
  if (book.bookId) shown[book.bookId] = true;
  shown[book.hash] = true;
  setLocalCacheItems({ [SHOWN_KEY]: shown });
}

export function clearNotices(books: readonly LibraryBook[]): void {
  const pending: TextMap = mapOf<string>(PENDING_KEY);
  const shown: FlagMap = mapOf<boolean>(SHOWN_KEY);
  for (const book of books) {
    for (const key of [book.bookId, book.hash]) {
      if (!key) continue;
      delete pending[key];
      delete shown[key];
    }
  }
  setLocalCacheItems({ [PENDING_KEY]: pending, [SHOWN_KEY]: shown });
}
