// The operation queue on the profile database: claiming the next task under a lease, recording its
// outcome on the task and its entity, and the scheduler lease that lets one engine tick at a time
// across the windows of a profile. Each step is one transaction; `now` is the caller's clock.
import { logger } from "@/log";
import { notifyChanges, runTransaction, type ProfileTransaction } from "../database";
import {
  ENTITY_STORES,
  type CheckpointRecord,
  type EntityRecord,
  type JsonObject,
  type ProfileStore,
  type TaskRecord,
  type TaskStatus,
} from "../types";
import { SYNC_MESSAGES } from "./errors";
import { SETTING_PUSH_PATH, SYNCED_SETTING_KEY, VERIFIABLE_OPERATIONS, isFileOperation } from "./operations";

export const LEASE_MS = 90_000;
export const LEASE_RENEW_MS = 20_000;
export const MAX_RUNNING_FILE_TASKS = 2;
export const SCHEDULER_LEASE_ID = "schedulerLease";
/** Completion marks are kept this long; nothing reads them after that. */
export const COMPLETION_MARK_TTL_MS = 86_400_000;

export type Disposition = "retry" | "failed" | "confirmation" | "discarded";

export interface TaskFailure {
  disposition: Disposition;
  message: string;
  code: string;
  due: number;
}

const entityStores: ReadonlySet<string> = new Set(ENTITY_STORES);

/** The key of a task's frozen request: its id and version, so a coalesced change is never sent as an older body. */
export const wireKey = (task: Pick<TaskRecord, "id" | "version">) => `wire:${task.id}:${task.version}`;
const wireRange = (id: string) => IDBKeyRange.bound(`wire:${id}:`, `wire:${id}:\uffff`);

export const entityKey = (task: Pick<TaskRecord, "store" | "entity">) => `${task.store}\u0000${task.entity}`;

/** Queue order: creation time, then change sequence. */
export const compareTasks = (a: TaskRecord, b: TaskRecord) =>
  a.createdAt - b.createdAt || a.version - b.version;

const liveLease = (task: TaskRecord, now: number) =>
  task.status === "running" && (task.leaseUntil ?? 0) > now;

function taskKeys(task: TaskRecord): string[] {
  if (task.fields.length > 0) return task.fields;
  const payload = task.payload;
  return payload !== null && typeof payload === "object" ? Object.keys(payload as JsonObject) : [];
}

/** `dirty` without the entries of `fields` that are no newer than `version`. */
export function clearDirty(dirty: Record<string, number>, fields: readonly string[], version: number) {
  const next = { ...dirty };
  for (const field of fields) if (next[field] !== undefined && next[field] <= version) delete next[field];
  return next;
}

// Does `other` hold `task` back, as to order? File uploads and shelf records have their own rule:
// the shelf record goes first, whatever was queued first.
function precedes(other: TaskRecord, task: TaskRecord): boolean {
  if (task.operation === "book.metadata" && other.operation === "file.upload") return false;
  if (task.operation === "file.upload" && other.operation === "book.metadata") return true;
  return compareTasks(other, task) < 0;
}

function claimable(task: TaskRecord, now: number) {
  return (task.status === "pending" || task.status === "retry") && task.due <= now;
}

interface ClaimOptions {
  now?: number;
}

/**
 * Takes the next task that may run now under `owner`'s lease, or nothing. The queue is walked in
 * order through the task indexes, so a claim reads the settings' tasks, the running ones and the
 * head of the queue rather than the whole queue.
 */
