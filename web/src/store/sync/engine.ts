// The sync engine of one page: bound to the API session, it claims queued tasks one at a time under
// the scheduler lease, sends them, records their outcome and then pulls the service's changes.
// Clock, randomness, timers, the online state and the transport are given, so tests hold them still.
import { logger } from "@/log";
import type { ApiSession } from "@/services";
import { currentDatabaseName, getAllRecords, getRecord, notifyChanges, runTransaction } from "../database";
import { GUEST_DATABASE, type EntityRecord, type JsonObject, type TaskRecord } from "../types";
import { SYNC_CODES, SYNC_MESSAGES, SyncError, asSyncError, errorCode, sessionChangedError } from "./errors";
import { isFileOperation } from "./operations";
import { pullGlobals, pullMarks, pullShelf } from "./pulls";
import { backoffDue, dispositionOf } from "./policy";
import {
  LEASE_RENEW_MS,
  acquireSchedulerLease,
  claimNextTask,
  finishTask,
  markTaskSent,
  pruneCompletionMarks,
  releaseSchedulerLease,
  renewSchedulerLease,
  renewTaskLease,
  retryAllTasks,
  wireKey,
} from "./queue";
import { serviceTransport, type SyncRequest, type Transport } from "./transport";

export const TICK_MS = 500;
export const PULL_INTERVAL_MS = 60_000;
export const PULL_BUSY_INTERVAL_MS = 5_000;
export const PULL_RETRY_MS = 30_000;
const CONVERTING_STATUSES = new Set([2, 3, 5]);
const CREATING_OPERATIONS = new Set(["group.create", "mark.create"]);

export interface SyncRuntime {
  readonly database: string | null;
  readonly pulling: boolean;
  readonly authRequired: boolean;
}

export interface OpenBook {
  bookId: string;
  format: string;
  database: string;
}

