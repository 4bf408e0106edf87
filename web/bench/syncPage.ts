// The sync benchmarks' page: the queue drained through `claimNextTask` + `finishTask` against raw
// reads, updates and deletes of the same task records, and a shelf snapshot merged with
// `mergeShelf` against raw puts of its records; each in a fresh database of the same page.
import { openDB } from "idb";
import { openProfileDatabase, runTransaction, type TaskRecord } from "../src/store";
import { claimNextTask, finishTask } from "../src/store/sync";
import { mergeShelf } from "../src/store/sync/merge";

let counter = 0;
const fresh = (kind: string) => `bench-${kind}-${Date.now()}-${++counter}`;

function tasks(count: number): TaskRecord[] {
  return Array.from({ length: count }, (_, i) => ({
    id: `t-${String(i).padStart(6, "0")}`,
    entity: `book-${i}`,
    store: "books",
    operation: "book.rename",
    request: {
      method: "POST",
      path: "/api/bookshelves/books/rename",
      body: { bookId: `b${i}`, name: `Title ${i}` },
    },
    payload: { title: `Title ${i}` },
    version: i + 1,
    status: "pending",
    attempts: 0,
    due: 0,
    createdAt: 1_000 + i,
    ambiguous: false,
    fields: ["title"],
  }));
}

async function seed(name: string, records: TaskRecord[]): Promise<void> {
  await runTransaction(name, "tasks", "readwrite", async (tx) => {
    for (const record of records) void tx.objectStore("tasks").put(record);
    await Promise.resolve();
  });
}

async function drain(count: number) {
  const name = fresh("drain");
  await seed(name, tasks(count));
  const perClaim: Record<number, number> = {};
  const started = performance.now();
  for (let left = count; left > 0; left--) {
    const before = performance.now();
    const task = await claimNextTask(name, "bench");
    if (left === count || left === 100) perClaim[left] = performance.now() - before;
    if (!task) throw new Error("queue ran dry");
    await finishTask(name, task);
  }
  return { ms: performance.now() - started, perClaim };
}

async function rawDrain(count: number): Promise<number> {
  const name = fresh("raw");
  const db = await openDB(name, 1, { upgrade: (d) => void d.createObjectStore("tasks", { keyPath: "id" }) });
  const records = tasks(count);
  {
    const tx = db.transaction("tasks", "readwrite");
    for (const record of records) void tx.store.put(record);
    await tx.done;
  }
  const started = performance.now();
  for (const record of records) {
    const claim = db.transaction("tasks", "readwrite");
    const stored = (await claim.store.get(record.id)) as TaskRecord;
    await claim.store.put({ ...stored, status: "running", owner: "bench" });
    await claim.done;
    const finish = db.transaction("tasks", "readwrite");
    await finish.store.get(record.id);
    await finish.store.delete(record.id);
    await finish.done;
  }
  const ms = performance.now() - started;
  db.close();
  return ms;
}

function snapshot(count: number) {
  return Array.from({ length: count }, (_, i) => ({
    bookId: `b-${i}`,
    title: `Book number ${i}`,
    author: `Author ${i % 97}`,
    sourceFileType: i % 3 === 0 ? "pdf" : "epub",
    sourceFileMd5: `md5-${i}`.padEnd(32, "0"),
    epubUrl: `https://files.example/b-${i}.epub`,
    cover: `https://files.example/c-${i}.png`,
    status: 1,
    createdAt: 1_700_000_000_000 + i,
    updatedAt: 1_700_000_000_000 + i,
    lastReadAt: 1_700_000_000_000 + i,
    progress: "0.5",
  }));
}

const heap = () =>
  (performance as unknown as { memory?: { usedJSHeapSize: number } }).memory?.usedJSHeapSize ?? 0;

async function merge(count: number) {
  const name = fresh("merge");
  await openProfileDatabase(name);
  const entries = snapshot(count);
  const json = JSON.stringify(entries).length;
  let peak = heap();
  const base = peak;
  const sampler = setInterval(() => (peak = Math.max(peak, heap())), 5);
  const started = performance.now();
  await mergeShelf(name, entries, "1", true);
  const ms = performance.now() - started;
  clearInterval(sampler);
  peak = Math.max(peak, heap());
  return { ms, json, heapGrowth: peak - base };
}

async function rawMerge(count: number): Promise<number> {
  const name = fresh("rawmerge");
  const db = await openDB(name, 1, {
    upgrade: (d) => {
      d.createObjectStore("books", { keyPath: "id" });
      d.createObjectStore("positions", { keyPath: "id" });
    },
  });
  const entries = snapshot(count);
  const started = performance.now();
  const tx = db.transaction(["books", "positions"], "readwrite");
  for (const entry of entries) {
    void tx.objectStore("books").put({ id: `book:${entry.bookId}`, value: entry, dirty: {}, deleted: false });
    void tx
      .objectStore("positions")
      .put({ id: `remote:${entry.bookId}`, value: { bookId: entry.bookId }, dirty: {}, deleted: false });
  }
  await tx.done;
  const ms = performance.now() - started;
  db.close();
  return ms;
}

(window as unknown as { syncBench: unknown }).syncBench = { drain, rawDrain, merge, rawMerge };
