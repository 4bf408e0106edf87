import "../../support/nodeBlob";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { ApiSession } from "@/services";
import {
  StatusError,
  applyChanges,
  configureTransferFiles,
  createTransferRunner,
  enqueueTransfer,
  fileMissingError,
  getAllRecords,
  getRecord,
  md5OfBlob,
  putRecord,
  transferKey,
  waitForTransfer,
  type BookRecord,
  type CheckpointRecord,
  type EntityRecord,
  type TaskRecord,
  type TransferFiles,
} from "@/store";
import { claimNextTask, createSyncEngine, finishTask, sendRequest, type SyncRequest } from "@/store/sync";
import { COMPLETION_MARK_TTL_MS, pruneCompletionMarks } from "@/store/sync/queue";
import {
  createFileService,
  startObjectStorage,
  type FileService,
  type ObjectStorage,
} from "../../support/fileService";
import { freshName } from "../sync/support";

const MIB = 1_048_576;
const OWNER = "owner-1";

function bytesOf(size: number, seed = 7): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i += 1) bytes[i] = (i * 31 + seed) & 0xff;
  return bytes;
}

// The engine's real transport classification over the stand-in, called in-process.
function transportTo(files: FileService) {
  return (session: ApiSession, request: SyncRequest) =>
    sendRequest(
      async (input, init) => {
        const headers: Record<string, string> = {};
        new Headers(init.headers).forEach((value, key) => (headers[key] = value));
        init.signal?.throwIfAborted();
        let raw: Buffer | string = "";
        if (init.body instanceof Blob) raw = Buffer.from(await init.body.arrayBuffer());
        else if (typeof init.body === "string") raw = init.body;
        if (typeof raw !== "string") headers["content-length"] = String(raw.length);
        const path = String(input).split("?")[0]!;
        const pending = files.service(init.method ?? "GET", path, raw, headers);
        const answer = await new Promise<Awaited<typeof pending>>((resolve, reject) => {
          init.signal?.addEventListener("abort", () => reject(init.signal!.reason));
          pending.then(resolve, reject);
        });
        if (!answer) return new Response(JSON.stringify({ code: 404, message: "none" }), { status: 404 });
        return new Response(JSON.stringify(answer.json ?? {}), { status: answer.status });
      },
      session,
      request,
    );
}

function putTo(files: FileService, log: { url: string; size: number; headers: number }[]) {
  return async (url: string, blob: Blob, options: { signal?: AbortSignal } = {}) => {
    const parsed = new URL(url);
    log.push({ url, size: blob.size, headers: 0 });
    const pending = files.storage(
      "PUT",
      parsed.pathname,
      Object.fromEntries(parsed.searchParams),
      Buffer.from(await blob.arrayBuffer()),
    );
    const answer = await new Promise<Awaited<typeof pending>>((resolve, reject) => {
      options.signal?.addEventListener("abort", () => reject(options.signal!.reason));
      pending.then(resolve, reject);
    });
    if (answer.status >= 300)
      throw new StatusError(`OSS chunk upload failed: ${answer.status}`, answer.status);
  };
}

const stored = new Map<string, Blob>();
const adapter: TransferFiles = {
  read: async (book) => {
    const file = stored.get(book.hash);
    if (!file) throw fileMissingError();
    return { file, name: "book.epub" };
  },
  remove: async (book) => void stored.delete(book.hash),
  download: async () => undefined,
};

interface Harness {
  name: string;
  files: FileService;
  session: { current: ApiSession };
  puts: { url: string; size: number; headers: number }[];
  engine: ReturnType<typeof createSyncEngine>;
  run(task: TaskRecord): Promise<unknown>;
}

function harness(): Harness {
  const name = freshName();
  const files = createFileService({ storageOrigin: () => "http://storage.test" });
  const session = { current: { profileId: "p", database: name, generation: 1 } as ApiSession };
  const puts: Harness["puts"] = [];
  const engine = createSyncEngine({
    transport: transportTo(files),
    timers: { setInterval: () => 0, clearInterval: () => undefined },
    isOnline: () => true,
    isVisible: () => false,
  });
  engine.start(session.current, false);
  const runner = createTransferRunner({
    loadSession: async () => session.current,
    putBlob: putTo(files, puts),
    guardIntervalMs: 10,
  });
  return { name, files, session, puts, engine, run: (task) => runner(engine, session.current, task) };
}

