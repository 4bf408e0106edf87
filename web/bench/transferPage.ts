// The transfer benchmarks' page: a 100 MB book file uploaded through the transfer runner (its own
// sync engine, the service calls sent with plain fetch to the stand-in's origin) against one raw
// PUT of the same Blob, and downloaded through `downloadFile` and the file system against a raw
// fetch and a raw IndexedDB put. The MD5 of the file is timed apart.
import {
  IndexedDbFileSystem,
  applyChanges,
  configureTransferFiles,
  createTransferRunner,
  downloadFile,
  fileMissingError,
  getAllRecords,
  md5OfBlob,
  putBlob,
  putRecord,
  type BookRecord,
  type TaskRecord,
} from "../src/store";
import { createSyncEngine, type SyncRequest } from "../src/store/sync";

const MB = 1024 * 1024;
const CHUNK = 5 * MB;
const DATABASE = "AppFileSystem";
const BOOKS = "Palvex/Books/bench";
let run = 0;
let service = "";

function blobOf(megabytes: number): Blob {
  const block = new Uint8Array(MB);
  crypto.getRandomValues(block.subarray(0, 65536));
  for (let at = 65536; at < MB; at += 65536) block.copyWithin(at, 0, 65536);
  return new Blob(Array.from({ length: megabytes }, () => block));
}

async function transport(_session: unknown, request: SyncRequest): Promise<unknown> {
  const response = await fetch(`${service}${request.path}`, {
    method: request.method,
    headers: { "content-type": request.contentType ?? "application/json" },
    body: request.bytes ?? (request.body === undefined ? undefined : JSON.stringify(request.body)),
    ...(request.signal ? { signal: request.signal } : {}),
  });
  const envelope = (await response.json()) as { code: unknown; data?: unknown };
  if (!response.ok || String(envelope.code) !== "0") throw new Error(`service ${response.status}`);
  return envelope.data;
}

const session = { profileId: "bench", database: DATABASE, generation: 1 };
const engine = createSyncEngine({
  transport,
  timers: { setInterval: () => 0, clearInterval: () => undefined },
  isOnline: () => true,
  isVisible: () => false,
});
// The runner's PUTs are timed apart, so that its time splits into MD5, PUTs and the rest.
let putMs = 0;
const runner = createTransferRunner({
  loadSession: async () => session,
  putBlob: async (url, blob, options) => {
    const started = performance.now();
    try {
      await putBlob(url, blob, options);
    } finally {
      putMs += performance.now() - started;
    }
  },
});
const fs = new IndexedDbFileSystem(DATABASE);

function rawPut(blob: Blob): Promise<void> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open("transfer-bench-raw", 1);
    request.onupgradeneeded = () => request.result.createObjectStore("files", { keyPath: "path" });
    request.onerror = () => reject(request.error);
    request.onsuccess = () => {
      const db = request.result;
      const tx = db.transaction("files", "readwrite");
      tx.objectStore("files").put({ path: "raw", content: blob });
      tx.oncomplete = () => {
        db.close();
        resolve();
      };
      tx.onabort = () => reject(tx.error);
    };
  });
}

const transferBench = {
  /** Stores a new file of `megabytes` for the next upload (a new MD5 every time). */
  async prepare(serviceOrigin: string, megabytes: number): Promise<void> {
    service = serviceOrigin;
    run += 1;
    await fs.writeFile(`${BOOKS}-${run}`, "None", blobOf(megabytes));
    configureTransferFiles(() => ({
      read: async () => {
        const file = await fs.readBlob(`${BOOKS}-${run}`, "None");
        if (!file) throw fileMissingError();
        return { file, name: "book.epub" };
      },
      remove: async () => undefined,
      download: async () => undefined,
    }));
  },

  async md5(): Promise<number> {
    const file = (await fs.readBlob(`${BOOKS}-${run}`, "None"))!;
    const started = performance.now();
    await md5OfBlob(file);
    return performance.now() - started;
  },

  /** Milliseconds of one upload through the runner, from its queued task to the bound file, and of its PUTs. */
  async upload(): Promise<{ ms: number; putMs: number }> {
    const book: BookRecord = { bookId: `bench-${run}`, hash: `bench-${run}`, title: "Bench", format: "EPUB" };
    engine.start(session, false);
    await applyChanges(DATABASE, [
      { store: "books", id: `book:${book.bookId}`, patch: {}, operation: "file.upload", payload: { book } },
    ]);
    // Claimed as the engine claims it: running under this page's lease.
    const queued = (await getAllRecords<TaskRecord>(DATABASE, "tasks")).find(
      (one) => one.entity === `book:${book.bookId}`,
    );
    if (!queued) throw new Error("no task");
    const task: TaskRecord = {
      ...queued,
      status: "running",
      owner: "bench",
      leaseUntil: Date.now() + 600_000,
    };
    await putRecord(DATABASE, "tasks", task);
    putMs = 0;
    const started = performance.now();
    await runner(engine, session, task);
    return { ms: performance.now() - started, putMs };
  },

  /** Milliseconds of one raw PUT of the same Blob to the same storage. */
  async rawUpload(storage: string): Promise<number> {
    const file = (await fs.readBlob(`${BOOKS}-${run}`, "None"))!;
    const started = performance.now();
    const response = await fetch(`${storage}/raw`, { method: "PUT", body: file });
    if (!response.ok) throw new Error(`raw ${response.status}`);
    return performance.now() - started;
  },

  /**
   * Milliseconds of the same Blob sent as the runner sends it, in 5 MiB slices one PUT after
   * another, each to an address of its own (so that, as for pre-signed addresses, no CORS
   * preflight is reused), without MD5, service calls or checkpoints: the cost of chunking alone.
   */
  async rawChunkedUpload(storage: string): Promise<number> {
    const file = (await fs.readBlob(`${BOOKS}-${run}`, "None"))!;
    const started = performance.now();
    for (let start = 0, part = 0; start < file.size; start += CHUNK, part += 1)
      await putBlob(`${storage}/raw?run=${run}&part=${part}`, file.slice(start, start + CHUNK));
    return performance.now() - started;
  },

  /** Milliseconds of `downloadFile` and the write into the file system. */
  async download(url: string): Promise<number> {
    const started = performance.now();
    const blob = await downloadFile(url);
    await fs.writeFile(`${BOOKS}-download`, "None", blob);
    return performance.now() - started;
  },

  /** Milliseconds of a raw fetch and a raw IndexedDB put of its Blob. */
  async rawDownload(url: string): Promise<number> {
    const started = performance.now();
    const blob = await (await fetch(url)).blob();
    await rawPut(blob);
    return performance.now() - started;
  },

  async clean(): Promise<void> {
    for (const entry of await fs.readDir("Palvex/Books", "None")) await fs.removeFile(entry.path, "None");
  },
};

(window as unknown as { transferBench: typeof transferBench }).transferBench = transferBench;