export async function claimNextTask(
  name: string,
  owner: string,
  { now = Date.now() }: ClaimOptions = {},
): Promise<TaskRecord | undefined> {
  const outcome = await runTransaction(name, ["tasks", "settings"], "readwrite", async (tx) => {
    const tasksStore = tx.objectStore("tasks");
    const settingTasks = ((await tasksStore.index("operation").getAll("setting")) as TaskRecord[]).sort(
      compareTasks,
    );
    let changed = false;
    const discarded = { local_setting: 0, superseded: 0 };
    const removed = new Set<string>();

    await discardLocalSettings(tx, settingTasks, now, removed);
    discarded.local_setting = removed.size;
    for (const task of await supersededSettings(tx, settingTasks, removed)) {
      removed.add(task.id);
      discarded.superseded += 1;
    }
    for (const id of removed) void tasksStore.delete(id);
    changed ||= removed.size > 0;

    let runningFiles = 0;
    for (const task of (await tasksStore.index("status").getAll("running")) as TaskRecord[]) {
      if (removed.has(task.id)) continue;
      if ((task.leaseUntil ?? 0) > now) {
        if (isFileOperation(task.operation)) runningFiles += 1;
        continue;
      }
      expireLease(task, now);
      void tasksStore.put(task);
      changed = true;
    }

    // The requests above are queued before the walk, so it sees their deletions and updates.
    const claimed = await pickTask(tx, runningFiles, now);
    if (claimed) {
      claimed.status = "running";
      claimed.owner = owner;
      claimed.leaseUntil = now + LEASE_MS;
      void tasksStore.put(claimed);
      changed = true;
    }
    return { claimed, changed, discarded };
  });
  for (const [reason, count] of Object.entries(outcome.discarded))
    if (count > 0) logger.info("sync.tasks_discarded", { operation: "setting", reason, count });
  if (outcome.changed) notifyChanges(name);
  return outcome.claimed;
}

// Settings other than the voice configurations are this device's own: their queued pushes go, and
// so do the dirty marks they left.
async function discardLocalSettings(
  tx: ProfileTransaction,
  tasks: readonly TaskRecord[],
  now: number,
  removed: Set<string>,
): Promise<void> {
  const settings = tx.objectStore("settings");
  for (const task of tasks) {
    if (task.operation !== "setting" || task.store !== "settings") continue;
    if (task.request?.path !== SETTING_PUSH_PATH || task.entity === SYNCED_SETTING_KEY) continue;
    if (liveLease(task, now)) continue;
    removed.add(task.id);
    const record = (await settings.get(task.entity)) as EntityRecord | undefined;
    if (!record) continue;
    const dirty = clearDirty(record.dirty, taskKeys(task), task.version);
    if (Object.keys(dirty).length !== Object.keys(record.dirty).length)
      void settings.put({ ...record, dirty });
  }
}

// `settings` are the queue's "setting" tasks in order. Whether another task depends on a
// candidate needs the whole queue, read only when there is a candidate.
async function supersededSettings(
  tx: ProfileTransaction,
  settings: readonly TaskRecord[],
  removed: ReadonlySet<string>,
): Promise<TaskRecord[]> {
  const live = settings.filter((task) => !removed.has(task.id));
  const candidates = live.filter(
    (task) =>
      task.status === "failed" &&
      !task.needsVerification &&
      !task.ambiguous &&
      live.some(
        (later) =>
          later.version > task.version &&
          (later.status === "pending" || later.status === "retry") &&
          later.sentAt === undefined &&
          later.store === task.store &&
          later.entity === task.entity &&
          task.fields.every((field) => later.fields.includes(field)),
      ),
  );
  if (candidates.length === 0) return [];
  const all = (await tx.objectStore("tasks").getAll()) as TaskRecord[];
  const named = new Set(all.filter((task) => !removed.has(task.id)).flatMap((task) => task.dependsOn ?? []));
  return candidates.filter((task) => !named.has(task.id));
}

// A lease ran out: its holder is gone. A request that left may have taken effect; what can be
// checked is checked at the next run, the rest waits for the user.
function expireLease(task: TaskRecord, now: number): void {
  task.needsVerification = task.ambiguous && task.sentAt !== undefined;
  task.status =
    task.needsVerification && !VERIFIABLE_OPERATIONS.has(task.operation) ? "confirmation" : "retry";
  task.error = SYNC_MESSAGES.interrupted;
  task.due = now;
  delete task.owner;
  delete task.leaseUntil;
}