const book = (hash: string, extra: Partial<BookRecord> = {}): BookRecord => ({
  bookId: `id-${hash}`,
  hash,
  title: "Book",
  format: "EPUB",
  ...extra,
});

/** Saves the book with its file and claims its upload task as the engine would. */
async function claimedUpload(
  h: Harness,
  size: number,
  hash = `h${Math.random().toString(36).slice(2)}`,
  extra: Partial<BookRecord> = {},
) {
  const file = new Blob([bytesOf(size)]);
  stored.set(hash, file);
  const target = book(hash, extra);
  // The shelf record is already on the service: only the upload is left.
  await putRecord(h.name, "books", { id: `book:${target.bookId}`, value: target, dirty: {}, deleted: false });
  const id = await enqueueTransfer(h.name, target, "file.upload");
  const task = await claim(h.name, id);
  return { task, file, target, md5: await md5OfBlob(file) };
}

async function claim(name: string, id: string): Promise<TaskRecord> {
  for (;;) {
    const task = await claimNextTask(name, OWNER, { now: Date.now() + 10_000 });
    if (!task) throw new Error(`task ${id} not claimable`);
    if (task.id === id) return task;
  }
}

const checkpoint = async (name: string, id: string) =>
  (await getRecord<CheckpointRecord>(name, "checkpoints", transferKey(id)))?.value as Record<string, unknown>;

beforeAll(() => configureTransferFiles(() => adapter));
afterEach(() => {
  localStorage.clear();
  stored.clear();
});

