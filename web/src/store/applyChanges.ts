// The one write path of local changes that must reach the account service: each entity change is
// committed together with its queued operation, in one transaction, so the queue never holds a task
// without its change nor a change without its task.
import { unwrap } from "idb";
import { notifyChanges, runTransaction, type ProfileTransaction } from "./database";
import {
  GUEST_DATABASE,
  type Change,
  type CheckpointRecord,
  type EntityRecord,
  type JsonObject,
  type ProfileStore,
  type TaskRecord,
} from "./types";

const WRITE_STORES: ProfileStore[] = [
  "books",
  "positions",
  "marks",
  "groups",
  "settings",
  "tasks",
  "cursors",
  "checkpoints",
  "files",
];

const CREATING_OPERATIONS = new Set(["book.metadata", "group.create", "mark.create"]);
const PROGRESS_DELAY_MS = 300;

// Above this many records of one store, a batch reads them with one range request.
const RANGE_READ_THRESHOLD = 32;

const keyOf = (store: string, id: string) => `${store}\u0000${id}`;

const jsonCopy = <T>(value: T): T => (value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T));

function isUnsent(task: TaskRecord): boolean {
  return task.sentAt === undefined && task.status !== "running";
}

function isQueued(name: string, change: Change, old: EntityRecord | undefined, payload: unknown): boolean {
  if (!change.operation || old?.value.localOnly === true) return false;
  if (name !== GUEST_DATABASE) return true;
  return change.operation.startsWith("file.") || (payload as JsonObject | null)?.guestConversion === true;
}

/** A copy of `value` with every `groupId` member equal to `groupId`, at any depth, emptied. */
function scrubGroupId(value: unknown, groupId: unknown): { value: unknown; changed: boolean } {
  if (Array.isArray(value)) {
    let changed = false;
    const items = value.map((item) => {
      const next = scrubGroupId(item, groupId);
      changed ||= next.changed;
      return next.value;
    });
    return { value: changed ? items : value, changed };
  }
  if (value === null || typeof value !== "object") return { value, changed: false };
  let changed = false;
  const out: JsonObject = {};
  for (const [key, member] of Object.entries(value as JsonObject)) {
    if (key === "groupId" && member === groupId) {
      out[key] = "";
      changed = true;
      continue;
    }
    const next = scrubGroupId(member, groupId);
    changed ||= next.changed;
    out[key] = next.value;
  }
  return { value: changed ? out : value, changed };
}

const bodyBookId = (task: TaskRecord): unknown =>
  (task.request?.body as JsonObject | null | undefined)?.bookId;
const payloadBookId = (task: TaskRecord): unknown => (task.payload as JsonObject | null | undefined)?.bookId;
const payloadBookBookId = (task: TaskRecord): unknown =>
  ((task.payload as JsonObject | null | undefined)?.book as JsonObject | null | undefined)?.bookId;

// Transfers of a book's file: they end with the book, even while running (the runner's next guard
// check finds its task gone and stops). A clean-up is what a deleted book still needs.
const BOOK_FILE_TRANSFERS = new Set(["file.upload", "file.cover", "file.download"]);

function isTransferOf(task: TaskRecord, localId: string, bookId: unknown): boolean {
  if (!BOOK_FILE_TRANSFERS.has(task.operation)) return false;
  if (task.store === "books" && task.entity === localId) return true;
  return bookId !== undefined && (payloadBookId(task) === bookId || payloadBookBookId(task) === bookId);
}

// The transaction's view of the records it touches: read once, then kept in memory with every
// write, so that a long batch does not re-read the task queue for each change. Writes go to the
// plain stores without waiting: a failed one aborts the transaction, which the caller sees.
class Batch {
  private readonly records = new Map<string, EntityRecord | undefined>();
  private allBooks: EntityRecord[] | null = null;
  private readonly tasks = new Map<string, TaskRecord>();
  private readonly tasksByEntity = new Map<string, Set<string>>();
  private readonly raw: IDBTransaction;
  sequence = 0;

  constructor(private readonly tx: ProfileTransaction) {
    this.raw = unwrap(tx) as IDBTransaction;
  }

