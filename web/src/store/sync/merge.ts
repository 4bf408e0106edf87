// Merges of the service's state into the profile database. Local fields not yet confirmed
// (`dirty`) always win, and a remote deletion of something with unconfirmed local changes becomes
// a question for the user instead of a loss. Each merge is one transaction with its cursor.
import { notifyChanges, runTransaction, type ProfileTransaction } from "../database";
import {
  GUEST_DATABASE,
  type CheckpointRecord,
  type EntityRecord,
  type EntityStore,
  type JsonObject,
  type ProfileStore,
  type TaskRecord,
} from "../types";
import {
  PULL_MESSAGES,
  isRemoteDeletionPending,
  isSampleBook,
  mapRemoteBook,
  serviceTime,
  taskNamesBook,
} from "./shelfRules";

const MERGE_STORES: ProfileStore[] = [
  "books",
  "positions",
  "marks",
  "groups",
  "settings",
  "tasks",
  "cursors",
  "checkpoints",
];

interface Protection {
  hashes?: unknown[];
  converting?: unknown[];
}

const keepDirty = (remote: JsonObject, local: JsonObject, dirty: Record<string, number>) => {
  const value = { ...remote };
  for (const field of Object.keys(dirty)) if (field in local) value[field] = local[field];
  return value;
};

const writeCursor = (tx: ProfileTransaction, id: string, cursor: string) =>
  void tx.objectStore("cursors").put({ id, value: cursor });

export interface MergeShelfOptions {
  now?: number;
}

/**
 * Applies shelf entries of the service. With `full`, the entries are the whole shelf: a synced own
 * book missing from them was deleted on the service.
 */
export async function mergeShelf(
  name: string,
  entries: readonly JsonObject[],
  cursor: string | undefined,
  full: boolean,
  { now = Date.now() }: MergeShelfOptions = {},
): Promise<void> {
  await runTransaction(name, MERGE_STORES, "readwrite", async (tx) => {
    const [books, tasks, groups, protection, deferred] = await Promise.all([
      tx.objectStore("books").getAll() as Promise<EntityRecord[]>,
      tx.objectStore("tasks").getAll() as Promise<TaskRecord[]>,
      tx.objectStore("groups").getAll() as Promise<EntityRecord[]>,
      tx.objectStore("checkpoints").get("protection") as Promise<CheckpointRecord | undefined>,
      tx.objectStore("checkpoints").get("deferred") as Promise<CheckpointRecord | undefined>,
    ]);
    const queue = new Map<string, JsonObject>();
    for (const entry of [...((deferred?.value as JsonObject[] | undefined) ?? []), ...entries]) {
      if (typeof entry.bookId !== "string" || entry.bookId === "")
        throw new Error(PULL_MESSAGES.missingIdentity);
      queue.delete(entry.bookId);
      queue.set(entry.bookId, entry);
    }
    const own = new Map<string, EntityRecord>();
    for (const book of books)
      if (!book.value.sourceBookId && typeof book.value.bookId === "string") own.set(book.value.bookId, book);
    if (full && name !== GUEST_DATABASE)
      for (const [bookId, book] of own)
        if (
          !queue.has(bookId) &&
          !isSampleBook(book.value) &&
          (book.value.synced === true || isRemoteDeletionPending(book, tasks))
        )
          queue.set(bookId, { bookId, status: 0 });

    const guarded = (protection?.value ?? protection ?? {}) as Protection;
    const hashes = new Set(guarded.hashes ?? []);
    const converting = new Set(guarded.converting ?? []);
    const remoteGroups = new Map(groups.filter((g) => g.remoteId !== undefined).map((g) => [g.remoteId, g]));
    const live = books.filter((book) => !book.deleted);
    const kept: JsonObject[] = [];
    const tasksStore = tx.objectStore("tasks");
    const booksStore = tx.objectStore("books");

    for (const entry of queue.values()) {
      const bookId = entry.bookId as string;
      const local = own.get(bookId);
      const remoteDeleted =
        Number(entry.status) === 0 || (entry.deletedAt !== undefined && entry.deletedAt !== null);
      if (local?.value.localOnly === true) continue;
      if (local && hashes.has(local.value.hash) && (remoteDeleted || !converting.has(bookId))) {
        kept.push(entry);
        continue;
      }
      if (isSampleBook(entry)) continue;
      const localId = local?.id ?? (typeof entry.localBookId === "string" ? entry.localBookId : undefined);
      if (remoteDeleted) {
        if (!local) continue;
        const concerned = tasks.filter((task) => taskNamesBook(task, local.id, bookId));
        const changed =
          Object.keys(local.dirty).length > 0 ||
          concerned.some((task) => task.operation !== "file.download" && task.operation !== "file.cleanup");
        if (changed) {
          for (const task of concerned)
            void tasksStore.put({
              ...task,
              status: "confirmation",
              payload: { ...(task.payload as JsonObject), remoteDeleted: true, remoteBookEntityId: local.id },
              error: PULL_MESSAGES.remoteDeletedShelf,
            });
          continue;
        }
        void booksStore.put({ ...local, deleted: true, deletionConfirmed: true });
        const shared = live.some(
          (other) =>
            other.id !== local.id &&
            (other.value.hash === local.value.hash || other.value.sourceBookId === bookId),
        );
        if (!local.deleted && !shared)
          void tasksStore.put({
            id: `cleanup:${local.id}`,
            entity: local.id,
            store: "books",
            operation: "file.cleanup",
            payload: { book: local.value },
            version: now,
            status: "pending",
            attempts: 0,
            due: now,
            createdAt: now,
            ambiguous: false,
            fields: [],
          } satisfies TaskRecord);
        continue;
      }
      if (local?.deleted && !(full && isRemoteDeletionPending(local, tasks))) continue;
      const restored = local?.deleted === true;
      const value = mapRemoteBook(entry, local?.value ?? {});
      const group = remoteGroups.get(value.groupId as string);
      if (group && group.value.groupId !== undefined) value.groupId = group.value.groupId;
      if (restored) value.downloadedAt = null;
      const dirty = local?.dirty ?? {};
      const record: EntityRecord = {
        id: localId ?? `book:${bookId}`,
        ...(local?.remoteId === undefined ? {} : { remoteId: local.remoteId }),
        value: keepDirty(value, local?.value ?? {}, dirty),
        dirty,
        deleted: false,
      };
      void booksStore.put(record);
      await mergePosition(tx, entry);
    }
    void tx.objectStore("checkpoints").put({ id: "deferred", value: kept });
    if (cursor !== undefined) {
      writeCursor(tx, "shelf", cursor);
      void tx.objectStore("checkpoints").put({ id: "lastSyncedAt", value: now });
    }
  });
  notifyChanges(name);
}