export interface Timers {
  setInterval(callback: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

/** The pulls of the service's changes; the engine runs them after each round of the queue. */
export interface Pulls {
  pullShelf(engine: SyncEngine, session: ApiSession): Promise<void>;
  pullGlobals(engine: SyncEngine, session: ApiSession): Promise<void>;
  pullMarks(engine: SyncEngine, session: ApiSession, book: OpenBook): Promise<void>;
}

export type TransferRunner = (engine: SyncEngine, session: ApiSession, task: TaskRecord) => Promise<unknown>;

export interface SyncEngineOptions {
  transport?: Transport;
  now?: () => number;
  random?: () => number;
  uuid?: () => string;
  timers?: Timers;
  isOnline?: () => boolean;
  isVisible?: () => boolean;
  pulls?: Partial<Pulls>;
}

export type SyncEngine = ReturnType<typeof createSyncEngine>;

const isSession = (a: ApiSession | null, b: ApiSession | null) =>
  a !== null &&
  b !== null &&
  a.profileId === b.profileId &&
  a.database === b.database &&
  a.generation === b.generation;

export function createSyncEngine(options: SyncEngineOptions = {}) {
  const now = options.now ?? Date.now;
  const random = options.random ?? Math.random;
  const uuid = options.uuid ?? (() => crypto.randomUUID());
  const timers: Timers = options.timers ?? {
    setInterval: (callback, ms) => setInterval(callback, ms),
    clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
  };
  const isOnline = options.isOnline ?? (() => navigator.onLine);
  const isVisible = options.isVisible ?? (() => document.visibilityState === "visible");
  const pulls: Pulls = {
    pullShelf: (self, session) => pullShelf(self, session, now),
    pullGlobals,
    pullMarks,
    ...options.pulls,
  };

  const engine = {
    transport: options.transport ?? serviceTransport,
    runtime: Object.freeze<SyncRuntime>({ database: null, pulling: false, authRequired: false }),
    listeners: new Set<() => void>(),
    getSnapshot: (): SyncRuntime => engine.runtime,
    subscribe(listener: () => void): () => void {
      engine.listeners.add(listener);
      return () => engine.listeners.delete(listener);
    },
    session: null as ApiSession | null,
    running: false,
    runId: 0,
    timer: null as unknown,
    owner: uuid(),
    refreshRequested: false,
    nextPull: 0,
    stopped: true,
    activeBooks: new Map<string, OpenBook>(),
    transfer: null as TransferRunner | null,
    // The tick in flight and the signal that ends its requests when the engine halts.
    current: null as Promise<void> | null,
    requests: new AbortController(),

    start(session: ApiSession, withTimer = true): void {
      engine.stop();
      engine.session = session;
      publish({ database: session.database, pulling: false, authRequired: false });
      engine.owner = uuid();
      engine.requests = new AbortController();
      engine.stopped = false;
      engine.refreshRequested = true;
      if (!withTimer) return;
      engine.timer = timers.setInterval(() => void engine.tick(), TICK_MS);
      void engine.tick();
    },

    stop(): void {
      engine.stopped = true;
      engine.runId += 1;
      engine.running = false;
      if (engine.timer !== null) timers.clearInterval(engine.timer);
      engine.timer = null;
      engine.session = null;
      publish({ database: null, pulling: false, authRequired: false });
    },

    check(session: ApiSession): void {
      if (engine.stopped || !isSession(engine.session, session)) throw sessionChangedError();
    },

    async api(session: ApiSession, request: SyncRequest): Promise<unknown> {
      engine.check(session);
      const signal = request.signal
        ? AbortSignal.any([request.signal, engine.requests.signal])
        : engine.requests.signal;
      const data = await engine.transport(session, { ...request, signal });
      engine.check(session);
      return data;
    },

    refresh(): void {
      engine.refreshRequested = true;
      engine.nextPull = 0;
      void engine.tick();
    },

    openBook(bookId: string, format: string): () => void {
      const entry: OpenBook = {
        bookId,
        format,
        database: engine.session?.database ?? currentDatabaseName(),
      };
      const key = `${bookId}:${format}`;
      engine.activeBooks.set(key, entry);
      engine.refresh();
      return () => {
        if (engine.activeBooks.get(key) === entry) engine.activeBooks.delete(key);
      };
    },

    async retry(): Promise<void> {
      if (!engine.session || engine.stopped) throw new Error(SYNC_MESSAGES.sessionUnavailable);
      await retryAllTasks(engine.session.database);
      engine.refresh();
    },

    async requireAuth(session: ApiSession): Promise<void> {
      if (!isSession(engine.session, session)) return;
      engine.stop();
      publish({ database: session.database, pulling: false, authRequired: true });
      await storeSyncError(session.database, {
        code: SYNC_CODES.auth,
        message: SYNC_MESSAGES.signInAgain,
        retryable: false,
      });
    },

    /** Stops and ends the requests of the tick in flight; resolves once that tick has let go of
     * the scheduler lease. For a page about to go: a plain stop lets the tick run out. */
    async halt(): Promise<void> {
      engine.stop();
      engine.requests.abort(sessionChangedError());
      while (engine.current) await engine.current;
    },

    tick(): Promise<void> {
      if (engine.running || !engine.session || engine.stopped || !isOnline()) return Promise.resolve();
      const current = runTick(engine.session);
      engine.current = current;
      void current.finally(() => {
        if (engine.current === current) engine.current = null;
      });
      return current;
    },

    async processTask(session: ApiSession, task: TaskRecord): Promise<void> {
      const name = session.database;
      const renewal = timers.setInterval(() => {
        void renewTaskLease(name, task, now()).catch(() => undefined);
      }, LEASE_RENEW_MS);
      try {
        if (task.needsVerification) {
          const verified = await engine.reconcile(session, task).catch(() => false);
          engine.check(session);
          if (verified) await finishTask(name, task, undefined, verifiedResult(verified), { now: now() });
          else
            await finishTask(
              name,
              task,
              { disposition: "confirmation", message: SYNC_MESSAGES.unverified, code: "", due: 0 },
              undefined,
              { now: now() },
            );
          return;
        }
        await send(session, task);
      } catch (error) {
        await recordFailure(session, task, error);
      } finally {
        timers.clearInterval(renewal);
      }
    },

    async resolveRequest(session: ApiSession, task: TaskRecord): Promise<SyncRequest> {
      const name = session.database;
      if (task.operation !== "book.metadata") await assertShelfRecordsExist(name, task);
      if (isFileOperation(task.operation)) return { method: "FILE", path: "" };
      if (!task.request)
        throw new SyncError(SYNC_MESSAGES.noProtocol, { code: SYNC_CODES.protocol, retryable: false });
      if (task.operation === "progress") return resolveProgress(session, task);
      return mapLocalIds(name, task);
    },

    async reconcile(session: ApiSession, task: TaskRecord): Promise<boolean | JsonObject> {
      return reconcileTask(engine, session, task);
    },
  };

  function publish(runtime: SyncRuntime): void {
    engine.runtime = Object.freeze({ ...runtime });
    for (const listener of [...engine.listeners]) listener();
  }

  const stillCurrent = (session: ApiSession) => isSession(engine.session, session) && !engine.stopped;

  async function send(session: ApiSession, task: TaskRecord): Promise<void> {
    const name = session.database;
    const request = await engine.resolveRequest(session, task);
    engine.check(session);
    const sent = await markTaskSent(name, task, { now: now() });
    let result: unknown;
    if (isFileOperation(task.operation)) {
      if (!engine.transfer)
        throw new SyncError(SYNC_MESSAGES.fileServiceNotReady, { code: SYNC_CODES.dependency });
      result = await engine.transfer(engine, session, sent);
    } else {
      result = await engine.transport(session, request);
    }
    engine.check(session);
    await finishTask(name, sent, undefined, result, { now: now() });
    engine.refreshRequested = true;
  }

  async function recordFailure(session: ApiSession, task: TaskRecord, thrown: unknown): Promise<void> {
    if (!stillCurrent(session) || errorCode(thrown) === SYNC_CODES.sessionChanged) return;
    const name = session.database;
    const error = asSyncError(thrown);
    if (task.ambiguous && error.uncertain) {
      const verified = await engine.reconcile(session, task).catch(() => false);
      if (!stillCurrent(session)) return;
      if (verified) {
        await finishTask(name, task, undefined, verifiedResult(verified), { now: now() });
        return;
      }
    }
    const disposition = dispositionOf(task, error);
    logger.warn("sync.task_failed", {
      operation: task.operation,
      errorCode: error.code,
      retryable: error.retryable,
      disposition,
    });
    await finishTask(
      name,
      task,
      {
        disposition,
        message: error.message,
        code: error.code,
        due: backoffDue(now(), task.attempts, random()),
      },
      undefined,
      { now: now() },
    );
    if (error.code === SYNC_CODES.auth || error.code === SYNC_CODES.reauth) await engine.requireAuth(session);
  }

  async function resolveProgress(session: ApiSession, task: TaskRecord): Promise<SyncRequest> {
    const name = session.database;
    const frozen = await getRecord<{ value: SyncRequest }>(name, "checkpoints", wireKey(task));
    if (frozen) return frozen.value;
    const data = (await engine.api(session, { method: "GET", path: "/api/configs/timestamp" })) as
      JsonObject | null | undefined;
    const serviceTime = numeric(data?.timestamp);
    if (serviceTime === null)
      throw new SyncError(SYNC_MESSAGES.clock, { code: SYNC_CODES.clock, retryable: true });
    const offset = serviceTime - now();
    // Positions queued before the clock was ever measured (a guest's) carry no offset: their times
    // were never corrected, so the whole offset applies.
    const queuedOffset = numeric((task.payload as JsonObject | null)?.clockOffset) ?? 0;
    const body = { ...(task.request!.body as JsonObject) };
    const lastReadAt = numeric(body.lastReadAt);
    if (lastReadAt !== null) body.lastReadAt = lastReadAt + offset - queuedOffset;
    const request: SyncRequest = { ...task.request!, body };
    await runTransaction(name, ["checkpoints", "positions"], "readwrite", async (tx) => {
      const checkpoints = tx.objectStore("checkpoints");
      void checkpoints.put({ id: wireKey(task), value: request });
      void checkpoints.put({ id: "clockOffset", value: offset });
      const positions = tx.objectStore("positions");
      const record = (await positions.get(task.entity)) as EntityRecord | undefined;
      const mark = record?.dirty.lastReadAt;
      if (record && mark !== undefined && mark <= task.version && lastReadAt !== null)
        void positions.put({ ...record, value: { ...record.value, lastReadAt: body.lastReadAt } });
    });
    return request;
  }

  async function runTick(session: ApiSession): Promise<void> {
    engine.running = true;
    const runId = engine.runId;
    const owner = engine.owner;
    const name = session.database;
    let leased = false;
    let renewal: unknown = null;
    try {
      leased = await acquireSchedulerLease(name, owner, now());
      if (!leased) return;
      renewal = timers.setInterval(() => {
        void renewSchedulerLease(name, owner, now()).catch(() => undefined);
      }, LEASE_RENEW_MS);
      const task = await claimNextTask(name, owner, { now: now() });
      if (task && isFileOperation(task.operation))
        void engine.processTask(session, task).catch(() => undefined);
      else if (task) await engine.processTask(session, task);
      if (!isSession(engine.session, session) || engine.stopped) return;
      await pullIfDue(session);
    } catch (error) {
      logger.warn("sync.tick_failed", { error: String(error) });
    } finally {
      if (renewal !== null) timers.clearInterval(renewal);
      if (leased) await releaseSchedulerLease(name, owner).catch(() => undefined);
      if (engine.runId === runId) engine.running = false;
    }
  }

  // A refresh asked for while a pull ran (its pages may predate what the refresh is for) is not
  // swallowed by the schedule that pull sets: the next tick pulls again.
  function scheduleNextPull(delay: number): void {
    engine.nextPull = engine.refreshRequested ? 0 : now() + delay;
  }

  async function pullIfDue(session: ApiSession): Promise<void> {
    if (!(engine.refreshRequested || isVisible()) || now() < engine.nextPull) return;
    const name = session.database;
    engine.refreshRequested = false;
    publish({ ...engine.runtime, pulling: true });
    try {
      await pulls.pullShelf(engine, session);
      if (name !== GUEST_DATABASE) {
        await pulls.pullGlobals(engine, session);
        for (const book of [...engine.activeBooks.values()])
          if (book.database === name) await pulls.pullMarks(engine, session, book);
      }
      engine.check(session);
      const interval = (await anyBookConverting(name)) ? PULL_BUSY_INTERVAL_MS : PULL_INTERVAL_MS;
      scheduleNextPull(interval);
      await recordPullDone(name, now());
      notifyChanges(name);
    } catch (error) {
      if (!stillCurrent(session) || errorCode(error) === SYNC_CODES.sessionChanged) return;
      const code = errorCode(error);
      if (code === SYNC_CODES.auth || code === SYNC_CODES.reauth) {
        await engine.requireAuth(session);
        return;
      }
      scheduleNextPull(PULL_RETRY_MS);
      await storeSyncError(name, {
        code: SYNC_CODES.pull,
        message: SYNC_MESSAGES.pullFailed,
        retryable: true,
      });
    } finally {
      if (isSession(engine.session, session)) publish({ ...engine.runtime, pulling: false });
    }
  }

  return engine;
}

function verifiedResult(verified: boolean | JsonObject): unknown {
  return typeof verified === "object" ? verified : undefined;
}

function numeric(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value === "string" && /^-?\d+(\.\d+)?$/.test(value.trim())) return Number(value);
  return null;
}

async function storeSyncError(name: string, value: JsonObject): Promise<void> {
  await runTransaction(name, "checkpoints", "readwrite", (tx) =>
    tx.objectStore("checkpoints").put({ id: "syncError", value }),
  );
}

async function recordPullDone(name: string, at: number): Promise<void> {
  await runTransaction(name, ["tasks", "checkpoints"], "readwrite", async (tx) => {
    const left = await tx.objectStore("tasks").count();
    const checkpoints = tx.objectStore("checkpoints");
    void checkpoints.put({ id: "syncError", value: null });
    if (left === 0) void checkpoints.put({ id: "lastCompletedSyncAt", value: at });
  });
  await pruneCompletionMarks(name, at);
}

async function anyBookConverting(name: string): Promise<boolean> {
  const books = await getAllRecords<EntityRecord>(name, "books");
  return books.some(
    (book) =>
      !book.deleted &&
      (book.value.needTransform === true || CONVERTING_STATUSES.has(Number(book.value.status))),
  );
}

/** The book ids a task acts on, wherever its request or payload names them. */
export function bookIdsOf(task: TaskRecord): string[] {
  const ids: unknown[] = [];
  const body = task.request?.body;
  if (Array.isArray(body)) for (const item of body) ids.push((item as JsonObject | null)?.bookId);
  else if (body !== null && typeof body === "object") {
    ids.push((body as JsonObject).bookId);
    const many = (body as JsonObject).bookIds;
    if (Array.isArray(many)) ids.push(...(many as unknown[]));
  }
  const payload = task.payload as JsonObject | null | undefined;
  ids.push(payload?.bookId, (payload?.book as JsonObject | null | undefined)?.bookId);
  return [...new Set(ids.filter((id): id is string => typeof id === "string" && id !== ""))];
}

const firstBodyBookId = (task: TaskRecord): unknown => {
  const body = task.request?.body;
  return Array.isArray(body) ? (body[0] as JsonObject | null | undefined)?.bookId : undefined;
};

// A book must exist on the service before anything else is done to it.
async function assertShelfRecordsExist(name: string, task: TaskRecord): Promise<void> {
  const ids = new Set(bookIdsOf(task));
  if (ids.size === 0) return;
  const tasks = await getAllRecords<TaskRecord>(name, "tasks");
  const waiting = tasks.some(
    (other) =>
      other.id !== task.id &&
      other.operation === "book.metadata" &&
      ids.has(firstBodyBookId(other) as string),
  );
  if (waiting) throw new SyncError(SYNC_MESSAGES.waitShelf, { code: SYNC_CODES.dependency });
}

function replaceTexts(value: unknown, map: ReadonlyMap<string, string>): unknown {
  if (typeof value === "string") return map.get(value) ?? value;
  if (Array.isArray(value)) return value.map((item) => replaceTexts(item, map));
  if (value === null || typeof value !== "object") return value;
  return Object.fromEntries(
    Object.entries(value as JsonObject).map(([key, member]) => [key, replaceTexts(member, map)]),
  );
}

function mentionsKey(request: SyncRequest | TaskRecord["request"], key: string): boolean {
  if (!request) return false;
  return (
    request.path.includes(key) ||
    request.path.includes(encodeURIComponent(key)) ||
    mentions(request.body, key)
  );
}

function mentions(value: unknown, text: string): boolean {
  if (typeof value === "string") return value === text;
  if (Array.isArray(value)) return value.some((item) => mentions(item, text));
  if (value === null || typeof value !== "object") return false;
  return Object.values(value as JsonObject).some((member) => mentions(member, text));
}

// Groups and notes made on this device have "local:" ids until their creating task returns the
// service's; every other request naming one waits until then.
async function mapLocalIds(name: string, task: TaskRecord): Promise<SyncRequest> {
  const request = task.request!;
  const map = new Map<string, string>();
  for (const store of ["groups", "marks"] as const) {
    for (const record of await getAllRecords<EntityRecord>(name, store)) {
      const value = record.value;
      const raw = value.groupId ?? value.id ?? record.id;
      if (raw === undefined || raw === null || raw === "") continue;
      const key = String(raw as string | number);
      if (record.remoteId !== undefined) {
        map.set(key, record.remoteId);
        continue;
      }
      const ownCreation =
        CREATING_OPERATIONS.has(task.operation) && task.store === store && task.entity === record.id;
      if (key.startsWith("local:") && !ownCreation && mentionsKey(request, key))
        throw new SyncError(SYNC_MESSAGES.waitEntity, { code: SYNC_CODES.dependency });
    }
  }
  let path = request.path;
  for (const [key, remote] of map) {
    path = path.replace(encodeURIComponent(key), encodeURIComponent(remote));
    path = path.replace(key, encodeURIComponent(remote));
  }
  return {
    method: request.method,
    path,
    ...(request.body === undefined ? {} : { body: replaceTexts(request.body, map) }),
  };
}

async function reconcileTask(
  engine: SyncEngine,
  session: ApiSession,
  task: TaskRecord,
): Promise<boolean | JsonObject> {
  const body = task.request?.body;
  const first = (Array.isArray(body) ? body[0] : body) as JsonObject | undefined;
  switch (task.operation) {
    case "book.metadata": {
      if (!first || typeof first.bookId !== "string") return false;
      const data = (await engine.api(session, {
        method: "GET",
        path: `/api/bookshelves/books/${encodeURIComponent(first.bookId)}`,
      })) as JsonObject | null;
      if (!data || data.bookId !== first.bookId) return false;
      return (["title", "author", "sourceFileMd5"] as const).every(
        (field) => first[field] === undefined || first[field] === data[field],
      );
    }
    case "mark.create": {
      const noteId = first?.bookNoteId;
      if (noteId === undefined || typeof first?.bookId !== "string") return false;
      const data = await engine.api(session, {
        method: "GET",
        path: `/api/reading/notes/list?bookId=${encodeURIComponent(first.bookId)}`,
      });
      const entries = listOf(data);
      const entry = entries.find((item) => item.bookNoteId === noteId || item.id === noteId);
      return entry ? { noteId: entry.id } : false;
    }
    case "bookmark": {
      const id = first ? bookmarkIdOf(first) : undefined;
      if (!first || id === undefined) return false;
      const data = await engine.api(session, {
        method: "POST",
        path: "/api/book/sync/v1/data/pull",
        body: { bookId: first.bookId, bookType: first.bookType, dataType: "BOOKMARK", size: 99999 },
      });
      const records = listOf(data).filter((item) => bookmarkIdOf(item) === id);
      const last = records[records.length - 1];
      if (!last || last.operation !== first.operation) return false;
      return (
        last.operation === "DELETE" ||
        canonicalText(parsedData(last.data)) === canonicalText(parsedData(first.data))
      );
    }
    case "book.delete": {
      const ids = Array.isArray(body) ? body.filter((id): id is string => typeof id === "string") : [];
      if (ids.length === 0) return false;
      const query = ids.map((id) => `bookIds=${encodeURIComponent(id)}`).join("&");
      const entries = listOf(
        await engine.api(session, { method: "GET", path: `/api/bookshelves/books/brief?${query}` }),
      );
      return ids.every((id) =>
        entries.some(
          (entry) =>
            entry.bookId === id &&
            (entry.status === 0 || (entry.deletedAt !== undefined && entry.deletedAt !== null)),
        ),
      );
    }
    default:
      return false;
  }
}

// Bookmark records travel with `data` as JSON text (the service may also answer with an object).
function parsedData(data: unknown): unknown {
  if (typeof data !== "string") return data;
  try {
    return JSON.parse(data) as unknown;
  } catch {
    return data;
  }
}

// A record's bookmark id: its `dataId`, else the `id` inside its data, as text; undefined when neither is there.
function bookmarkIdOf(record: JsonObject): string | undefined {
  const data = parsedData(record.data);
  const id = record.dataId ?? (data && typeof data === "object" ? (data as JsonObject).id : undefined);
  return id === undefined || id === null || id === "" ? undefined : String(id);
}

// JSON text with object keys sorted, so that equal data compare equal whatever order the service keeps.
function canonicalText(value: unknown): string {
  return JSON.stringify(value, (_key, item: unknown) =>
    item && typeof item === "object" && !Array.isArray(item)
      ? Object.fromEntries(Object.entries(item).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)))
      : item,
  );
}

function listOf(data: unknown): JsonObject[] {
  const list = Array.isArray(data)
    ? data
    : ((data as JsonObject | null)?.list ?? (data as JsonObject | null)?.records ?? []);
  return Array.isArray(list)
    ? (list as unknown[]).filter((item): item is JsonObject => !!item && typeof item === "object")
    : [];
}
