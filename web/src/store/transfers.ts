// Queued file transfers: the runner the sync engine hands "file.*" tasks to, and the page's ways to
// queue one and wait for it. An upload resumes from its "transfer:" checkpoint (after binding was
// reached no file byte is sent again); every step runs under a guard that stops the transfer when
// its task is gone or taken, or the API session changed.
import { loadApiSession, type ApiSession } from "@/services";
import { applyChanges } from "./applyChanges";
import { currentDatabaseName, getRecord, notifyChanges, runTransaction, subscribeChanges } from "./database";
import { FILE_MESSAGES } from "./fileSystem";
import { LIBRARY_MESSAGES, localBookId, upsertLibraryBooks } from "./library";
import { SYNC_CODES, SyncError, errorCode, sessionChangedError } from "./sync/errors";
import type { SyncEngine } from "./sync/engine";
import { syncEngine } from "./sync/instance";
import { mapRemoteBook } from "./sync/shelfRules";
import {
  MD5_SLICE_SIZE,
  StatusError,
  md5OfBlob,
  multipartBody,
  putBlob as defaultPutBlob,
  type DownloadProgress,
  type PutBlob,
} from "./transferHttp";
import {
  GUEST_DATABASE,
  type BookRecord,
  type CheckpointRecord,
  type EntityRecord,
  type FileRecord,
  type JsonObject,
  type TaskRecord,
} from "./types";

export const TRANSFER_MESSAGES = {
  cancelled: "传输已取消",
  coverMissing: "封面文件不可用",
  fileMissing: FILE_MESSAGES.notFound,
  noPresignedUrls: "缺少直传地址",
  chunkFailed: "分片上传失败",
  notFinished: "上传尚未完成",
  notSaved: "Transfer could not be saved",
  offline: "已保存下载任务，请联网后重试打开",
  taskGone: "文件任务已取消",
  incomplete: "文件传输未完成",
  fileServiceNotReady: "文件服务尚未就绪",
} as const;

export const TRANSFER_CODES = {
  cancelled: "SYNC_CANCELLED",
  fileMissing: "SYNC_FILE_MISSING",
} as const;

export const DIRECT_CHUNK_SIZE = MD5_SLICE_SIZE;
export const LEGACY_CHUNK_SIZE = 1_048_576;
export const DIRECT_ATTEMPTS = 4;
export const GUARD_INTERVAL_MS = 500;
const WAIT_POLL_MS = 1_000;

export const TRANSFER_PATHS = {
  direct: "/api/files/uploads/direct",
  init: "/api/files/uploads/init",
  chunk: "/api/files/uploads/chunk/",
  commit: "/api/files/uploads/commit/",
  bind: "/api/bookshelves/books/file",
  cover: "/api/bookshelves/books/cover/upload",
  book: "/api/bookshelves/books/",
} as const;

export const transferKey = (taskId: string) => `transfer:${taskId}`;

export const fileMissingError = (message: string = TRANSFER_MESSAGES.fileMissing) =>
  new SyncError(message, { code: TRANSFER_CODES.fileMissing, retryable: false });
const cancelledError = () =>
  new SyncError(TRANSFER_MESSAGES.cancelled, { code: TRANSFER_CODES.cancelled, retryable: false });

/** What the transfers need of a profile's files; the app service provides it. */
export interface TransferFiles {
  read(book: BookRecord): Promise<{ file: Blob; name: string }>;
  remove(book: BookRecord): Promise<void>;
  download(
    book: BookRecord,
    onlyCover: boolean,
    signal: AbortSignal,
    onProgress: (progress: DownloadProgress) => void,
  ): Promise<void>;
}

export type TransferFilesFactory = (database: string) => TransferFiles | Promise<TransferFiles>;

let filesFactory: TransferFilesFactory | null = null;

/** Installs the file adapter; until then file transfers wait as not ready. */
export function configureTransferFiles(factory: TransferFilesFactory | null): void {
  filesFactory = factory;
}

// Waiters of a task, told of its download progress.
const progressListeners = new Map<string, Set<(progress: DownloadProgress) => void>>();