describe("upload", () => {
  it("a file the service already has is bound without a byte sent, clearing an earlier failure", async () => {
    const h = harness();
    // The import's wait for this upload gave up and marked the book failed; the queue went on.
    const { task, md5, target } = await claimedUpload(h, 3 * MIB, undefined, { cloudSyncFailed: true });
    h.files.knowFile(md5, "known-1");
    expect(await h.run(task)).toEqual({ complete: true, fileId: "known-1" });
    expect(h.puts).toHaveLength(0);
    expect(h.files.binds).toEqual([{ bookId: target.bookId, fileId: "known-1" }]);
    const record = await getRecord<EntityRecord>(h.name, "books", `book:${target.bookId}`);
    expect(record!.value).toMatchObject({ fileId: "known-1", synced: true, cloudSyncFailed: false });
    expect(record!.value.uploadedAt).toEqual(expect.any(Number));
    expect(await checkpoint(h.name, task.id)).toEqual({ complete: true, fileId: "known-1" });
  });

  it("sends each 5 MiB chunk once to its pre-signed URL, then the service confirms", async () => {
    const h = harness();
    const size = 12 * MIB + 5;
    const { task } = await claimedUpload(h, size);
    const result = (await h.run(task)) as { fileId: string };
    expect(h.puts.map((p) => p.size)).toEqual([5 * 1_048_576, 5 * 1_048_576, size - 10 * 1_048_576]);
    expect(h.files.count("direct")).toBe(2);
    expect(h.files.count("init")).toBe(0);
    expect(h.files.binds[0]!.fileId).toBe(result.fileId);
  });

  it.each([
    ["keeps answering without uploaded", (f: FileService) => f.setDirectMode("neverUploaded"), 4],
    ["fails with a server error", (f: FileService) => f.fault("direct", { kind: "status", status: 500 }), 1],
    ["rejects a pre-signed PUT", (f: FileService) => f.fault("put", { kind: "status", status: 403 }), 1],
  ])("falls back to chunked upload when the direct upload %s", async (_case, arm, directs) => {
    const h = harness();
    const size = 2 * MIB + 100;
    const { task } = await claimedUpload(h, size);
    arm(h.files);
    await h.run(task);
    expect(h.files.count("direct")).toBe(directs);
    expect(h.files.count("init")).toBe(1);
    expect(h.files.count("chunk")).toBe(3);
    expect(h.files.count("commit")).toBe(1);
    expect(h.files.binds).toHaveLength(1);
  });

  it.each([
    ["0: every chunk", { uploadStatus: 0, uploadId: "" }, [0, 1, 2]],
    ["2: the file exists", { uploadStatus: 2, uploadId: "" }, []],
    ["partial: from currentIndex", { uploadStatus: 1, currentIndex: 2, uploadId: "" }, [2]],
  ])("chunked upload init with status %s", async (_case, answer, sent) => {
    const h = harness();
    const { task, md5 } = await claimedUpload(h, 2 * MIB + 100);
    h.files.fault("direct", { kind: "status", status: 500 });
    // Answers for an upload the stand-in keeps as if it had the earlier chunks.
    const init = { ...answer, uploadId: "uX" };
    h.files.setInitAnswer(init);
    h.files.uploads.set("uX", {
      id: "uX",
      md5,
      fileName: "book.epub",
      fileSize: 0,
      chunkSize: MIB,
      totalChunks: 3,
      chunks: new Map([0, 1, 2].filter((i) => !sent.includes(i)).map((i) => [i, MIB])),
    });
    const result = (await h.run(task)) as { fileId: string };
    const chunks = h.files.log.filter((e) => e.step === "chunk").map((e) => Number(e.path.split("/").pop()));
    expect(chunks).toEqual(sent);
    expect(h.files.count("commit")).toBe(answer.uploadStatus === 2 ? 0 : 1);
    expect(result.fileId).toBe("uX");
  });

  it("ends without falling back when the service refuses the sign-in", async () => {
    const h = harness();
    const { task } = await claimedUpload(h, MIB);
    h.files.fault("direct", { kind: "code", code: "200000" });
    await expect(h.run(task)).rejects.toMatchObject({ code: "SYNC_AUTH" });
    expect(h.files.count("init")).toBe(0);
  });

  it.each([
    ["direct: only the missing chunk is sent again", "direct", 5 * MIB - 1],
    ["chunks: chunked upload goes on from the service's index", "chunks", 3 * MIB - 1],
    ["bind: no file byte is sent again", "bind", 0],
  ])("resumes at stage %s", async (_case, stage, resent) => {
    const h = harness();
    const size = 10 * MIB - 1;
    const { task, md5, file } = await claimedUpload(h, size);
    // The first run got this far before the process ended.
    if (stage === "direct") {
      const upload = {
        id: "uR",
        md5,
        fileName: "book.epub",
        fileSize: size,
        chunkSize: 5 * MIB,
        totalChunks: 2,
        chunks: new Map([[0, Buffer.from(await file.slice(0, 5 * MIB).arrayBuffer())]]),
      };
      h.files.uploads.set("uR", upload);
      await putRecord(h.name, "checkpoints", {
        id: transferKey(task.id),
        value: { uploadId: "uR", stage, md5 },
      });
    } else if (stage === "chunks") {
      const chunks = new Map<number, Buffer>();
      for (let i = 0; i < 7; i += 1)
        chunks.set(i, Buffer.from(await file.slice(i * MIB, (i + 1) * MIB).arrayBuffer()));
      h.files.uploads.set("uC", {
        id: "uC",
        md5,
        fileName: "book.epub",
        fileSize: size,
        chunkSize: MIB,
        totalChunks: 10,
        chunks,
      });
      await putRecord(h.name, "checkpoints", {
        id: transferKey(task.id),
        value: { uploadId: "uC", stage, md5 },
      });
    } else {
      await putRecord(h.name, "checkpoints", {
        id: transferKey(task.id),
        value: { stage, fileId: "f-bound" },
      });
    }
    await h.run(task);
    expect(h.puts.reduce((sum, p) => sum + p.size, 0) + h.files.bytesAt("chunk")).toBe(resent);
    expect(h.files.binds).toHaveLength(1);
    expect(await checkpoint(h.name, task.id)).toMatchObject({ complete: true });
  });

  it("a completed checkpoint answers without a request", async () => {
    const h = harness();
    const { task } = await claimedUpload(h, MIB);
    await putRecord(h.name, "checkpoints", {
      id: transferKey(task.id),
      value: { complete: true, fileId: "f0" },
    });
    expect(await h.run(task)).toEqual({ complete: true, fileId: "f0" });
    expect(h.files.log).toHaveLength(0);
  });

  it("a missing file is final; the upload of a deleted book is discarded", async () => {
    const h = harness();
    const { task, target } = await claimedUpload(h, MIB);
    stored.delete(target.hash);
    await expect(h.run(task)).rejects.toMatchObject({ code: "SYNC_FILE_MISSING", retryable: false });
    expect(await getRecord(h.name, "tasks", task.id)).toBeDefined();

    await putRecord(h.name, "books", {
      id: `book:${target.bookId}`,
      value: target,
      dirty: {},
      deleted: true,
    });
    await expect(h.run(task)).rejects.toMatchObject({ code: "SYNC_FILE_MISSING" });
    expect(await getRecord(h.name, "tasks", task.id)).toBeUndefined();
    expect(await getRecord(h.name, "checkpoints", `discarded:${task.id}`)).toMatchObject({
      errorCode: "SYNC_FILE_MISSING",
    });
  });
});