// The first claimable task in queue order that no other task holds back: a running task of its
// entity or one that goes before it, a task it depends on, or the cap on running file tasks.
async function pickTask(
  tx: ProfileTransaction,
  runningFiles: number,
  now: number,
): Promise<TaskRecord | undefined> {
  const tasks = tx.objectStore("tasks");
  const entities = tasks.index("entity");
  for (let cursor = await tasks.index("order").openCursor(); cursor; cursor = await cursor.continue()) {
    const task = cursor.value as TaskRecord;
    if (!claimable(task, now)) continue;
    if (isFileOperation(task.operation) && runningFiles >= MAX_RUNNING_FILE_TASKS) continue;
    let waiting = false;
    for (const id of task.dependsOn ?? []) if ((await tasks.count(id)) > 0) waiting = true;
    if (waiting) continue;
    const group = (await entities.getAll([task.store, task.entity])) as TaskRecord[];
    if (group.some((other) => other.id !== task.id && (other.status === "running" || precedes(other, task))))
      continue;
    return task;
  }
  return undefined;
}

/**
 * Records a task's outcome, unless the stored task is no longer this claim (gone, not running,
 * another owner or another version). Success or a discard removes the task with its frozen request
 * and clears what it confirmed on its entity; any other failure keeps it for later.
 */
export async function finishTask(
  name: string,
  task: TaskRecord,
  failure?: TaskFailure,
  result?: unknown,
  { now = Date.now() }: ClaimOptions = {},
): Promise<boolean> {
  const stores: ProfileStore[] = ["tasks", "checkpoints"];
  if (entityStores.has(task.store)) stores.unshift(task.store as ProfileStore);
  const finished = await runTransaction(name, stores, "readwrite", async (tx) => {
    const tasks = tx.objectStore("tasks");
    const stored = (await tasks.get(task.id)) as TaskRecord | undefined;
    if (
      !stored ||
      stored.status !== "running" ||
      stored.owner !== task.owner ||
      stored.version !== task.version
    )
      return false;
    if (failure && failure.disposition !== "discarded") {
      const kept: TaskRecord = {
        ...stored,
        status: failure.disposition as TaskStatus,
        error: failure.message,
        errorCode: failure.code,
        due: failure.due,
        attempts: stored.attempts + 1,
      };
      delete kept.owner;
      delete kept.leaseUntil;
      void tasks.put(kept);
      return true;
    }
    void tasks.delete(stored.id);
    const checkpoints = tx.objectStore("checkpoints");
    void checkpoints.delete(wireRange(stored.id));
    // A completed transfer's checkpoint stays for its waiters and goes with the completion mark.
    if (failure) void checkpoints.delete(`transfer:${stored.id}`);
    if (entityStores.has(stored.store)) await confirmOnEntity(tx, stored, failure, result);
    const mark: CheckpointRecord = failure
      ? { id: `discarded:${stored.id}`, completedAt: now, errorCode: failure.code }
      : { id: `done:${stored.id}`, completedAt: now };
    void checkpoints.put(mark);
    return true;
  });
  if (finished) notifyChanges(name);
  return finished;
}

async function confirmOnEntity(
  tx: ProfileTransaction,
  task: TaskRecord,
  failure: TaskFailure | undefined,
  result: unknown,
): Promise<void> {
  const store = tx.objectStore(task.store as ProfileStore);
  const record = (await store.get(task.entity)) as EntityRecord | undefined;
  if (!record) return;
  const next: EntityRecord = { ...record, value: { ...record.value } };
  if (task.operation === "book.delete" && (!failure || failure.code === "210002"))
    next.deletionConfirmed = true;
  const fields = task.operation === "file.cover" ? [...task.fields, "remoteCoverImageUrl"] : task.fields;
  next.dirty = clearDirty(record.dirty, fields, task.version);
  if (!failure) {
    const data = (result ?? {}) as JsonObject;
    if (task.operation === "book.metadata") next.value.synced = true;
    if (task.operation === "group.create" && data.groupId !== undefined && data.groupId !== null)
      next.remoteId = String(data.groupId as string | number);
    if (task.operation === "mark.create" && data.noteId !== undefined && data.noteId !== null)
      next.remoteId = String(data.noteId as string | number);
  }
  void store.put(next);
}

