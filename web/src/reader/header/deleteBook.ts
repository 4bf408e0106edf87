// Deleting the open book from the header: the library's shared-book check, a confirmation, then
// the book with its related versions (its derived copies, or its source and that source's other
// copies) in one batch, out of the library, and back to the library.
import { checkSharedBeforeDelete, isDeleteControlFlow, type DeleteCheckDeps } from "@/store/shelf";
import type { LibraryBook } from "@/store/shelf";

export interface DeleteDeps {
  library: () => LibraryBook[];
  check: DeleteCheckDeps;
  confirm: (options: { title: string; content: string }) => Promise<boolean>;
  deleteInBatch: (books: LibraryBook[]) => Promise<void>;
  removeFromLibrary: (hashes: string[]) => Promise<void>;
  usage: (id: string) => void;
  notify: { success: (key: string, title: string) => void; error: (key: string, title: string) => void };
  backToLibrary: () => void;
  log: (message: string, error: unknown) => void;
}

const sameBook = (a: LibraryBook, b: LibraryBook) => a.hash === b.hash && a.bookId === b.bookId;

/** The book and every version of it: a source's derived copies, a derived copy's source and siblings. */
export function relatedVersions(book: LibraryBook, library: readonly LibraryBook[]): LibraryBook[] {
  const source = book.sourceBookId
    ? (library.find(
        (other) =>
          !other.sourceBookId && (other.bookId === book.sourceBookId || other.hash === book.sourceBookId),
      ) ?? null)
    : book;
  const ids = new Set(
    [source?.bookId, source?.hash, book.sourceBookId].filter((id): id is string => Boolean(id)),
  );
  const related = library.filter(
    (other) => other.sourceBookId !== undefined && other.sourceBookId !== null && ids.has(other.sourceBookId),
  );
  const all = [book, ...(source && !sameBook(source, book) ? [source] : []), ...related];
  return all.filter((entry, at) => all.findIndex((other) => sameBook(other, entry)) === at);
}

export async function deleteFromReader(book: LibraryBook, deps: DeleteDeps): Promise<void> {
  deps.usage("click_reader_headerBar_deleteBook");
  const remove = async (books: LibraryBook[]) => {
    await deps.deleteInBatch(books);
    await deps.removeFromLibrary(books.map((entry) => entry.hash));
  };
  try {
    await checkSharedBeforeDelete(
      {
        type: "book",
        books: [book],
        delHelper: async (books) => {
          await remove(books.flatMap((entry) => relatedVersions(entry, deps.library())));
          deps.notify.success("library_delete_success", book.title);
          deps.backToLibrary();
        },
      },
      deps.check,
    );
    const confirmed = await deps.confirm({
      title: "library_delete_title",
      content: "library_delete_permanent",
    });
    if (!confirmed) return;
    deps.usage("click_reader_headerBar_deleteBook_confirm");
    await remove(relatedVersions(book, deps.library()));
    deps.notify.success("library_delete_success", book.title);
    deps.backToLibrary();
  } catch (error) {
    if (isDeleteControlFlow(error)) return;
    deps.log("[reader] delete failed", error);
    deps.notify.error("library_delete_fail", book.title);
  }
}