function tellProgress(taskId: string, progress: DownloadProgress): void {
  for (const listener of [...(progressListeners.get(taskId) ?? [])]) listener(progress);
}

export interface TransferPayload extends JsonObject {
  book: BookRecord;
  onlyCover?: boolean;
  sourceDatabase?: string;
}

interface UploadCheckpoint {
  uploadId?: string;
  stage?: "direct" | "chunks" | "bind";
  md5?: string;
  fileId?: string;
  complete?: boolean;
  downloadedAt?: number;
}

export interface TransferRunnerOptions {
  loadSession?: () => Promise<ApiSession>;
  putBlob?: PutBlob;
  now?: () => number;
  guardIntervalMs?: number;
}

/**
 * Checks, before and after every step and on a timer, that the transfer may go on; the first
 * failure aborts the transfer's requests and is what every later check throws.
 */
class TransferGuard {
  readonly controller = new AbortController();
  private failure: unknown = null;
  private readonly timer: ReturnType<typeof setInterval>;

  constructor(
    private readonly name: string,
    private readonly task: TaskRecord,
    private readonly session: ApiSession,
    private readonly loadSession: () => Promise<ApiSession>,
    interval: number,
  ) {
    this.timer = setInterval(() => void this.check().catch(() => undefined), interval);
  }

  get signal(): AbortSignal {
    return this.controller.signal;
  }

  async check(): Promise<void> {
    if (this.failure) throw this.failure;
    try {
      const stored = await getRecord<TaskRecord>(this.name, "tasks", this.task.id);
      if (!stored || stored.status !== "running" || stored.owner !== this.task.owner) throw cancelledError();
      const current = await this.loadSession();
      if (current.profileId !== this.session.profileId || current.generation !== this.session.generation)
        throw sessionChangedError();
    } catch (error) {
      this.fail(error);
      throw error;
    }
    if (this.failure) throw this.failure;
  }

  /** Runs one step between two checks; an abort of the step reports the guard's reason. */
  async step<T>(work: (signal: AbortSignal) => Promise<T>): Promise<T> {
    await this.check();
    let result: T;
    try {
      result = await work(this.signal);
    } catch (error) {
      if (this.failure) throw this.failure;
      throw error;
    }
    await this.check();
    return result;
  }

  private fail(error: unknown): void {
    if (this.failure) return;
    this.failure = error;
    this.controller.abort(error);
  }

  dispose(): void {
    clearInterval(this.timer);
  }
}

const isEnding = (error: unknown) => {
  const code = errorCode(error);
  return (
    code === TRANSFER_CODES.cancelled ||
    code === SYNC_CODES.sessionChanged ||
    code === SYNC_CODES.auth ||
    code === SYNC_CODES.reauth
  );
};

async function writeCheckpoint(name: string, taskId: string, value: UploadCheckpoint): Promise<void> {
  await runTransaction(name, "checkpoints", "readwrite", (tx) =>
    tx.objectStore("checkpoints").put({ id: transferKey(taskId), value }),
  );
}

async function readCheckpoint(name: string, taskId: string): Promise<UploadCheckpoint | undefined> {
  return (await getRecord<CheckpointRecord>(name, "checkpoints", transferKey(taskId)))?.value as
    UploadCheckpoint | undefined;
}

// A book's fields the service alone sets: written without queueing anything.
async function patchBook(name: string, book: BookRecord, patch: JsonObject): Promise<void> {
  const id = localBookId(book);
  if (!(await getRecord<EntityRecord>(name, "books", id))) return;
  await applyChanges(name, [{ store: "books", id, patch }]);
}

const extensionOf = (fileName: string) => {
  const dot = fileName.lastIndexOf(".");
  return dot >= 0 ? fileName.slice(dot + 1) : "";
};

const textOf = (value: unknown) =>
  typeof value === "string" && value !== "" ? value : typeof value === "number" ? String(value) : undefined;

