// The import pipeline: batches of files, one after another, each file hashed once, checked against
// the batch and the library, imported into the profile database and, where the rules say so,
// uploaded. A file's failure never stops its batch.
import { logger } from "@/log";
import type { BookRecord } from "../types";
import { GUEST_DATABASE } from "../types";
import { UnsupportedBookFormatError } from "./bookLoader";
import type { ImportEnvironment, ImportService } from "./environment";
import { importFailureReason, importFailureText, OVERSIZED_CODE } from "./failureReason";
import { importEnvironment } from "./environment";
import { isSupportedName, supportedFormatsText } from "./formats";
import { md5OfBlob } from "./hash";
import { importBook } from "./importBook";
import { importStore, isWaitingForConversion, type ImportEntry } from "./importStore";
import { withImportPdfWorker } from "./pdfWorker";

import { IMPORT_FILE_LIMIT, isOverFileLimit } from "./limits";

export { IMPORT_FILE_LIMIT, isOverFileLimit };
export const MAX_IMPORT_SIZE = 209_715_200;
export const HASH_TIMEOUT = 120_000;
export const FILE_TIMEOUT = 180_000;
export const ENTRY_LINGER = 600;
const UPLOAD_TICK = 2_000;
const UPLOAD_CEILING = 60;
const SKIP_NAME_LENGTH = 25;

export const IMPORT_TEXTS = {
  noFiles: "[WARN][书架导入] 没有可导入文件",
  alreadyUploaded: "[书架导入] 书籍已存在，跳过上传",
  hashTimeout: "File hash timeout: ",
  fileTimeout: "Local import timeout: ",
  oversized: OVERSIZED_CODE,
} as const;

export type ImportType = "select" | "drag" | "openWith" | "text";
export type FileResult = "succeeded" | "failed" | "skipped";

export interface ImportFilesOptions<F> {
  importType: ImportType;
  groupId?: string | null;
  forceUpload?: boolean;
  /** Turns an entry of the list into a File (outside files are read only now). */
  loadFile?: (file: F) => Promise<File>;
  /** False once the user or the page moved on: the batch stops before its next file. */
  isCurrent?: () => boolean;
  /** The MD5 of a file the caller hashed already, so that no file is hashed twice. */
  knownHash?: (file: File) => string | undefined;
}

export interface BatchResult {
  books: BookRecord[];
  results: FileResult[];
  success: number;
  failed: number;
  skipped: number;
}

export interface UploadCase {
  duplicate: boolean;
  guest: boolean;
  needsConversion: boolean;
  autoUpload: boolean;
  forceUpload: boolean;
  uploaded: boolean;
}

export type UploadDecision = "none" | "upload" | "alreadyUploaded";

/** Whether an imported book goes to the service. */
export function decideUpload(c: UploadCase): UploadDecision {
  if (c.duplicate) return "none";
  if (c.guest && !c.needsConversion) return "none";
  const wanted = (!c.guest && c.autoUpload) || c.forceUpload || (c.guest && c.needsConversion);
  if (!wanted) return "none";
  return c.uploaded ? "alreadyUploaded" : "upload";
}

function withTimeout<T>(work: Promise<T>, ms: number, message: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms);
  });
  return Promise.race([work, timeout]).finally(() => clearTimeout(timer));
}

const codeOf = (error: unknown): unknown => (error as { code?: unknown } | null)?.code;
const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));
const cut = (name: string) =>
  name.length > SKIP_NAME_LENGTH ? `${name.slice(0, SKIP_NAME_LENGTH)}...` : name;

/** A book the service must convert first and whose conversion has not failed. */
export const needsConversion = (book: BookRecord) =>
  isWaitingForConversion(book as Pick<ImportEntry, "status">) ||
  (book.needTransform === true && book.status !== 4);

async function publish(env: ImportEnvironment, service: ImportService, book: BookRecord) {
  const rest = env
    .getLibrary()
    .filter((b) => !(b.hash === book.hash && !!b.sourceBookId === !!book.sourceBookId));
  env.setLibrary(await service.alignConvertedDerivedBookCovers([book, ...rest], book));
}