  static async load(tx: ProfileTransaction, changes: readonly Change[]): Promise<Batch> {
    const batch = new Batch(tx);
    const idsByStore = new Map<ProfileStore, Set<string>>();
    for (const change of changes) {
      const ids = idsByStore.get(change.store) ?? new Set<string>();
      ids.add(change.id);
      idsByStore.set(change.store, ids);
    }
    const reads: Promise<unknown>[] = [];
    for (const [store, ids] of idsByStore) {
      if (ids.size > RANGE_READ_THRESHOLD) {
        // One request for a large batch instead of one per record.
        const sorted = [...ids].sort((a, b) => indexedDB.cmp(a, b));
        const range = IDBKeyRange.bound(sorted[0], sorted[sorted.length - 1]);
        reads.push(
          (tx.objectStore(store).getAll(range) as Promise<EntityRecord[]>).then((found) => {
            for (const id of ids) batch.records.set(keyOf(store, id), undefined);
            for (const record of found)
              if (ids.has(record.id)) batch.records.set(keyOf(store, record.id), record);
          }),
        );
      } else {
        for (const id of ids)
          reads.push(
            (tx.objectStore(store).get(id) as Promise<EntityRecord | undefined>).then((record) =>
              batch.records.set(keyOf(store, id), record),
            ),
          );
      }
    }
    const [tasks, sequence] = await Promise.all([
      tx.objectStore("tasks").getAll() as Promise<TaskRecord[]>,
      tx.objectStore("checkpoints").get("sequence") as Promise<CheckpointRecord | undefined>,
      ...reads,
    ]);
    for (const task of tasks as TaskRecord[]) batch.index(task);
    batch.sequence = Number((sequence as CheckpointRecord | undefined)?.value) || 0;
    return batch;
  }

  record(store: ProfileStore, id: string): EntityRecord | undefined {
    return this.records.get(keyOf(store, id));
  }

  write(store: ProfileStore, record: EntityRecord): void {
    this.records.set(keyOf(store, record.id), record);
    if (store === "books" && this.allBooks) {
      const at = this.allBooks.findIndex((book) => book.id === record.id);
      if (at >= 0) this.allBooks[at] = record;
      else this.allBooks.push(record);
    }
    this.put(store, record);
  }

  async books(): Promise<EntityRecord[]> {
    if (!this.allBooks) {
      const stored = (await this.tx.objectStore("books").getAll()) as EntityRecord[];
      const books = new Map(stored.map((book) => [book.id, book]));
      for (const [key, record] of this.records)
        if (key.startsWith(keyOf("books", "")) && record) books.set(record.id, record);
      this.allBooks = [...books.values()];
    }
    return this.allBooks;
  }

  allTasks(): TaskRecord[] {
    return [...this.tasks.values()];
  }

  tasksOf(store: string, entity: string): TaskRecord[] {
    return [...(this.tasksByEntity.get(keyOf(store, entity)) ?? [])].map((id) => this.tasks.get(id)!);
  }

  putTask(task: TaskRecord): void {
    this.index(task);
    this.put("tasks", task);
  }

  deleteTask(id: string): void {
    const task = this.tasks.get(id);
    if (!task) return;
    this.tasks.delete(id);
    this.tasksByEntity.get(keyOf(task.store, task.entity))?.delete(id);
    this.raw.objectStore("tasks").delete(id);
    // An unfinished transfer's checkpoint is of no use without its task.
    this.raw.objectStore("checkpoints").delete(`transfer:${id}`);
  }

  put(store: ProfileStore, value: unknown): void {
    this.raw.objectStore(store).put(value);
  }

  private index(task: TaskRecord): void {
    this.tasks.set(task.id, task);
    const key = keyOf(task.store, task.entity);
    const ids = this.tasksByEntity.get(key) ?? new Set<string>();
    ids.add(task.id);
    this.tasksByEntity.set(key, ids);
  }
}

