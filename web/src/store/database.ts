// The profile database: one IndexedDB database per profile, opened once per page and shared by
// every caller, with every transaction tracked so that a logout can wait for the writes in flight
// before it deletes the database.
import { openDB, unwrap, type IDBPDatabase, type IDBPTransaction } from "idb";
import { logger } from "@/log";
import {
  CONTENT_STORES,
  GUEST_DATABASE,
  PROFILE_STORES,
  type EntityRecord,
  type JsonObject,
  type ProfileStore,
} from "./types";

export const DATABASE_VERSION = 6;

/**
 * The task store's indexes (since version 6): the queue order, a task's entity, its status and its
 * operation. The sync engine's claim walks the queue in order and looks up only what it needs,
 * instead of reading and sorting the whole queue at every claim.
 */
export const TASK_INDEXES = [
  { name: "order", keyPath: ["createdAt", "version"] },
  { name: "entity", keyPath: ["store", "entity"] },
  { name: "status", keyPath: "status" },
  { name: "operation", keyPath: "operation" },
] as const;
export const USER_RECORD_KEY = "user";

export const MESSAGES = {
  upgradeBlocked: "Close other windows before upgrading local storage.",
  clearing: "Session data is being cleared.",
  aborted: "Local transaction aborted",
  clearFailed: "Could not clear local data.",
  clearBlocked: "Close other Quorvel windows and retry clearing local data.",
} as const;

export type ProfileDatabase = IDBPDatabase<unknown>;
// Typed as read-write so that writers need no casts; a read-only transaction refuses writes at run time.
export type ProfileTransaction = IDBPTransaction<unknown, ProfileStore[], "readwrite">;

/** The profile of the stored "user" record: its `userId` as text, else the guest database. */
export function currentDatabaseName(): string {
  try {
    const user = JSON.parse(window.localStorage.getItem(USER_RECORD_KEY) ?? "null") as {
      userId?: unknown;
    } | null;
    const id = user?.userId;
    if (typeof id === "string" && id !== "") return id;
    if (typeof id === "number") return String(id);
    return GUEST_DATABASE;
  } catch {
    return GUEST_DATABASE;
  }
}

export function databaseNameOf(name: string | null | undefined): string {
  return name ? name : GUEST_DATABASE;
}

const connections = new Map<string, Promise<ProfileDatabase>>();

/**
 * The connection of a profile database, opened (and upgraded: only missing stores and task indexes
 * are added, so every older version takes the same step) once and shared. A version change from another window
 * closes it and drops it from the cache, so the next caller opens afresh.
 */
export function openProfileDatabase(name: string): Promise<ProfileDatabase> {
  const cached = connections.get(name);
  if (cached) return cached;
  const opening = new Promise<ProfileDatabase>((resolve, reject) => {
    let refused = false;
    const drop = () => {
      if (connections.get(name) === opening) connections.delete(name);
    };
    openDB(name, DATABASE_VERSION, {
      upgrade(db, _from, _to, tx) {
        for (const store of PROFILE_STORES)
          if (!db.objectStoreNames.contains(store.name))
            db.createObjectStore(store.name, { keyPath: store.keyPath });
        // Indexes over the tasks already stored are built by the upgrade itself.
        const tasks = tx.objectStore("tasks");
        for (const index of TASK_INDEXES)
          if (!tasks.indexNames.contains(index.name))
            tasks.createIndex(
              index.name,
              typeof index.keyPath === "string" ? index.keyPath : [...index.keyPath],
            );
      },
      blocked() {
        refused = true;
        drop();
        reject(new Error(MESSAGES.upgradeBlocked));
      },
      blocking() {
        drop();
        void opening.then((db) => db.close());
      },
      terminated() {
        drop();
      },
    }).then(
      (db) => {
        // An open that was refused as blocked may still succeed later; nobody holds it then.
        if (refused) db.close();
        else resolve(db);
      },
      (error: unknown) => {
        drop();
        reject(error);
      },
    );
  });
  connections.set(name, opening);
  return opening;
}

const clearing = new Set<string>();
const open = new Set<Promise<unknown>>();

function assertNotClearing(name: string): void {
  if (clearing.has(name)) throw new Error(MESSAGES.clearing);
}

function settled(tx: ProfileTransaction): Promise<void> {
  const raw = unwrap(tx) as IDBTransaction;
  return new Promise((resolve, reject) => {
    raw.addEventListener("complete", () => resolve());
    // A failed request aborts its transaction (unless its handler prevented that); the error is
    // known by then.
    raw.addEventListener("abort", () => reject(raw.error ?? new Error(MESSAGES.aborted)));
  });
}

