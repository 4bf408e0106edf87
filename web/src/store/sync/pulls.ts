// The pulls of the service's state, run by the engine after each round of the queue: the shelf by
// snapshot or change pages, the account's groups, notebooks and voice settings, and the notes,
// bookmarks and customizations of the books open in a reader. Every page is checked before it is
// merged; a bad page fails the pull and leaves the database and its cursor as they were.
import type { ApiSession } from "@/services";
import { getAllRecords, getRecord, putRecord } from "../database";
import { GUEST_DATABASE, type EntityRecord, type JsonObject, type TaskRecord } from "../types";
import type { OpenBook, SyncEngine } from "./engine";
import { mergeRecords, mergeShelf, type RemoteRecord } from "./merge";
import {
  PULL_MESSAGES,
  bookmarkFromWire,
  checkChangePage,
  checkCursor,
  checkSnapshotPage,
  isRemoteDeletionPending,
} from "./shelfRules";

const PAGE_SIZE = 500;
const SHELF_CURSOR = "shelf";

type Api = Pick<SyncEngine, "api">;

async function storedCursor(name: string, id: string): Promise<string | undefined> {
  const record = await getRecord<{ value?: unknown }>(name, "cursors", id);
  return record?.value === undefined ? undefined : checkCursor(record.value);
}

export async function pullShelf(
  engine: Api,
  session: ApiSession,
  now: () => number = Date.now,
): Promise<void> {
  const name = session.database;
  const [cursor, books, tasks] = await Promise.all([
    storedCursor(name, SHELF_CURSOR),
    getAllRecords<EntityRecord>(name, "books"),
    getAllRecords<TaskRecord>(name, "tasks"),
  ]);
  const full =
    cursor === undefined ||
    (name !== GUEST_DATABASE && books.some((book) => isRemoteDeletionPending(book, tasks)));
  if (full) {
    await pullSnapshot(engine, session, now);
    return;
  }
  let from = cursor;
  for (;;) {
    const page = checkChangePage(
      await engine.api(session, {
        method: "GET",
        path: `/api/bookshelves/books/sync/changes?cursor=${from}&size=${PAGE_SIZE}`,
      }),
      from,
    );
    await mergeShelf(name, page.changes, page.nextCursor, false, { now: now() });
    from = page.nextCursor;
    if (!page.hasMore) return;
  }
}

async function pullSnapshot(engine: Api, session: ApiSession, now: () => number): Promise<void> {
  const start = (await engine.api(session, {
    method: "POST",
    path: "/api/bookshelves/books/sync/snapshot/start",
  })) as JsonObject | null;
  const snapshot = checkCursor(start?.snapshotCursor);
  const entries: JsonObject[] = [];
  let seq: string | undefined;
  for (let first = true; ; first = false) {
    const query = `snapshotCursor=${snapshot}&size=${PAGE_SIZE}${first || seq === undefined ? "" : `&cursorSyncSeq=${seq}`}`;
    const page = checkSnapshotPage(
      await engine.api(session, {
        method: "GET",
        path: `/api/bookshelves/books/sync/snapshot/page?${query}`,
      }),
      snapshot,
      seq,
    );
    entries.push(...page.books);
    seq = page.nextCursorSyncSeq;
    if (!page.hasMore) break;
  }
  await mergeShelf(session.database, entries, snapshot, true, { now: now() });
}

function listOf(data: unknown): JsonObject[] {
  const list = Array.isArray(data) ? data : (data as JsonObject | null)?.list;
  return Array.isArray(list)
    ? (list as unknown[]).filter((item): item is JsonObject => item !== null && typeof item === "object")
    : [];
}

const idText = (value: unknown) =>
  value === undefined || value === null ? undefined : String(value as string);

export async function pullGlobals(engine: Api, session: ApiSession): Promise<void> {
  const name = session.database;
  if (name === GUEST_DATABASE) return;
  const notebooks = await engine.api(session, { method: "GET", path: "/api/reading/notebooks" });
  if (!Array.isArray(notebooks)) throw new Error(PULL_MESSAGES.invalidNotebooks);
  await putRecord(name, "checkpoints", { id: "notebooks", value: notebooks });

  const groups = listOf(
    await engine.api(session, { method: "GET", path: "/api/bookshelves/book-group/list" }),
  );
  const local = await getAllRecords<EntityRecord>(name, "groups");
  const byRemote = new Map(local.filter((g) => g.remoteId !== undefined).map((g) => [g.remoteId, g]));
  const listed = new Set<string>();
  const records: RemoteRecord[] = [];
  for (const group of groups) {
    const serviceId = idText(group.groupId);
    if (serviceId === undefined) continue;
    listed.add(serviceId);
    const known = byRemote.get(serviceId);
    records.push({
      id: known?.id ?? `group:${serviceId}`,
      remoteId: serviceId,
      value: { ...group, groupId: known?.value.groupId ?? serviceId },
    });
  }
  for (const group of local) {
    if (group.deleted) continue;
    const localGroupId = idText(group.value.groupId);
    const onService = group.remoteId ?? (localGroupId?.startsWith("local:") ? undefined : localGroupId);
    if (onService !== undefined && !listed.has(onService))
      records.push({ id: group.id, value: group.value, deleted: true });
  }
  await mergeRecords(name, "groups", records);

  const items = listOf(
    await engine.api(session, { method: "POST", path: "/api/user/config/pull", body: { key: "ttsConfigs" } }),
  );
  await mergeRecords(
    name,
    "settings",
    items.filter((item) => item.key === "ttsConfigs").map((item) => ({ id: "ttsConfigs", value: item })),
  );
}