async function mergePosition(tx: ProfileTransaction, entry: JsonObject) {
  const positions = tx.objectStore("positions");
  const id = `remote:${entry.bookId as string}`;
  const lastReadAt = serviceTime(entry.lastReadAt);
  const stored = (await positions.get(id)) as EntityRecord | undefined;
  if (stored && serviceTime(stored.value.lastReadAt) >= lastReadAt) return;
  const fraction = Number(entry.progress ?? 0);
  void positions.put({
    id,
    value: {
      bookId: entry.bookId,
      fraction: Number.isFinite(fraction) ? fraction : 0,
      location: null,
      lastReadAt,
    },
    dirty: {},
    deleted: false,
  } satisfies EntityRecord);
}

export interface RemoteRecord {
  id: string;
  remoteId?: string;
  value: JsonObject;
  deleted?: boolean;
}

/** Merges service records of one store; the cursor advances in the same transaction. */
export async function mergeRecords(
  name: string,
  store: EntityStore,
  records: readonly RemoteRecord[],
  cursor?: { id: string; value: string },
): Promise<void> {
  await runTransaction(name, [store, "tasks", "cursors"], "readwrite", async (tx) => {
    const target = tx.objectStore(store);
    const tasks = (await tx.objectStore("tasks").getAll()) as TaskRecord[];
    for (const remote of records) {
      const local = (await target.get(remote.id)) as EntityRecord | undefined;
      if (local?.deleted) continue;
      if (remote.deleted && local && Object.keys(local.dirty).length > 0) {
        for (const task of tasks)
          if (task.store === store && task.entity === local.id)
            void tx.objectStore("tasks").put({
              ...task,
              status: "confirmation",
              payload: { ...(task.payload as JsonObject), remoteDeleted: true },
              error: PULL_MESSAGES.remoteDeleted,
            });
        continue;
      }
      const dirty = local?.dirty ?? {};
      const remoteId = remote.remoteId ?? local?.remoteId;
      void target.put({
        id: remote.id,
        ...(remoteId === undefined ? {} : { remoteId }),
        value: keepDirty(remote.value, local?.value ?? {}, dirty),
        dirty,
        deleted: remote.deleted ?? false,
      } satisfies EntityRecord);
    }
    if (cursor) writeCursor(tx, cursor.id, cursor.value);
  });
  notifyChanges(name);
}
