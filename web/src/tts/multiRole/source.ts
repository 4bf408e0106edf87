// The service analyses a book's characters from its own copy of the file: before the analysis of
// a book the service knows no content of, the file is put back when the service lacks it (its
// lookup fails, finds no entry or finds the file deleted): the book's entry first, then the file,
// followed to the end with its progress.

export const UPLOAD_PERCENT_EVENT = "uploadPercentChange";

export interface SourceBook {
  bookId?: string | undefined;
  hash: string;
  title: string;
  author?: string | undefined;
  groupId?: string | null | undefined;
}

/** The service's brief record of a book: a non-zero code, no entry or `deletedFile` means no file. */
export interface BriefAnswer {
  code: number;
  data?: { deletedFile?: boolean } | null;
}

export interface SourceDeps {
  brief(bookId: string): Promise<BriefAnswer>;
  addBooksMetadata(books: Record<string, unknown>[]): Promise<unknown>;
  /** Queues the file's upload; the transfer's task id. */
  uploadBook(): Promise<string>;
  waitForTransfer(
    taskId: string,
    onProgress: (progress: { progress: number; total: number }) => void,
  ): Promise<unknown>;
  /** Whole per cents of the upload as it moves. */
  percent(percent: number): void;
}

/** Whether the service holds the book's file; a failed lookup counts as no. */
export async function serviceHasFile(bookId: string | undefined, deps: Pick<SourceDeps, "brief">) {
  if (!bookId) return false;
  const brief = await deps.brief(bookId).catch(() => null);
  return Boolean(brief && Number(brief.code) === 0 && brief.data && !brief.data.deletedFile);
}

/** Uploads the book unless the service has its file; true when it uploaded. */
export async function ensureSourceOnService(book: SourceBook, deps: SourceDeps): Promise<boolean> {
  if (await serviceHasFile(book.bookId, deps)) return false;
  if (book.bookId)
    await deps.addBooksMetadata([
      {
        bookId: book.bookId,
        sourceFileMd5: book.hash,
        title: book.title,
        author: book.author,
        groupId: book.groupId,
      },
    ]);
  const taskId = await deps.uploadBook();
  let last = 0;
  deps.percent(0);
  await deps.waitForTransfer(taskId, ({ progress, total }) => {
    const percent = total > 0 && progress >= 0 ? Math.min(100, Math.floor((progress / total) * 100)) : 0;
    if (percent === last) return;
    last = percent;
    deps.percent(percent);
  });
  if (last !== 100) deps.percent(100);
  return true;
}