/** Raises the entry's progress by 10 every 2 s up to 60 while `work` runs. */
async function withUploadTicks<T>(uid: string, work: Promise<T>): Promise<T> {
  let progress = 20;
  const timer = setInterval(() => {
    progress = Math.min(UPLOAD_CEILING, progress + 10);
    importStore.getState().raiseProgress(uid, progress, UPLOAD_CEILING);
  }, UPLOAD_TICK);
  try {
    return await work;
  } finally {
    clearInterval(timer);
  }
}

interface FileOutcome {
  result: FileResult;
  book: BookRecord | null;
}

/** The per-file import (`importBooks` of the library import hook). */
export async function importBooks(
  env: ImportEnvironment,
  file: File,
  entry: ImportEntry,
): Promise<FileOutcome> {
  const store = importStore.getState();
  const service = await env.getAppService();
  if (!service) {
    store.updateEntry(entry.uid, { importStatus: "failed" });
    return { result: "failed", book: null };
  }
  store.updateEntry(entry.uid, { importStatus: "in_progress" });
  store.raiseProgress(entry.uid, 10);
  const library = await env.loadLibrary(service);
  let book: BookRecord | null = null;
  try {
    book = await importBook(env, service, file, {
      books: library,
      groupId: entry.groupId,
      fileHash: entry.hash,
    });
    if (!book) {
      store.updateEntry(entry.uid, { importStatus: "failed" });
      return { result: "failed", book: null };
    }
    const duplicate = library.some((b) => b.hash === book!.hash && !b.deletedAt && !b.sourceBookId);
    const converting = needsConversion(book);
    store.updateEntry(entry.uid, {
      bookId: book.bookId,
      title: book.title,
      author: book.author,
      format: book.format,
      sourceFileType: book.sourceFileType,
      needTransform: book.needTransform as boolean,
      status: book.status as number | undefined,
      downloadedAt: book.downloadedAt ?? null,
    });
    store.raiseProgress(
      entry.uid,
      converting && isWaitingForConversion(book as Pick<ImportEntry, "status">) ? 20 : 50,
    );
    if (duplicate) {
      await publish(env, service, book);
      return { result: "skipped", book };
    }
    const decision = decideUpload({
      duplicate,
      guest: service.database === GUEST_DATABASE,
      needsConversion: converting,
      autoUpload: await env.autoUpload(service),
      forceUpload: entry.forceUpload,
      uploaded: Boolean(book.uploadedAt && book.bookId),
    });
    let result: FileResult = "succeeded";
    if (decision === "alreadyUploaded") {
      console.info(IMPORT_TEXTS.alreadyUploaded);
      result = "skipped";
    } else if (decision === "upload") {
      await env.addBooksMetadata([
        {
          bookId: book.bookId,
          sourceFileMd5: book.hash,
          title: book.title,
          author: book.author,
          groupId: book.groupId ?? null,
        },
      ]);
      await withUploadTicks(
        entry.uid,
        env.uploadBook(service, book, (percent) => store.raiseProgress(entry.uid, percent, UPLOAD_CEILING)),
      );
      if (book.cloudSyncFailed) {
        book.cloudSyncFailed = false;
        await env.saveLibraryBooks(service, [book]);
      }
    }
    if (converting) {
      store.updateEntry(entry.uid, { importStatus: "in_progress" });
      store.raiseProgress(entry.uid, 80);
      importStore.setState((s) => ({ importingNeedTransBooks: [...s.importingNeedTransBooks, book!] }));
      env.emit("syncBooks");
    }
    await publish(env, service, book);
    return { result, book };
  } catch (error) {
    if (error instanceof UnsupportedBookFormatError) {
      env.notify("error", env.t("library_import_unsupported_format", { formats: supportedFormatsText() }));
    }
    if (book && !needsConversion(book)) {
      book.cloudSyncFailed = true;
      await env.saveLibraryBooks(service, [book]).catch((e: unknown) => console.error(e));
      await publish(env, service, book).catch((e: unknown) => console.error(e));
      return { result: "succeeded", book };
    }
    // The tile and a toast say why; an unsupported format has had its toast above.
    const failureReason = importFailureReason(error) ?? undefined;
    store.updateEntry(entry.uid, { importStatus: "failed", failureReason });
    if (failureReason && failureReason !== "unsupported")
      env.notify("error", `${cut(entry.name)}: ${importFailureText(env.t, failureReason)}`);
    throw error;
  }
}