/** Marks the claimed task as sent: from now on an interruption may have left its effect behind. */
export async function markTaskSent(
  name: string,
  task: TaskRecord,
  { now = Date.now() }: ClaimOptions = {},
): Promise<TaskRecord> {
  return runTransaction(name, "tasks", "readwrite", async (tx) => {
    const tasks = tx.objectStore("tasks");
    const stored = (await tasks.get(task.id)) as TaskRecord | undefined;
    if (!stored || stored.status !== "running" || stored.owner !== task.owner)
      throw new Error(SYNC_MESSAGES.ownershipChanged);
    const sent: TaskRecord = { ...stored, sentAt: now, needsVerification: false };
    void tasks.put(sent);
    return sent;
  });
}

/** Extends a claimed task's lease while it is still ours and running. */
export function renewTaskLease(name: string, task: TaskRecord, now: number): Promise<boolean> {
  return runTransaction(name, "tasks", "readwrite", async (tx) => {
    const tasks = tx.objectStore("tasks");
    const stored = (await tasks.get(task.id)) as TaskRecord | undefined;
    if (!stored || stored.status !== "running" || stored.owner !== task.owner) return false;
    void tasks.put({ ...stored, leaseUntil: now + LEASE_MS });
    return true;
  });
}

/** Every failed or retrying task runs again at once. */
export async function retryAllTasks(name: string): Promise<void> {
  const changed = await runTransaction(name, "tasks", "readwrite", async (tx) => {
    const tasks = tx.objectStore("tasks");
    let count = 0;
    for (const task of (await tasks.getAll()) as TaskRecord[]) {
      if (task.status !== "failed" && task.status !== "retry") continue;
      const next: TaskRecord = { ...task, status: "pending", due: 0 };
      delete next.error;
      delete next.errorCode;
      void tasks.put(next);
      count += 1;
    }
    return count;
  });
  if (changed > 0) notifyChanges(name);
}

interface SchedulerLease extends CheckpointRecord {
  owner: string;
  until: number;
}

/** Takes or renews the scheduler lease for `owner`; refused while another owner's lease is live. */
export function acquireSchedulerLease(name: string, owner: string, now: number): Promise<boolean> {
  return runTransaction(name, "checkpoints", "readwrite", async (tx) => {
    const checkpoints = tx.objectStore("checkpoints");
    const lease = (await checkpoints.get(SCHEDULER_LEASE_ID)) as SchedulerLease | undefined;
    if (lease && lease.owner !== owner && lease.until > now) return false;
    void checkpoints.put({ id: SCHEDULER_LEASE_ID, owner, until: now + LEASE_MS });
    return true;
  });
}

/** Renews the scheduler lease only while it is still `owner`'s. */
export function renewSchedulerLease(name: string, owner: string, now: number): Promise<boolean> {
  return runTransaction(name, "checkpoints", "readwrite", async (tx) => {
    const checkpoints = tx.objectStore("checkpoints");
    const lease = (await checkpoints.get(SCHEDULER_LEASE_ID)) as SchedulerLease | undefined;
    if (lease?.owner !== owner) return false;
    void checkpoints.put({ ...lease, until: now + LEASE_MS });
    return true;
  });
}

export function releaseSchedulerLease(name: string, owner: string): Promise<void> {
  return runTransaction(name, "checkpoints", "readwrite", async (tx) => {
    const checkpoints = tx.objectStore("checkpoints");
    const lease = (await checkpoints.get(SCHEDULER_LEASE_ID)) as SchedulerLease | undefined;
    if (lease?.owner === owner) void checkpoints.delete(SCHEDULER_LEASE_ID);
  });
}

/** Removes the completion marks older than a day: reading leaves one per page turn. */
export function pruneCompletionMarks(name: string, now: number): Promise<void> {
  return runTransaction(name, "checkpoints", "readwrite", async (tx) => {
    const checkpoints = tx.objectStore("checkpoints");
    for (const prefix of ["done:", "discarded:"]) {
      const range = IDBKeyRange.bound(prefix, `${prefix}\uffff`);
      for (const mark of (await checkpoints.getAll(range)) as CheckpointRecord[])
        if (typeof mark.completedAt !== "number" || mark.completedAt < now - COMPLETION_MARK_TTL_MS) {
          void checkpoints.delete(mark.id);
          void checkpoints.delete(`transfer:${mark.id.slice(prefix.length)}`);
        }
    }
  });
}