describe("guard", () => {
  it.each([
    [
      "another owner took the task",
      "SYNC_CANCELLED",
      async (h: Harness, task: TaskRecord) => {
        await putRecord(h.name, "tasks", { ...task, owner: "other" });
      },
    ],
    [
      "the lease ran out and the task waits again",
      "SYNC_CANCELLED",
      async (h: Harness, task: TaskRecord) => {
        await putRecord(h.name, "tasks", { ...task, status: "retry" });
      },
    ],
    [
      "the API session moved to a new generation",
      "API_SESSION_CHANGED",
      async (h: Harness) => {
        h.session.current = { ...h.session.current, generation: 2 };
      },
    ],
  ])("stops a held chunk when %s, aborting its request", async (_case, code, change) => {
    const h = harness();
    const { task } = await claimedUpload(h, 6 * MIB);
    h.files.fault("put", { kind: "hold" });
    const running = h.run(task);
    await expect.poll(() => h.files.heldCount("put")).toBe(1);
    await change(h, task);
    await expect(running).rejects.toMatchObject({ code });
    h.files.releaseAll();
    expect(h.files.count("init")).toBe(0);
    expect(h.files.binds).toHaveLength(0);
  });

  it("deleting the book while its upload is held removes the task and its checkpoint", async () => {
    const h = harness();
    const { task, target } = await claimedUpload(h, 6 * MIB);
    h.files.fault("put", { kind: "hold" });
    const running = h.run(task);
    await expect.poll(() => h.files.heldCount("put")).toBe(1);
    expect(await checkpoint(h.name, task.id)).toMatchObject({ stage: "direct" });
    await applyChanges(h.name, [
      {
        store: "books",
        id: `book:${target.bookId}`,
        patch: { deletedAt: 1 },
        deleted: true,
        operation: "book.delete",
        request: { method: "DELETE", path: "/api/bookshelves/books", body: [target.bookId] },
        ambiguous: true,
      },
    ]);
    await expect(running).rejects.toMatchObject({ code: "SYNC_CANCELLED" });
    const tasks = await getAllRecords<TaskRecord>(h.name, "tasks");
    expect(tasks.map((t) => t.operation)).toEqual(["book.delete"]);
    expect(await getRecord(h.name, "checkpoints", transferKey(task.id))).toBeUndefined();
    h.files.releaseAll();
  });
});

describe("deleting a book", () => {
  it.each([
    ["an account's, queued for the service", "acc", true],
    ["a guest's, which the service never hears of", "AppFileSystem", false],
  ])("%s removes its pending transfers and their checkpoints", async (_case, kind, queued) => {
    const name = kind === "acc" ? freshName() : "AppFileSystem";
    const target = book(`hx${Math.random().toString(36).slice(2)}`);
    const id = `book:${target.bookId}`;
    await putRecord(name, "books", { id, value: target, dirty: {}, deleted: false });
    const download = await enqueueTransfer(name, target, "file.download");
    await putRecord(name, "checkpoints", { id: transferKey(download), value: { stage: "direct" } });
    await applyChanges(name, [
      {
        store: "books",
        id,
        patch: { deletedAt: 1 },
        deleted: true,
        operation: "book.delete",
        request: { method: "DELETE", path: "/api/bookshelves/books", body: [target.bookId] },
      },
    ]);
    const left = (await getAllRecords<TaskRecord>(name, "tasks")).filter((t) => t.entity === id);
    expect(left.map((t) => t.operation)).toEqual(queued ? ["book.delete"] : []);
    expect(await getRecord(name, "checkpoints", transferKey(download))).toBeUndefined();
  });
});

