// The shared-book check before a deletion. With shared books among those to delete it asks its own
// confirmation, calls the caller's delete helper itself and ends the caller's flow with one of two
// errors. Those errors are control flow: the caller stops without reporting a failure.
import type { LibraryBook } from "./types";

export const DELETE_HIJACKED = "Find shared books，the delete action has been hijacked";
export const DELETE_CANCELLED = "Find shared books，the delete action has been cancelled";
export const PRECHECK_FAILED_LOG = "[ERROR][分享删除] 获取已分享书籍失败";

export function isDeleteControlFlow(error: unknown): boolean {
  const message = error instanceof Error ? error.message : String(error);
  return message === DELETE_HIJACKED || message === DELETE_CANCELLED;
}

export interface PreCheckAnswer {
  canDeleteAll?: boolean;
  cannotDeleteReasons?: { reason?: string; bookIds?: string[] }[];
}

export type DeleteKind = "book" | "group" | "both";

export interface DeleteCheckDeps {
  online: () => boolean;
  /** POST "/bookshelves/books/pre-check" with {bookIds}. */
  preCheck: (bookIds: string[]) => Promise<PreCheckAnswer>;
  /** The shared-book confirmation; `offerSkip` for several books or a category. */
  confirm: (
    shared: LibraryBook[],
    options: { multi: boolean; offerSkip: boolean },
  ) => Promise<{ confirmed: boolean; skip: boolean }>;
  log: (message: string, error: unknown) => void;
}

export type DeleteHelper = (books: LibraryBook[], sharedIds: string[]) => Promise<void>;

/** Resolves when the caller goes on with its own confirmation; throws the control-flow errors otherwise. */
export async function checkSharedBeforeDelete(
  request: { type: DeleteKind; books: LibraryBook[]; delHelper: DeleteHelper },
  deps: DeleteCheckDeps,
): Promise<void> {
  if (!deps.online()) return;
  const ids = [
    ...new Set(request.books.map((book) => book.bookId).filter((id): id is string => Boolean(id))),
  ];
  if (ids.length === 0) return;
  let answer: PreCheckAnswer;
  try {
    answer = await deps.preCheck(ids);
  } catch (error) {
    deps.log(PRECHECK_FAILED_LOG, error);
    return;
  }
  const sharedIds = new Set(
    (answer.cannotDeleteReasons ?? [])
      .filter((reason) => reason.reason === "BOOK_SHARED")
      .flatMap((reason) => reason.bookIds ?? [])
      .map(String),
  );
  const shared = request.books.filter((book) => book.bookId && sharedIds.has(book.bookId));
  if (shared.length === 0) return;
  const multi = request.type !== "book" || request.books.length > 1;
  const choice = await deps.confirm(shared, { multi, offerSkip: multi });
  if (!choice.confirmed) throw new Error(DELETE_CANCELLED);
  if (choice.skip) {
    await request.delHelper(
      request.books.filter((book) => !book.bookId || !sharedIds.has(book.bookId)),
      [...sharedIds],
    );
  } else {
    await request.delHelper(request.books, []);
  }
  throw new Error(DELETE_HIJACKED);
}