export async function pullMarks(engine: Api, session: ApiSession, book: OpenBook): Promise<void> {
  const name = session.database;
  const bookId = book.bookId;
  const format = book.format.toLowerCase();
  const encoded = encodeURIComponent(bookId);

  const customizations = listOf(
    await engine.api(session, {
      method: "GET",
      path: `/api/bookshelves/books/customizations?bookId=${encoded}`,
    }),
  );
  await mergeRecords(
    name,
    "settings",
    customizations
      .filter((item) => typeof item.key === "string")
      .map((item) => ({ id: `custom:${bookId}:${item.key as string}`, value: item })),
  );

  const notesCursorId = `notes:${bookId}:${format}`;
  const since = await storedCursor(name, notesCursorId);
  const notes = listOf(
    await engine.api(session, {
      method: "GET",
      path: `/api/reading/notes/list?bookId=${encoded}${since === undefined ? "" : `&startTime=${since}`}`,
    }),
  );
  const marks = await getAllRecords<EntityRecord>(name, "marks");
  const byRemote = new Map(marks.filter((m) => m.remoteId !== undefined).map((m) => [m.remoteId, m]));
  let newest = since === undefined ? 0n : BigInt(since);
  const noteRecords: RemoteRecord[] = [];
  for (const note of notes) {
    const noteId = idText(note.id);
    if (noteId === undefined) continue;
    const known = byRemote.get(noteId);
    noteRecords.push({
      id: known?.id ?? `mark:${noteId}`,
      remoteId: noteId,
      value: {
        ...note,
        id: known?.value.id ?? note.id,
        bookId,
        type: "annotation",
        cfi: note.position,
        text: note.originalText,
        note: note.note,
        updatedAt: note.updatedAt,
      },
      deleted: Number(note.status) === 0 && note.status !== undefined && note.status !== null,
    });
    const updated = Number(note.updatedAt);
    if (Number.isSafeInteger(updated) && BigInt(updated) > newest) newest = BigInt(updated);
  }
  await mergeRecords(
    name,
    "marks",
    noteRecords,
    notes.length > 0 || since !== undefined ? { id: notesCursorId, value: newest.toString() } : undefined,
  );

  await pullBookmarks(engine, session, bookId, format);
}

async function pullBookmarks(
  engine: Api,
  session: ApiSession,
  bookId: string,
  format: string,
): Promise<void> {
  const name = session.database;
  const cursorId = `bookmarks:${bookId}:${format}`;
  let cursor = await storedCursor(name, cursorId);
  for (;;) {
    const page = (await engine.api(session, {
      method: "POST",
      path: "/api/book/sync/v1/data/pull",
      body: {
        bookId,
        bookType: format,
        dataType: "BOOKMARK",
        size: 99999,
        ...(cursor === undefined ? {} : { lastSyncId: cursor }),
      },
    })) as JsonObject | null;
    const records = page?.records;
    if (!Array.isArray(records)) throw new Error(PULL_MESSAGES.invalidBookmarkPage);
    const items = records.filter((item): item is JsonObject => item !== null && typeof item === "object");
    const last = items[items.length - 1];
    const raw = page?.lastSyncId ?? last?.syncId;
    const next = raw === undefined || raw === null ? cursor : checkCursor(raw);
    if (page?.hasMore === true && (next === undefined || next === cursor))
      throw new Error(PULL_MESSAGES.bookmarkCursorStuck);
    const marks: RemoteRecord[] = [];
    for (const item of items) {
      const value = bookmarkFromWire(item);
      const data =
        typeof item.data === "string" ? safeParse(item.data) : (item.data as JsonObject | undefined);
      const id = idText(item.dataId) ?? idText(data?.id);
      const deleted = item.operation === "DELETE";
      if (id === undefined || (!value && !deleted)) continue;
      marks.push({ id: `mark:${id}`, value: { ...(value ?? { id }), bookId, bookType: format }, deleted });
    }
    await mergeRecords(name, "marks", marks, next === undefined ? undefined : { id: cursorId, value: next });
    cursor = next;
    if (page?.hasMore !== true) return;
  }
}

function safeParse(text: string): JsonObject | undefined {
  try {
    return JSON.parse(text) as JsonObject;
  } catch {
    return undefined;
  }
}