describe("cover", () => {
  it("sends the image as multipart with a hostile file name kept inside its quotes", async () => {
    const h = harness();
    const target = book("hc");
    await putRecord(h.name, "books", {
      id: `book:${target.bookId}`,
      value: target,
      dirty: {},
      deleted: false,
    });
    const image = new Blob([bytesOf(3000)], { type: "image/png" });
    const fileName = 'a"b\r\nContent-Type: text/html\r\n\r\nx–ü.png';
    await putRecord(h.name, "files", { path: "sync/covers/c1", content: image });
    await applyChanges(h.name, [
      {
        store: "books",
        id: `book:${target.bookId}`,
        patch: { coverSource: "CUSTOM" },
        operation: "file.cover",
        payload: { bookId: target.bookId, filePath: "sync/covers/c1", fileName },
        ambiguous: true,
      },
    ]);
    const [queued] = await getAllRecords<TaskRecord>(h.name, "tasks");
    await h.run(await claim(h.name, queued!.id));
    expect(h.files.covers).toEqual([
      {
        bookId: target.bookId,
        fileName: "a%22b%0D%0AContent-Type: text/html%0D%0A%0D%0Ax–ü.png",
        type: "image/png",
        size: 3000,
      },
    ]);
    const record = await getRecord<EntityRecord>(h.name, "books", `book:${target.bookId}`);
    expect(record!.value.remoteCoverImageUrl).toBe("http://storage.test/covers/1.png");
  });

  it("a missing image is final", async () => {
    const h = harness();
    const target = book("hm");
    await putRecord(h.name, "books", {
      id: `book:${target.bookId}`,
      value: target,
      dirty: {},
      deleted: false,
    });
    await applyChanges(h.name, [
      {
        store: "books",
        id: `book:${target.bookId}`,
        patch: {},
        operation: "file.cover",
        payload: { bookId: target.bookId, filePath: "sync/covers/none" },
      },
    ]);
    const [queued] = await getAllRecords<TaskRecord>(h.name, "tasks");
    await expect(h.run(await claim(h.name, queued!.id))).rejects.toMatchObject({
      code: "SYNC_FILE_MISSING",
      retryable: false,
      message: "封面文件不可用",
    });
  });
});

describe("download through the app service's files", () => {
  let storage: ObjectStorage;
  let shared: FileService;
  beforeAll(async () => {
    shared = createFileService({ storageOrigin: () => storage.origin });
    storage = await startObjectStorage(shared);
  });
  afterAll(() => storage.close());

  it.each([401, 403])("an expired URL (%i) is renewed from the shelf entry once", async (status) => {
    const { getGuestAppService } = await import("@/store");
    const service = await getGuestAppService();
    configureTransferFiles(() => service.transferFiles());
    try {
      const h = harness();
      (h.engine as { transport: unknown }).transport = transportTo(shared);
      const bytes = Buffer.from(bytesOf(200_000));
      const bookId = `dl-${status}-${Math.random()}`;
      const target = book(`hd${status}${Math.random().toString(36).slice(2)}`, {
        bookId,
        url: shared.addBook(bookId, bytes, { title: "Book", format: "EPUB" }),
      });
      shared.expireUrls(status);
      await putRecord(h.name, "books", { id: `book:${bookId}`, value: target, dirty: {}, deleted: false });
      const id = await enqueueTransfer(h.name, target, "file.download");
      const seen: number[] = [];
      localStorage.setItem("user", JSON.stringify({ userId: h.name }));
      const waiting = waitForTransfer(h.name, id, (p) => seen.push(p.progress), {
        isOnline: () => true,
        pollMs: 20,
      });
      const result = (await h.run(await claim(h.name, id))) as { downloadedAt: number };
      expect(result).toMatchObject({ complete: true });
      expect(shared.count("book")).toBeGreaterThanOrEqual(1);
      const file = await service.fs.readBlob(`${target.hash}/Book.epub`, "Books");
      expect(file?.size).toBe(bytes.length);
      expect(await waiting).toEqual(result);
      expect(seen.at(-1)).toBe(100);
      const record = await getRecord<EntityRecord>(h.name, "books", `book:${bookId}`);
      expect(record!.value.downloadedAt).toBe(result.downloadedAt);
    } finally {
      configureTransferFiles(() => adapter);
    }
  });
});