/**
 * Runs `work` in one transaction and resolves with its result once the transaction committed.
 * `work` must only wait on requests of its transaction (anything else lets it commit early).
 */
export function runTransaction<T>(
  name: string,
  stores: ProfileStore | readonly ProfileStore[],
  mode: IDBTransactionMode,
  work: (tx: ProfileTransaction) => T | Promise<T>,
): Promise<T> {
  const running = (async () => {
    assertNotClearing(name);
    const db = await openProfileDatabase(name);
    assertNotClearing(name);
    const tx = db.transaction(
      (typeof stores === "string" ? [stores] : [...stores]) as ProfileStore[],
      mode,
    ) as ProfileTransaction;
    const done = settled(tx);
    done.catch(() => undefined);
    // idb keeps a completion promise of its own; its failure is reported through ours.
    tx.done.catch(() => undefined);
    let result: T;
    try {
      result = await work(tx);
    } catch (error) {
      try {
        tx.abort();
      } catch {
        // Already finished or aborted.
      }
      await done.catch(() => undefined);
      throw error;
    }
    await done;
    return result;
  })();
  const tracked = running.then(
    () => undefined,
    () => undefined,
  );
  open.add(tracked);
  void tracked.then(() => open.delete(tracked));
  return running;
}

/** Resolves once no tracked transaction is open, including ones started while waiting. */
export async function waitForTransactions(): Promise<void> {
  while (open.size > 0) await Promise.all([...open]);
}

const listeners = new Set<(name: string) => void>();

export function subscribeChanges(listener: (name: string) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function notifyChanges(name: string): void {
  for (const listener of [...listeners]) {
    try {
      listener(name);
    } catch (error) {
      logger.warn("store.listener_failed", { error: String(error) });
    }
  }
}

export function getRecord<T = unknown>(
  name: string,
  store: ProfileStore,
  key: IDBValidKey,
): Promise<T | undefined> {
  return runTransaction(
    name,
    store,
    "readonly",
    (tx) => tx.objectStore(store).get(key) as Promise<T | undefined>,
  );
}

export function getAllRecords<T = unknown>(name: string, store: ProfileStore): Promise<T[]> {
  return runTransaction(name, store, "readonly", (tx) => tx.objectStore(store).getAll() as Promise<T[]>);
}

const contentStores: ReadonlySet<string> = new Set(CONTENT_STORES);

/**
 * Stores a record: a JSON copy in the data stores (so no live object of the caller is kept), a
 * structured clone in the stores of file content, where JSON would turn Blobs and ArrayBuffers
 * into empty objects.
 */
export async function putRecord(name: string, store: ProfileStore, record: unknown): Promise<void> {
  const stored = contentStores.has(store) ? record : (JSON.parse(JSON.stringify(record)) as unknown);
  await runTransaction(name, store, "readwrite", (tx) => tx.objectStore(store).put(stored));
  notifyChanges(name);
}

/** Writes an entity record that is the device's own: nothing dirty, nothing queued. */
export function putLocalRecord(
  name: string,
  store: ProfileStore,
  id: string,
  value: JsonObject,
): Promise<void> {
  const record: EntityRecord = { id, value, dirty: {}, deleted: false };
  return putRecord(name, store, record);
}

/** The values of the records not deleted, each with `localId` = its record id. */
export async function listLiveValues<V extends JsonObject = JsonObject>(
  name: string,
  store: ProfileStore,
): Promise<(V & { localId: string })[]> {
  const records = await getAllRecords<EntityRecord<V>>(name, store);
  return records
    .filter((record) => !record.deleted)
    .map((record) => ({ ...record.value, localId: record.id }));
}

/** From now on every transaction on these databases fails; the logout deletes them next. */
export function markDatabasesClearing(names: readonly string[]): void {
  for (const name of names) clearing.add(name);
}

export async function closeProfileDatabase(name: string): Promise<void> {
  const cached = connections.get(name);
  if (!cached) return;
  connections.delete(name);
  try {
    (await cached).close();
  } catch {
    // The open failed; there is nothing to close.
  }
}

export async function deleteProfileDatabase(name: string): Promise<void> {
  await closeProfileDatabase(name);
  await new Promise<void>((resolve, reject) => {
    const request = indexedDB.deleteDatabase(name);
    request.onsuccess = () => resolve();
    request.onerror = () => reject(request.error ?? new Error(MESSAGES.clearFailed));
    request.onblocked = () => reject(new Error(MESSAGES.clearBlocked));
  });
}