/** The runner of queued file operations, in the form the sync engine installs. */
export function createTransferRunner(options: TransferRunnerOptions = {}) {
  const loadSession = options.loadSession ?? loadApiSession;
  const put = options.putBlob ?? defaultPutBlob;
  const now = options.now ?? Date.now;
  const interval = options.guardIntervalMs ?? GUARD_INTERVAL_MS;

  return async function runTransfer(
    engine: SyncEngine,
    session: ApiSession,
    task: TaskRecord,
  ): Promise<unknown> {
    const name = session.database;
    const guard = new TransferGuard(name, task, session, loadSession, interval);
    const api = (request: Parameters<SyncEngine["api"]>[1]) =>
      guard.step((signal) => engine.api(session, { ...request, signal }));
    try {
      await guard.check();
      const payload = (task.payload ?? {}) as TransferPayload;
      if (task.operation === "file.cover") return await uploadCover(name, task, api);
      if (!filesFactory)
        throw new SyncError(TRANSFER_MESSAGES.fileServiceNotReady, { code: SYNC_CODES.dependency });
      const files = await filesFactory(payload.sourceDatabase ?? name);
      switch (task.operation) {
        case "file.cleanup":
          return await cleanup(name, payload, files);
        case "file.download":
          return await download(name, task, files, guard, api);
        case "file.upload":
          return await upload(name, task, files, guard, api);
        default:
          throw new SyncError(TRANSFER_MESSAGES.fileServiceNotReady, {
            code: SYNC_CODES.protocol,
            retryable: false,
          });
      }
    } finally {
      guard.dispose();
    }
  };

  type Api = (request: Parameters<SyncEngine["api"]>[1]) => Promise<unknown>;

  async function uploadCover(name: string, task: TaskRecord, api: Api): Promise<unknown> {
    const payload = (task.payload ?? {}) as JsonObject;
    const stored = await getRecord<FileRecord>(name, "files", String(payload.filePath as string));
    if (!stored || !(stored.content instanceof Blob)) throw fileMissingError(TRANSFER_MESSAGES.coverMissing);
    const { body, contentType } = multipartBody([
      { name: "bookId", value: String(payload.bookId as string) },
      { name: "file", value: stored.content, fileName: String((payload.fileName ?? "cover") as string) },
    ]);
    const data = ((await api({ method: "POST", path: TRANSFER_PATHS.cover, bytes: body, contentType })) ??
      {}) as JsonObject;
    const url = textOf(data.url) ?? textOf(data.coverUrl) ?? textOf(data.cover);
    const record = await getRecord<EntityRecord>(name, "books", task.entity);
    if (url && record)
      await applyChanges(name, [{ store: "books", id: record.id, patch: { remoteCoverImageUrl: url } }]);
    return data;
  }

  async function cleanup(name: string, payload: TransferPayload, files: TransferFiles): Promise<unknown> {
    const book = payload.book;
    const books = (await runTransaction(name, "books", "readonly", (tx) =>
      tx.objectStore("books").getAll(),
    )) as EntityRecord[];
    const shared = books.some(
      (record) =>
        !record.deleted &&
        (record.value.hash === book.hash || (!!book.bookId && record.value.sourceBookId === book.bookId)),
    );
    if (!shared) await files.remove(book);
    return {};
  }

  async function download(
    name: string,
    task: TaskRecord,
    files: TransferFiles,
    guard: TransferGuard,
    api: Api,
  ): Promise<unknown> {
    const payload = (task.payload ?? {}) as TransferPayload;
    const record = await getRecord<EntityRecord>(name, "books", task.entity);
    let book = { ...payload.book, ...(record?.value as BookRecord | undefined) } as BookRecord;
    const onlyCover = payload.onlyCover === true;
    const onProgress = (progress: DownloadProgress) => tellProgress(task.id, progress);
    try {
      await guard.step((signal) => files.download(book, onlyCover, signal, onProgress));
    } catch (error) {
      const status =
        (error as { status?: unknown } | null)?.status ??
        (error as { cause?: { status?: unknown } })?.cause?.status;
      if (isEnding(error) || (status !== 401 && status !== 403) || book.sourceBookId || !book.bookId)
        throw error;
      // The URL expired: the shelf entry has fresh ones.
      const entry = (await api({
        method: "GET",
        path: `${TRANSFER_PATHS.book}${encodeURIComponent(book.bookId)}`,
      })) as JsonObject | null;
      if (!entry) throw error;
      book = mapRemoteBook(entry, book) as BookRecord;
      await guard.step((signal) => files.download(book, onlyCover, signal, onProgress));
    }
    const downloadedAt = now();
    await guard.check();
    await patchBook(name, book, { downloadedAt });
    const result = { complete: true, downloadedAt };
    await writeCheckpoint(name, task.id, result);
    return result;
  }

  async function upload(
    name: string,
    task: TaskRecord,
    files: TransferFiles,
    guard: TransferGuard,
    api: Api,
  ): Promise<unknown> {
    const payload = (task.payload ?? {}) as TransferPayload;
    const book = payload.book;
    const stored = await readCheckpoint(name, task.id);
    if (stored?.complete) return stored;
    let fileId = stored?.stage === "bind" ? stored.fileId : undefined;
    if (!fileId) fileId = await sendFile(name, task, files, guard, api, stored);
    if (!fileId) throw new SyncError(TRANSFER_MESSAGES.notFinished);
    await guard.check();
    await writeCheckpoint(name, task.id, { stage: "bind", fileId });
    if (!book.sourceBookId && book.bookId) {
      await api({ method: "POST", path: TRANSFER_PATHS.bind, body: { bookId: book.bookId, fileId } });
      // A failure reported while the upload waited in the queue is over once it is bound.
      await patchBook(name, book, { fileId, uploadedAt: now(), synced: true, cloudSyncFailed: false });
    }
    const result = { complete: true, fileId };
    await guard.check();
    await writeCheckpoint(name, task.id, result);
    return result;
  }

  async function readSource(name: string, task: TaskRecord, files: TransferFiles, book: BookRecord) {
    try {
      return await files.read(book);
    } catch (error) {
      if (errorCode(error) !== TRANSFER_CODES.fileMissing) throw error;
      // The book went while its upload waited: nothing is left to send, ever.
      const record = await getRecord<EntityRecord>(name, "books", task.entity);
      if (!record || record.deleted) await discardTask(name, task, TRANSFER_CODES.fileMissing);
      throw error;
    }
  }

  async function sendFile(
    name: string,
    task: TaskRecord,
    files: TransferFiles,
    guard: TransferGuard,
    api: Api,
    stored: UploadCheckpoint | undefined,
  ): Promise<string | undefined> {
    const book = ((task.payload ?? {}) as TransferPayload).book;
    const { file, name: fileName } = await guard.step(() => readSource(name, task, files, book));
    const md5 = stored?.md5 ?? (await guard.step((signal) => md5OfBlob(file, DIRECT_CHUNK_SIZE, signal)));
    const request = {
      fileName,
      ext: extensionOf(fileName),
      fileSize: file.size,
      md5,
      chunkSize: DIRECT_CHUNK_SIZE,
      totalChunks: Math.max(1, Math.ceil(file.size / DIRECT_CHUNK_SIZE)),
      bizType: "book",
    };
    if (stored?.stage !== "chunks") {
      try {
        const direct = await sendDirect(name, task, file, md5, request, guard, api);
        if (direct) return direct;
      } catch (error) {
        if (isEnding(error)) throw error;
      }
    }
    return sendChunked(name, task, file, md5, request, api);
  }

  async function sendDirect(
    name: string,
    task: TaskRecord,
    file: Blob,
    md5: string,
    request: JsonObject,
    guard: TransferGuard,
    api: Api,
  ): Promise<string | undefined> {
    for (let attempt = 0; attempt < DIRECT_ATTEMPTS; attempt += 1) {
      const data = ((await api({ method: "POST", path: TRANSFER_PATHS.direct, body: request })) ??
        {}) as JsonObject;
      const uploadId = textOf(data.uploadId);
      await writeCheckpoint(name, task.id, { ...(uploadId ? { uploadId } : {}), stage: "direct", md5 });
      if (data.uploaded === true && uploadId) return uploadId;
      const urls = data.presignedUrls;
      if (!Array.isArray(urls) || urls.length === 0) throw new SyncError(TRANSFER_MESSAGES.noPresignedUrls);
      const total = Number(request.totalChunks);
      let done = total - urls.length;
      for (const item of urls as JsonObject[]) {
        const index = Number(item.chunkIndex);
        const start = index * DIRECT_CHUNK_SIZE;
        const chunk = file.slice(start, start + DIRECT_CHUNK_SIZE);
        const onProgress = (loaded: number) =>
          tellProgress(task.id, {
            progress: done + loaded / Math.max(1, chunk.size),
            total,
            transferSpeed: 0,
          });
        await guard.step(async (signal) => {
          try {
            await put(String(item.url as string), chunk, { signal, onProgress });
          } catch (cause) {
            if (signal.aborted) throw cause;
            throw new SyncError(TRANSFER_MESSAGES.chunkFailed, {
              ...(cause instanceof StatusError ? { status: cause.status } : {}),
            });
          }
        });
        done += 1;
        tellProgress(task.id, { progress: done, total, transferSpeed: 0 });
      }
    }
    return undefined;
  }

  async function sendChunked(
    name: string,
    task: TaskRecord,
    file: Blob,
    md5: string,
    request: JsonObject,
    api: Api,
  ): Promise<string | undefined> {
    const totalChunks = Math.max(1, Math.ceil(file.size / LEGACY_CHUNK_SIZE));
    const init = ((await api({
      method: "POST",
      path: TRANSFER_PATHS.init,
      body: { ...request, fileHash: md5, chunkSize: LEGACY_CHUNK_SIZE, totalChunks },
    })) ?? {}) as JsonObject;
    const uploadId = textOf(init.uploadId);
    await writeCheckpoint(name, task.id, { ...(uploadId ? { uploadId } : {}), stage: "chunks", md5 });
    if (Number(init.uploadStatus) === 2) return uploadId;
    if (!uploadId) throw new SyncError(TRANSFER_MESSAGES.notFinished);
    const from = Number(init.uploadStatus) === 0 ? 0 : Math.max(0, Number(init.currentIndex) || 0);
    for (let index = from; index < totalChunks; index += 1) {
      const start = index * LEGACY_CHUNK_SIZE;
      const { body, contentType } = multipartBody([
        {
          name: "chunk",
          value: file.slice(start, start + LEGACY_CHUNK_SIZE),
          fileName: String(request.fileName),
        },
      ]);
      await api({
        method: "PUT",
        path: `${TRANSFER_PATHS.chunk}${encodeURIComponent(uploadId)}/${index}`,
        bytes: body,
        contentType,
      });
      tellProgress(task.id, { progress: index + 1, total: totalChunks, transferSpeed: 0 });
    }
    const commit = ((await api({
      method: "POST",
      path: `${TRANSFER_PATHS.commit}${encodeURIComponent(uploadId)}`,
      body: { finalHash: md5 },
    })) ?? {}) as JsonObject;
    return textOf(commit.fileId);
  }
}

