// Books the service converts (DOCX, Markdown) stay in the import list after their import: each
// library list the projection publishes carries the shelf's word on them, ready or failed.
import type { BookRecord } from "../types";
import { importStore, type ImportEntry } from "./importStore";

const READY = 1;
const FAILED = 4;

/** A book whose conversion the service reported failed: it stays on the shelf but never opens. */
export const conversionFailed = (book: BookRecord) => Number(book.status) === FAILED;

const sameBook = (a: Pick<BookRecord, "bookId" | "hash">, b: Pick<BookRecord, "bookId" | "hash">) =>
  (a.bookId !== undefined && a.bookId === b.bookId) || a.hash === b.hash;

/** Moves every book waiting for conversion on with its entry in `library` (matched by id or hash). */
export function followConversions(library: readonly BookRecord[]): void {
  const { importingNeedTransBooks: waiting } = importStore.getState();
  if (waiting.length === 0) return;
  const still: BookRecord[] = [];
  for (const book of waiting) {
    const shelved = library.find((entry) => sameBook(entry, book));
    // The list holds live books only: one missing from it was deleted meanwhile.
    if (!shelved) continue;
    const status = Number(shelved.status);
    const entryOf = (entry: ImportEntry) => sameBook(entry, book);
    const store = importStore.getState();
    for (const entry of store.importingBooks.filter(entryOf)) {
      store.updateEntry(entry.uid, {
        bookId: shelved.bookId,
        title: shelved.title,
        author: shelved.author,
        format: shelved.format,
        sourceFileType: shelved.sourceFileType,
        needTransform: shelved.needTransform as boolean | undefined,
        status,
        importStatus: status === FAILED ? "failed" : "in_progress",
      });
      store.raiseProgress(entry.uid, status === READY ? 100 : 80);
      if (status === READY) store.removeEntry(entry.uid);
    }
    if (status !== READY && status !== FAILED) still.push({ ...book, ...shelved });
  }
  importStore.setState({ importingNeedTransBooks: still });
}