let queue: Promise<unknown> = Promise.resolve();

/** Imports a batch after the batches before it; resolves with the batch's books and counts. */
export function importFiles<F extends { name: string }>(
  files: readonly F[],
  options: ImportFilesOptions<F>,
  env: ImportEnvironment = importEnvironment(),
): Promise<BatchResult> {
  const run = queue.then(() => withImportPdfWorker(() => runBatch(files, options, env)));
  queue = run.catch(() => undefined);
  return run;
}

// An entry whose book still waits for the service's conversion outlives the batch that imported it.
const isStillConverting = (entry: ImportEntry, waiting: readonly BookRecord[]) =>
  waiting.some((book) => book.hash === entry.hash || (!!entry.bookId && book.bookId === entry.bookId));

const emptyResult = (): BatchResult => ({ books: [], results: [], success: 0, failed: 0, skipped: 0 });

async function runBatch<F extends { name: string }>(
  files: readonly F[],
  options: ImportFilesOptions<F>,
  env: ImportEnvironment,
): Promise<BatchResult> {
  const store = importStore.getState();
  if (store.importingStatus === 2) {
    const { importingBooks, importingNeedTransBooks } = store;
    store.reset();
    importStore.setState({
      importingBooks: importingBooks.filter((entry) => isStillConverting(entry, importingNeedTransBooks)),
      importingNeedTransBooks,
    });
  }
  const outcome = emptyResult();
  if (files.length === 0) {
    console.warn(IMPORT_TEXTS.noFiles);
    return outcome;
  }
  if (isOverFileLimit(files.length)) {
    env.notify("warning", env.t("library_import_file_limit"));
    return outcome;
  }
  const supported = files.filter((f) => isSupportedName(f.name));
  if (supported.length < files.length)
    env.notify("warning", env.t("library_import_unsupported", { format: supportedFormatsText() }));
  if (supported.length === 0) return outcome;

  importStore.getState().abortController?.abort();
  const controller = new AbortController();
  importStore.setState((s) => ({
    abortController: controller,
    importingBooks: s.importingBooks.filter((entry) => isStillConverting(entry, s.importingNeedTransBooks)),
    importingStatus: 1,
    allImportingCount: supported.length,
    currentImportIndex: 0,
    importingSuccess: 0,
    importingFail: 0,
    importingBatchHashes: [],
  }));
  const operationId = crypto.randomUUID();
  const started = Date.now();
  logger.info("import.batch", { operationId, status: "started" });
  const isCurrent = options.isCurrent ?? (() => true);
  const seen = new Set<string>();

  for (let index = 0; index < supported.length; index += 1) {
    if (controller.signal.aborted || !isCurrent()) break;
    const given = supported[index]!;
    importStore.setState({ currentImportIndex: index + 1 });
    const result = await importOne(env, given, options, seen, outcome);
    outcome.results.push(result);
    if (result === "failed") {
      outcome.failed += 1;
      importStore.setState((s) => ({ importingFail: s.importingFail + 1 }));
    } else if (result === "skipped") outcome.skipped += 1;
    else {
      outcome.success += 1;
      importStore.setState((s) => ({ importingSuccess: s.importingSuccess + 1 }));
    }
  }

  logger.info("import.batch", {
    operationId,
    status: "completed",
    elapsedMs: Date.now() - started,
    success: outcome.success,
    failed: outcome.failed,
    skipped: outcome.skipped,
  });
  if (outcome.success + outcome.failed + outcome.skipped > 0) importStore.setState({ importingStatus: 2 });
  else importStore.getState().reset();
  env.emit("importFinal");
  return outcome;
}