/** Removes a task that can never succeed, with its checkpoint, leaving the discard mark. */
async function discardTask(name: string, task: TaskRecord, code: string): Promise<void> {
  await runTransaction(name, ["tasks", "checkpoints"], "readwrite", async (tx) => {
    const tasks = tx.objectStore("tasks");
    const stored = (await tasks.get(task.id)) as TaskRecord | undefined;
    if (!stored || stored.owner !== task.owner) return;
    void tasks.delete(task.id);
    const checkpoints = tx.objectStore("checkpoints");
    void checkpoints.delete(transferKey(task.id));
    void checkpoints.put({ id: `discarded:${task.id}`, completedAt: Date.now(), errorCode: code });
  });
  notifyChanges(name);
}

export const runTransfer = createTransferRunner();

/** Makes the page's sync engine run queued file operations. */
export function installTransfers(): void {
  syncEngine.transfer = runTransfer;
}

export type TransferOperation = "file.upload" | "file.download" | "file.cover" | "file.cleanup";

/** Queues a transfer of the book (reusing a failed one of the same kind); answers its task id. */
export async function enqueueTransfer(
  name: string,
  book: BookRecord,
  operation: TransferOperation,
  onlyCover = false,
): Promise<string> {
  const [saved] = await upsertLibraryBooks(name, [book]);
  const target = saved ?? book;
  const entity = localBookId(target);
  if (operation === "file.upload" && !target.sourceBookId && name === GUEST_DATABASE)
    await applyChanges(name, [
      {
        store: "books",
        id: entity,
        patch: {},
        operation: "book.metadata",
        payload: { guestConversion: true, bookId: target.bookId },
        request: {
          method: "POST",
          path: "/api/bookshelves/books/metadata",
          body: [
            { bookId: target.bookId, sourceFileMd5: target.hash, title: target.title, author: target.author },
          ],
        },
        ambiguous: true,
      },
    ]);
  const payload = { book: JSON.parse(JSON.stringify(target)) as BookRecord, onlyCover };
  const reused = await runTransaction(name, "tasks", "readwrite", async (tx) => {
    const tasks = tx.objectStore("tasks");
    const all = (await tasks.getAll()) as TaskRecord[];
    const existing = all.find((task) => task.entity === entity && task.operation === operation);
    if (!existing) return undefined;
    if (existing.status === "failed" || existing.status === "retry") {
      const next: TaskRecord = {
        ...existing,
        status: "pending",
        due: 0,
        attempts: 0,
        payload: { ...(existing.payload as JsonObject), ...payload },
      };
      delete next.error;
      delete next.errorCode;
      void tasks.put(next);
    }
    return existing.id;
  });
  if (reused) {
    notifyChanges(name);
    return reused;
  }
  await applyChanges(name, [{ store: "books", id: entity, patch: {}, operation, payload, coalesce: false }]);
  const tasks = await runTransaction(name, "tasks", "readonly", (tx) => tx.objectStore("tasks").getAll());
  const created = (tasks as TaskRecord[])
    .filter((task) => task.entity === entity && task.operation === operation)
    .sort((a, b) => b.version - a.version)[0];
  if (!created) throw new Error(TRANSFER_MESSAGES.notSaved);
  return created.id;
}

