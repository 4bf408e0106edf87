// Reading a found copy: it is added to the shelf, the new book polled until the service has it
// ready (1) or gave up (4), merged into the local shelf and opened when the user is still here.
// The poll outlives the page: the book lands on the shelf after the user left.

export const READ_POLL_MS = 5_000;
export const BOOK_READY = 1;
export const BOOK_FAILED = 4;

export interface ReadDeps {
  addToShelf: (s3Id: string) => Promise<string>;
  fetchShelfBook: (bookId: string) => Promise<Record<string, unknown>>;
  merge: (entry: Record<string, unknown> & { bookId: string }) => Promise<void>;
  wait: (ms: number) => Promise<void>;
  stillHere: () => boolean;
  openReader: (bookId: string) => void;
}

export type ReadOutcome = { kind: "opened" | "merged"; bookId: string } | { kind: "failed"; bookId: string };

export async function readCopy(s3Id: string, deps: ReadDeps): Promise<ReadOutcome> {
  const bookId = await deps.addToShelf(s3Id);
  for (;;) {
    await deps.wait(READ_POLL_MS);
    const book = await deps.fetchShelfBook(bookId);
    const status = Number(book.status);
    if (status === BOOK_FAILED) return { kind: "failed", bookId };
    if (status !== BOOK_READY) continue;
    await deps.merge({ ...book, bookId });
    if (!deps.stillHere()) return { kind: "merged", bookId };
    deps.openReader(bookId);
    return { kind: "opened", bookId };
  }
}

export function readerAddress(bookId: string): string {
  return `/reader?${new URLSearchParams({ ids: bookId }).toString()}`;
}