async function applyOne(name: string, batch: Batch, change: Change, created: Set<string>): Promise<void> {
  if (change.file) batch.put("files", change.file);
  const key = keyOf(change.store, change.id);
  const old = batch.record(change.store, change.id);
  if (change.ifAbsent && old) return;
  if (change.requiresCreated && !created.has(key)) return;
  if (!old) created.add(key);

  const now = Date.now();
  const sequence = Math.max(now, batch.sequence + 1);
  batch.sequence = sequence;

  const payload = change.payload === undefined ? change.patch : change.payload;
  const queued = isQueued(name, change, old, payload);
  const patched = Object.keys(change.patch);
  const dirty = { ...old?.dirty };
  if (queued) {
    for (const field of patched) dirty[field] = sequence;
  } else if (dirty.coverSource !== undefined && "remoteCoverImageUrl" in change.patch) {
    // A cover choice still on its way protects the cover URL from what the service reports.
    dirty.remoteCoverImageUrl = dirty.coverSource;
  }

  const record: EntityRecord = {
    id: change.id,
    ...(old?.remoteId === undefined ? {} : { remoteId: old.remoteId }),
    value: { ...old?.value, ...change.patch },
    dirty,
    deleted: change.deleted ?? old?.deleted ?? false,
    ...(change.deleted === false || old?.deletionConfirmed === undefined
      ? {}
      : { deletionConfirmed: old.deletionConfirmed }),
  };
  batch.write(change.store, record);

  const deleting = change.deleted === true;
  // A book brought back before its deletion left takes the deletion back with it.
  if (change.deleted === false && old?.deleted === true && change.store === "books")
    for (const task of batch.tasksOf(change.store, change.id))
      if (task.operation === "book.delete" && isUnsent(task)) batch.deleteTask(task.id);
  if (deleting && change.store === "groups") await scrubDeletedGroup(batch, change.id, record.value.groupId);
  // Whether or not the deletion goes to the service (a guest's does not), nothing moves the files
  // of a deleted book; a removal from this device only (no operation) leaves its transfers be.
  if (deleting && change.store === "books" && change.operation)
    for (const task of batch.allTasks())
      if (isTransferOf(task, change.id, record.value.bookId)) batch.deleteTask(task.id);
  if (!queued) return;

  // Decided before the book's tasks are scrubbed: the creating task of a new book carries its
  // `bookId` in its payload, and scrubbing it first would send the service a deletion of a book
  // it never had.
  const own = () => batch.tasksOf(change.store, change.id);
  const neverCreated = deleting && own().some((t) => CREATING_OPERATIONS.has(t.operation) && isUnsent(t));

  if (deleting && change.store === "books") {
    const bookId = record.value.bookId;
    for (const task of batch.allTasks())
      if (
        bookId !== undefined &&
        isUnsent(task) &&
        (bodyBookId(task) === bookId || payloadBookId(task) === bookId || payloadBookBookId(task) === bookId)
      )
        batch.deleteTask(task.id);
  }

  if (neverCreated) {
    // The service never heard of it: nothing to send, nothing left to merge.
    for (const task of own()) batch.deleteTask(task.id);
    batch.write(change.store, { ...record, dirty: {}, deleted: true });
    return;
  }

  const reused =
    change.coalesce === false
      ? undefined
      : own().find(
          (task) =>
            task.operation === change.operation &&
            isUnsent(task) &&
            (task.status === "pending" || task.status === "retry"),
        );
  const task: TaskRecord = {
    id: reused?.id ?? crypto.randomUUID(),
    entity: change.id,
    store: change.store,
    operation: change.operation as string,
    ...(change.request === undefined ? {} : { request: jsonCopy(change.request) }),
    payload: jsonCopy(payload),
    version: sequence,
    status: "pending",
    attempts: 0,
    due: now + (change.operation === "progress" ? PROGRESS_DELAY_MS : 0),
    createdAt: reused?.createdAt ?? now,
    ambiguous: change.ambiguous ?? false,
    fields: [...new Set([...(reused?.fields ?? []), ...patched])],
  };
  batch.putTask(task);
}

// A deleted group leaves no book in it and no unsent request of another entity pointing at it.
async function scrubDeletedGroup(batch: Batch, entity: string, groupId: unknown): Promise<void> {
  if (groupId === undefined || groupId === null || groupId === "") return;
  for (const book of await batch.books())
    if (book.value.groupId === groupId)
      batch.write("books", { ...book, value: { ...book.value, groupId: "" } });
  for (const task of batch.allTasks()) {
    if (!isUnsent(task) || (task.store === "groups" && task.entity === entity)) continue;
    const request = scrubGroupId(task.request, groupId);
    const payload = scrubGroupId(task.payload, groupId);
    if (!request.changed && !payload.changed) continue;
    const scrubbed: TaskRecord = { ...task, payload: payload.value };
    if (request.changed) scrubbed.request = request.value as TaskRecord["request"];
    batch.putTask(scrubbed);
  }
}

/**
 * Applies `changes` in order in one read-write transaction, queueing each change's operation with
 * it; `checkpoint` is stored last. A checkpoint whose `fingerprint` equals the stored one's marks
 * a batch already applied, and nothing is done.
 */
export async function applyChanges(
  name: string,
  changes: readonly Change[],
  checkpoint?: CheckpointRecord,
): Promise<void> {
  const applied = await runTransaction(name, WRITE_STORES, "readwrite", async (tx) => {
    if (checkpoint?.fingerprint !== undefined) {
      const stored = (await tx.objectStore("checkpoints").get(checkpoint.id)) as CheckpointRecord | undefined;
      if (stored?.fingerprint === checkpoint.fingerprint) return false;
    }
    const batch = await Batch.load(tx, changes);
    const before = batch.sequence;
    const created = new Set<string>();
    for (const change of changes) await applyOne(name, batch, change, created);
    if (batch.sequence !== before) batch.put("checkpoints", { id: "sequence", value: batch.sequence });
    if (checkpoint) batch.put("checkpoints", jsonCopy(checkpoint));
    return true;
  });
  if (applied) notifyChanges(name);
}