export interface WaitOptions {
  isOnline?: () => boolean;
  pollMs?: number;
}

/** Resolves with the transfer's completed checkpoint; fails when it cannot complete as things are. */
export async function waitForTransfer(
  name: string,
  taskId: string,
  onProgress?: (progress: DownloadProgress) => void,
  { isOnline = () => navigator.onLine, pollMs = WAIT_POLL_MS }: WaitOptions = {},
): Promise<UploadCheckpoint> {
  const done = await readCheckpoint(name, taskId);
  if (done?.complete) return done;
  if (!isOnline()) throw new Error(TRANSFER_MESSAGES.offline);
  const listeners = progressListeners.get(taskId) ?? new Set();
  progressListeners.set(taskId, listeners);
  if (onProgress) listeners.add(onProgress);
  let unsubscribe = () => {};
  let timer: ReturnType<typeof setInterval> | undefined;
  try {
    return await new Promise<UploadCheckpoint>((resolve, reject) => {
      let checking = false;
      let again = false;
      const check = async () => {
        if (checking) {
          again = true;
          return;
        }
        checking = true;
        try {
          do {
            again = false;
            if (currentDatabaseName() !== name) throw new Error(LIBRARY_MESSAGES.accountChanged);
            const checkpoint = await readCheckpoint(name, taskId);
            if (checkpoint?.complete) return resolve(checkpoint);
            const task = await getRecord<TaskRecord>(name, "tasks", taskId);
            if (!task) {
              // It may have completed between the two reads.
              const last = await readCheckpoint(name, taskId);
              if (last?.complete) return resolve(last);
              throw new Error(TRANSFER_MESSAGES.taskGone);
            }
            if (task.status === "failed" || task.status === "confirmation")
              throw new Error(task.error || TRANSFER_MESSAGES.incomplete);
          } while (again);
        } catch (error) {
          reject(error as Error);
        } finally {
          checking = false;
        }
      };
      unsubscribe = subscribeChanges((changed) => {
        if (changed === name) void check();
      });
      timer = setInterval(() => void check(), pollMs);
      void check();
    });
  } finally {
    unsubscribe();
    clearInterval(timer);
    if (onProgress) listeners.delete(onProgress);
    if (listeners.size === 0) progressListeners.delete(taskId);
  }
}