/**
 * Reads a file of a batch (through `loadFile` for outside files), refuses one of 200 MiB or more
 * and hashes it within the time limit. A failure is logged, shown (the oversize message, or the
 * file's name with the failure text) and answered with null.
 */
export async function prepareFile<F extends { name: string }>(
  env: ImportEnvironment,
  given: F,
  loadFile?: (file: F) => Promise<File>,
  knownHash?: (file: File) => string | undefined,
): Promise<{ file: File; hash: string } | null> {
  try {
    const file = loadFile ? await loadFile(given) : (given as unknown as File);
    if (file.size >= MAX_IMPORT_SIZE)
      throw Object.assign(new Error(IMPORT_TEXTS.oversized), { code: IMPORT_TEXTS.oversized });
    const hash =
      knownHash?.(file) ??
      (await withTimeout(md5OfBlob(file), HASH_TIMEOUT, `${IMPORT_TEXTS.hashTimeout}${given.name}`));
    return { file, hash };
  } catch (error) {
    logger.warn("import.preprocess.failed", { code: codeOf(error), error: messageOf(error) });
    env.notify(
      "error",
      codeOf(error) === IMPORT_TEXTS.oversized
        ? env.t("library_import_oversized")
        : `${given.name} ${env.t("common_operation_failed")}`,
    );
    return null;
  }
}

async function importOne<F extends { name: string }>(
  env: ImportEnvironment,
  given: F,
  options: ImportFilesOptions<F>,
  seen: Set<string>,
  outcome: BatchResult,
): Promise<FileResult> {
  const prepared = await prepareFile(env, given, options.loadFile, options.knownHash);
  if (!prepared) return "failed";
  const { file, hash } = prepared;
  if (seen.has(hash)) {
    env.notify("info", env.t("library_import_skip_duplicate", { name: cut(given.name) }));
    return "skipped";
  }
  seen.add(hash);
  importStore.setState((s) => ({ importingBatchHashes: [...s.importingBatchHashes, hash] }));
  const converting = importStore.getState().importingNeedTransBooks.find((b) => b.hash === hash);
  if (converting) {
    const existing = env.getLibrary().find((b) => b.hash === hash);
    if (existing) outcome.books.push(existing);
    env.notify("info", env.t("library_import_skip_duplicate", { name: cut(given.name) }));
    return "skipped";
  }
  const entry: ImportEntry = {
    createdAt: Date.now(),
    name: given.name,
    size: file.size,
    uid: crypto.randomUUID(),
    importProgress: 0,
    importStatus: "not_started",
    hash,
    originFileObj: file,
    groupId: options.groupId ?? null,
    forceUpload: options.forceUpload ?? false,
  };
  entry.retry = async () => {
    importStore
      .getState()
      .updateEntry(entry.uid, { importProgress: 0, importStatus: "not_started", failureReason: undefined });
    await importBooks(env, file, entry).catch((error: unknown) => console.error(error));
  };
  importStore.getState().addEntry(entry);
  try {
    const { result, book } = await withTimeout(
      importBooks(env, file, entry),
      FILE_TIMEOUT,
      `${IMPORT_TEXTS.fileTimeout}${given.name}`,
    );
    if (book) outcome.books.push(book);
    if (result === "succeeded" && !(book && needsConversion(book)))
      importStore.getState().raiseProgress(entry.uid, 100);
    // A book waiting for the service's conversion keeps its entry until the projection finishes
    // or fails it; the shelf shows it only through that entry.
    if (result !== "failed" && !(book && needsConversion(book)))
      setTimeout(() => importStore.getState().removeEntry(entry.uid), ENTRY_LINGER);
    if (result === "skipped")
      env.notify("info", env.t("library_import_skip_duplicate", { name: cut(given.name) }));
    return result;
  } catch (error) {
    importStore.getState().updateEntry(entry.uid, { importStatus: "failed" });
    logger.warn("import.file.failed", { error: messageOf(error), reason: importFailureReason(error) });
    return "failed";
  }
}