describe("waitForTransfer", () => {
  const quick = { isOnline: (): boolean => true, pollMs: 20 };

  it("a completed checkpoint answers at once, even offline", async () => {
    const name = freshName();
    await putRecord(name, "checkpoints", { id: transferKey("t1"), value: { complete: true, fileId: "f" } });
    expect(await waitForTransfer(name, "t1", undefined, { isOnline: () => false })).toEqual({
      complete: true,
      fileId: "f",
    });
  });

  it.each([
    [
      "offline",
      async () => undefined,
      { isOnline: (): boolean => false },
      "已保存下载任务，请联网后重试打开",
    ],
    ["a task that is gone", async () => undefined, quick, "文件任务已取消"],
    [
      "a failed task",
      async (name: string) => putRecord(name, "tasks", { id: "t1", status: "failed", error: "boom" }),
      quick,
      "boom",
    ],
    [
      "a task waiting for confirmation",
      async (name: string) => putRecord(name, "tasks", { id: "t1", status: "confirmation" }),
      quick,
      "文件传输未完成",
    ],
    [
      "another account",
      async (name: string) => {
        await putRecord(name, "tasks", { id: "t1", status: "pending" });
        localStorage.setItem("user", JSON.stringify({ userId: "someone-else" }));
      },
      quick,
      "The account changed",
    ],
  ])("fails for %s", async (_case, seed, options, message) => {
    const name = freshName();
    localStorage.setItem("user", JSON.stringify({ userId: name }));
    await seed(name);
    await expect(waitForTransfer(name, "t1", undefined, options)).rejects.toThrow(message);
  });

  it("resolves when the transfer completes later", async () => {
    const name = freshName();
    localStorage.setItem("user", JSON.stringify({ userId: name }));
    await putRecord(name, "tasks", { id: "t2", status: "running" });
    const waiting = waitForTransfer(name, "t2", undefined, quick);
    await putRecord(name, "checkpoints", {
      id: transferKey("t2"),
      value: { complete: true, downloadedAt: 5 },
    });
    expect(await waiting).toEqual({ complete: true, downloadedAt: 5 });
  });
});

describe("enqueueTransfer", () => {
  it("reuses a failed task of the same book and operation, reset and with the new book", async () => {
    const name = freshName();
    const target = book("he");
    await putRecord(name, "books", { id: `book:${target.bookId}`, value: target, dirty: {}, deleted: false });
    const first = await enqueueTransfer(name, target, "file.download");
    const task = (await getRecord<TaskRecord>(name, "tasks", first))!;
    await putRecord(name, "tasks", { ...task, status: "failed", attempts: 3, due: 99, error: "x" });
    const again = await enqueueTransfer(name, { ...target, url: "https://new" }, "file.download", true);
    expect(again).toBe(first);
    const reused = (await getRecord<TaskRecord>(name, "tasks", first))!;
    expect(reused).toMatchObject({ status: "pending", attempts: 0, due: 0, payload: { onlyCover: true } });
    expect(reused.error).toBeUndefined();
    expect((reused.payload as { book: BookRecord }).book.url).toBe("https://new");
    expect(await getAllRecords(name, "tasks")).toHaveLength(1);
  });

  it("a guest's upload first queues the book's shelf record for the account it becomes", async () => {
    const name = "AppFileSystem";
    const target = book(`hg${Math.random().toString(36).slice(2)}`);
    await enqueueTransfer(name, target, "file.upload");
    const tasks = (await getAllRecords<TaskRecord>(name, "tasks")).filter(
      (t) => t.entity === `book:${target.bookId}`,
    );
    expect(tasks.map((t) => t.operation).sort()).toEqual(["book.metadata", "file.upload"]);
    const metadata = tasks.find((t) => t.operation === "book.metadata")!;
    expect(metadata.payload).toEqual({ guestConversion: true, bookId: target.bookId });
    expect(metadata.request!.body).toEqual([
      { bookId: target.bookId, sourceFileMd5: target.hash, title: "Book" },
    ]);
  });
});

describe("transfer checkpoints", () => {
  it("a completed one stays for its waiters and goes with its completion mark; a discarded one goes at once", async () => {
    const h = harness();
    const done = await claimedUpload(h, 1000);
    const discarded = await claimedUpload(h, 1000);
    for (const { task } of [done, discarded])
      await putRecord(h.name, "checkpoints", {
        id: transferKey(task.id),
        value: { stage: "bind", fileId: "f" },
      });
    const now = Date.now();
    await finishTask(h.name, done.task, undefined, { complete: true }, { now });
    await finishTask(
      h.name,
      discarded.task,
      { disposition: "discarded", message: "x", code: "X", due: 0 },
      undefined,
      { now },
    );
    expect(await checkpoint(h.name, done.task.id)).toBeDefined();
    expect(await checkpoint(h.name, discarded.task.id)).toBeUndefined();
    await pruneCompletionMarks(h.name, now + 1);
    expect(await checkpoint(h.name, done.task.id)).toBeDefined();
    await pruneCompletionMarks(h.name, now + COMPLETION_MARK_TTL_MS + 1);
    expect(await checkpoint(h.name, done.task.id)).toBeUndefined();
  });
});
