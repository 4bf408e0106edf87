// Making sure the book is on the service before it is translated: a stored "uploaded" or an
// existing translation record counts; else the service's copy is asked for; else the book is added
// to the shelf and its file uploaded, one upload per book, with its progress shown and saved.
import type { BookTranslateConfig } from "./config";

export const PROGRESS_STEP = 5;

export interface UploadBook {
  hash: string;
  bookId: string;
  title: string;
  author?: string;
  groupId?: string;
}

export interface UploadDeps {
  config: () => BookTranslateConfig;
  saveConfig: (patch: Partial<BookTranslateConfig>) => Promise<void>;
  hasRecord: () => Promise<boolean>;
  /** Whether the service holds the book with its file (not deleted). */
  serviceHasFile: (bookId: string) => Promise<boolean>;
  addBooksMetadata: (books: Record<string, unknown>[]) => Promise<unknown>;
  enqueueUpload: () => Promise<string>;
  waitForTransfer: (
    taskId: string,
    onProgress: (p: { progress: number; total: number }) => void,
  ) => Promise<unknown>;
  showProgress: (percent: number) => void;
  hideProgress: () => void;
  showError: (message: string) => void;
}

const uploads = new Map<string, Promise<boolean>>();

/**
 * Resolves whether the book is on the service; only one upload runs per book. `lost` (the service
 * said it lacks the book) skips what would otherwise count as uploaded.
 */
export function ensureOnService(book: UploadBook, deps: UploadDeps, lost = false): Promise<boolean> {
  const running = uploads.get(book.hash);
  if (running) return running;
  const work = upload(book, deps, lost).finally(() => uploads.delete(book.hash));
  uploads.set(book.hash, work);
  return work;
}

async function upload(book: UploadBook, deps: UploadDeps, lost: boolean): Promise<boolean> {
  if (!lost && (deps.config().uploadStatus === "uploaded" || (await deps.hasRecord()))) return true;
  if (book.bookId && (await deps.serviceHasFile(book.bookId).catch(() => false))) {
    await deps.saveConfig({ uploadStatus: "uploaded", uploadProgress: 100, uploadFileHash: book.hash });
    return true;
  }
  await deps.saveConfig({ uploadStatus: "uploading", uploadProgress: 0, uploadError: "" });
  let saved = 0;
  deps.showProgress(0);
  try {
    if (!book.bookId) throw new Error("The book has no service id");
    await deps.addBooksMetadata([
      {
        bookId: book.bookId,
        sourceFileMd5: book.hash,
        title: book.title,
        author: book.author,
        groupId: book.groupId,
      },
    ]);
    const taskId = await deps.enqueueUpload();
    await deps.waitForTransfer(taskId, ({ progress, total }) => {
      const percent = total > 0 ? Math.floor((progress / total) * 100) : 0;
      deps.showProgress(percent);
      const step = percent - (percent % PROGRESS_STEP);
      if (step > saved) {
        saved = step;
        void deps.saveConfig({ uploadProgress: step }).catch(() => undefined);
      }
    });
    await deps.saveConfig({ uploadStatus: "uploaded", uploadProgress: 100, uploadFileHash: book.hash });
    return true;
  } catch (error) {
    const message = error instanceof Error ? error.message : "";
    await deps.saveConfig({ uploadStatus: "failed", uploadError: message }).catch(() => undefined);
    deps.showError(message);
    return false;
  } finally {
    deps.hideProgress();
  }
}
