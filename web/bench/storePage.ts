// The store benchmarks' page: each measurement runs the store's road and raw IndexedDB on the same
// records in the same page, alternating, in fresh databases.
import {
  IndexedDbFileSystem,
  applyChanges,
  deleteProfileDatabase,
  openProfileDatabase,
  type Change,
} from "../src/store";

const MB = 1024 * 1024;

function rawOpen(name: string, stores: string[]): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(name, 1);
    request.onupgradeneeded = () => {
      for (const store of stores)
        request.result.createObjectStore(store, { keyPath: store === "files" ? "path" : "id" });
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

function rawDelete(name: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.deleteDatabase(name);
    request.onsuccess = () => resolve();
    request.onerror = () => reject(request.error);
  });
}

function inTransaction(
  db: IDBDatabase,
  store: string,
  mode: IDBTransactionMode,
  work: (s: IDBObjectStore) => void,
) {
  return new Promise<void>((resolve, reject) => {
    const tx = db.transaction(store, mode);
    work(tx.objectStore(store));
    tx.oncomplete = () => resolve();
    tx.onabort = () => reject(tx.error);
  });
}

function changes(count: number, run: number): Change[] {
  return Array.from({ length: count }, (_, i) => ({
    store: "books",
    id: `book:b${run}-${i}`,
    patch: {
      bookId: `b${run}-${i}`,
      hash: `h${i}`,
      title: `Book ${i}`,
      author: "Author",
      format: "EPUB",
      createdAt: i,
    },
    operation: "book.metadata",
    request: {
      method: "POST",
      path: "/api/bookshelves/books/metadata",
      body: [{ bookId: `b${run}-${i}`, title: `Book ${i}` }],
    },
    ambiguous: true,
  }));
}

function blobOf(megabytes: number): Blob {
  const block = new Uint8Array(MB);
  crypto.getRandomValues(block.subarray(0, 65536));
  for (let at = 65536; at < MB; at += 65536) block.copyWithin(at, 0, 65536);
  return new Blob(Array.from({ length: megabytes }, () => block));
}

let sequence = 0;

const api = {
  /** Milliseconds of one `applyChanges` of `count` changes and of raw puts of the same records. */
  async applyOnce(count: number) {
    const run = ++sequence;
    const list = changes(count, run);
    const ours = `bench-apply-${run}`;
    const raw = `bench-raw-${run}`;
    // Both roads time their transaction only, not the opening of their database.
    await openProfileDatabase(ours);
    const t0 = performance.now();
    await applyChanges(ours, list);
    const t1 = performance.now();
    const db = await rawOpen(raw, ["books"]);
    const t2 = performance.now();
    await inTransaction(db, "books", "readwrite", (store) => {
      for (const change of list)
        store.put({ id: change.id, value: change.patch, dirty: { title: t2 }, deleted: false });
    });
    const t3 = performance.now();
    db.close();
    // The same entity records with a task record each, as the write path stores them.
    const both = await rawOpen(`${raw}-tasks`, ["books", "tasks"]);
    const t4 = performance.now();
    await new Promise<void>((resolve, reject) => {
      const tx = both.transaction(["books", "tasks"], "readwrite");
      for (const change of list) {
        tx.objectStore("books").put({
          id: change.id,
          value: change.patch,
          dirty: { title: t4 },
          deleted: false,
        });
        tx.objectStore("tasks").put({
          id: crypto.randomUUID(),
          entity: change.id,
          store: "books",
          operation: change.operation,
          request: change.request,
          payload: change.patch,
          version: t4,
          status: "pending",
          attempts: 0,
          due: t4,
          createdAt: t4,
          ambiguous: true,
          fields: Object.keys(change.patch),
        });
      }
      tx.oncomplete = () => resolve();
      tx.onabort = () => reject(tx.error);
    });
    const t5 = performance.now();
    both.close();
    await deleteProfileDatabase(ours);
    await rawDelete(raw);
    await rawDelete(`${raw}-tasks`);
    return { ours: t1 - t0, raw: t3 - t2, rawWithTasks: t5 - t4 };
  },

  /** Writes one `megabytes` Blob, through the file system or raw. */
  async writeFile(road: "ours" | "raw", megabytes: number) {
    const blob = blobOf(megabytes);
    const name = `bench-file-${road}`;
    const t0 = performance.now();
    if (road === "ours") {
      await new IndexedDbFileSystem(name).writeFile("h/Book.epub", "Books", blob);
    } else {
      const db = await rawOpen(name, ["files"]);
      await inTransaction(db, "files", "readwrite", (s) =>
        s.put({ path: "Palvex/Books/h/Book.epub", content: blob }),
      );
      db.close();
    }
    return performance.now() - t0;
  },

  /** Reads the Blob back and its bytes, through the file system or raw. */
  async readFile(road: "ours" | "raw") {
    const name = `bench-file-${road}`;
    const t0 = performance.now();
    let size: number;
    if (road === "ours") {
      size = (await new IndexedDbFileSystem(name).readFile("h/Book.epub", "Books", "binary")).byteLength;
    } else {
      const db = await rawOpen(name, ["files"]);
      const record = await new Promise<{ content: Blob }>((resolve, reject) => {
        const request = db.transaction("files").objectStore("files").get("Palvex/Books/h/Book.epub");
        request.onsuccess = () => resolve(request.result as { content: Blob });
        request.onerror = () => reject(request.error);
      });
      size = (await record.content.arrayBuffer()).byteLength;
      db.close();
    }
    return { ms: performance.now() - t0, size };
  },

  async dropFiles(road: "ours" | "raw") {
    const name = `bench-file-${road}`;
    if (road === "ours") await deleteProfileDatabase(name);
    else await rawDelete(name);
  },
};

Object.assign(window, { storeBench: api });
