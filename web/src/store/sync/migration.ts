// The guest's data copied into a newly signed-in account: statistics since the last hand-over,
// chat messages, podcast positions, the library's records with their queued creation, and files.
// Every step writes only what is absent (or a difference), so it is repeated safely at every start
// and by several windows at once.
import { BUS_EVENTS, eventBus, type EventBus } from "@/services/eventBus";
import { applyChanges } from "../applyChanges";
import { getAllRecords, getRecord, notifyChanges, runTransaction } from "../database";
import {
  GUEST_DATABASE,
  type Change,
  type CheckpointRecord,
  type EntityRecord,
  type EntityStore,
  type FileRecord,
  type JsonObject,
} from "../types";
import { bookmarkToWire, isSampleBook } from "./shelfRules";

export const PODCAST_PROGRESS_KEY = "__ai_podcast_playback_progress__";
const STAT_LISTS = ["readingBooks", "finishedBooks", "questions", "notes"] as const;

export interface DailyStat extends JsonObject {
  day: string;
  readingTime?: number;
}

export interface GuestStatistics extends JsonObject {
  startDay?: string;
  endDay?: string;
  dailyStats?: DailyStat[];
}

const listItems = (value: unknown) =>
  typeof value === "string" ? value.split(",").filter((item) => item !== "") : [];

/** What `current` adds to the statistics handed over before (`previous`), day by day. */
export function statisticsDelta(
  current: GuestStatistics,
  previous: GuestStatistics | undefined,
): DailyStat[] {
  const before = new Map((previous?.dailyStats ?? []).map((day) => [day.day, day]));
  const delta: DailyStat[] = [];
  for (const day of current.dailyStats ?? []) {
    const old = before.get(day.day);
    const readingTime = Math.max(0, (Number(day.readingTime) || 0) - (Number(old?.readingTime) || 0));
    const next: DailyStat = { day: day.day, readingTime };
    let any = readingTime > 0;
    for (const list of STAT_LISTS) {
      const seen = new Set(listItems(old?.[list]));
      const added = listItems(day[list]).filter((item) => !seen.has(item));
      next[list] = added.join(",");
      any ||= added.length > 0;
    }
    if (any) delta.push(next);
  }
  return delta;
}

/** The identity of a chat message, so that one copied before is not copied again. */
export function chatMessageKey(message: JsonObject): string {
  if (message.podcastLocalId !== undefined && message.podcastLocalId !== null)
    return `podcast:${String(message.podcastLocalId as string)}`;
  const role = String(message.role as string);
  const session = message.sessionId;
  const sequence = message.sequenceId;
  if ((session !== undefined && session !== null) || (sequence !== undefined && sequence !== null))
    return `message:${role}:${String(session as string)}:${String(sequence as string)}`;
  if (message.localId !== undefined && message.localId !== null)
    return `local:${role}:${String(message.localId as string)}`;
  return `content:${JSON.stringify(message)}`;
}

interface ChatRecord {
  bookId: string;
  content: JsonObject[];
}

export interface MigrationOptions {
  now?: number;
  /** The guest database; tests give their own. */
  guest?: string;
  /** Where an open conversation hears that its history gained the guest's messages. */
  bus?: EventBus;
}

export async function migrateGuest(
  account: string,
  { now = Date.now(), guest = GUEST_DATABASE, bus = eventBus }: MigrationOptions = {},
) {
  await migrateStatistics(account, guest);
  const bookIds = await migrateChats(account, guest);
  // A listener's failure is the conversation's own and does not stop the migration.
  if (bookIds.length > 0)
    await bus.dispatch(BUS_EVENTS.guestChatRecordsMigrated, { bookIds }).catch(() => undefined);
  await migratePodcastPositions(account, guest);
  await migrateEntities(account, guest, now);
  await migrateFiles(account, guest, now);
}

async function migrateStatistics(account: string, guest: string): Promise<void> {
  const stored = await getRecord<CheckpointRecord>(guest, "checkpoints", "guestStatistics");
  if (!stored) return;
  const { id: _id, ...source } = stored as CheckpointRecord & GuestStatistics;
  const current = ((stored.value as GuestStatistics | undefined) ?? source) as GuestStatistics;
  if (!Array.isArray(current.dailyStats) || current.dailyStats.length === 0) return;
  const fingerprint = JSON.stringify(current);
  const handover = await getRecord<CheckpointRecord>(account, "checkpoints", "guest:statistics");
  if (handover?.fingerprint === fingerprint) return;
  const dailyStats = statisticsDelta(current, handover?.source as GuestStatistics | undefined);
  const record: CheckpointRecord = { id: "guest:statistics", fingerprint, source: current };
  if (dailyStats.length === 0) {
    await applyChanges(account, [], record);
    return;
  }
  const body = { startDay: dailyStats[0]!.day, endDay: dailyStats[dailyStats.length - 1]!.day, dailyStats };
  const change: Change = {
    // The queue keeps this hand-over beside the checkpoints it belongs with.
    store: "checkpoints" as EntityStore,
    id: "mergedGuestStatistics",
    patch: { statistics: body },
    operation: "statistics.merge",
    request: { method: "POST", path: "/stat/reading/mergeGuestDailyStat", body },
    coalesce: false,
    ambiguous: true,
  };
  await applyChanges(account, [change], record);
}

/** Moves the guest's chat messages; the keys of the account's records that gained messages. */
async function migrateChats(account: string, guest: string): Promise<string[]> {
  const chats = await getAllRecords<ChatRecord>(guest, "chatRecords");
  const gained: string[] = [];
  for (const chat of chats) {
    if (chat.bookId === PODCAST_PROGRESS_KEY || !Array.isArray(chat.content)) continue;
    const moving = chat.content.filter((message) => typeof message.role === "string");
    if (moving.length === 0) continue;
    const grew = await runTransaction(account, "chatRecords", "readwrite", async (tx) => {
      const store = tx.objectStore("chatRecords");
      const existing = ((await store.get(chat.bookId)) as ChatRecord | undefined)?.content ?? [];
      const known = new Set(existing.map(chatMessageKey));
      const added = moving.filter((message) => !known.has(chatMessageKey(message)));
      if (added.length === 0) return false;
      await store.put({ bookId: chat.bookId, content: [...existing, ...added] });
      return true;
    });
    if (grew) gained.push(chat.bookId);
    const left = chat.content.filter((message) => typeof message.role !== "string");
    await runTransaction(guest, "chatRecords", "readwrite", async (tx) => {
      const store = tx.objectStore("chatRecords");
      if (left.length === 0) await store.delete(chat.bookId);
      else await store.put({ bookId: chat.bookId, content: left });
    });
  }
  if (chats.length > 0) {
    notifyChanges(account);
    notifyChanges(guest);
  }
  return gained;
}

async function migratePodcastPositions(account: string, guest: string): Promise<void> {
  const source = await getRecord<ChatRecord>(guest, "chatRecords", PODCAST_PROGRESS_KEY);
  const entries = (source?.content ?? []).filter(
    (entry) => typeof entry.podcastId === "string" && Number.isFinite(entry.currentTimeMs),
  );
  if (entries.length === 0) return;
  await runTransaction(account, "chatRecords", "readwrite", async (tx) => {
    const store = tx.objectStore("chatRecords");
    const own = ((await store.get(PODCAST_PROGRESS_KEY)) as ChatRecord | undefined)?.content ?? [];
    const byPodcast = new Map<unknown, JsonObject>();
    for (const entry of [...own, ...entries]) {
      const held = byPodcast.get(entry.podcastId);
      if (!held || Number(entry.updatedAt) > Number(held.updatedAt)) byPodcast.set(entry.podcastId, entry);
    }
    await store.put({ bookId: PODCAST_PROGRESS_KEY, content: [...byPodcast.values()] });
  });
  const moved = new Set(entries);
  const left = (source?.content ?? []).filter((entry) => !moved.has(entry));
  await runTransaction(guest, "chatRecords", "readwrite", (tx) =>
    tx.objectStore("chatRecords").put({ bookId: PODCAST_PROGRESS_KEY, content: left }),
  );
}

const live = (records: EntityRecord[]) => records.filter((record) => !record.deleted);

async function migrateEntities(account: string, guest: string, now: number): Promise<void> {
  const [books, groups, positions, settings, marks] = await Promise.all(
    (["books", "groups", "positions", "settings", "marks"] as const).map((store) =>
      getAllRecords<EntityRecord>(guest, store).then(live),
    ),
  );
  const bookById = new Map<unknown, JsonObject>();
  for (const book of books!) if (book.value.bookId !== undefined) bookById.set(book.value.bookId, book.value);
  const sampleOf = (value: JsonObject) => isSampleBook(value) || isSampleBook(bookById.get(value.bookId));
  const changes: Change[] = [];

  for (const book of books!) {
    const value = book.value;
    if (isSampleBook(value)) continue;
    if (value.sourceBookId) {
      changes.push({ store: "books", id: book.id, patch: value, ifAbsent: true });
      continue;
    }
    changes.push({
      store: "books",
      id: book.id,
      patch: value,
      ifAbsent: true,
      operation: "book.metadata",
      ambiguous: true,
      request: {
        method: "POST",
        path: "/api/bookshelves/books/metadata",
        body: [
          {
            bookId: value.bookId,
            sourceFileMd5: value.hash,
            title: value.title,
            author: value.author,
            groupId: value.groupId,
            orderTime: value.createdAt,
          },
        ],
      },
      payload: { bookId: value.bookId },
    });
    changes.push({
      store: "books",
      id: book.id,
      patch: {},
      requiresCreated: true,
      operation: "file.upload",
      payload: { book: value, sourceDatabase: guest },
      coalesce: false,
    });
  }
  for (const group of groups!)
    changes.push({
      store: "groups",
      id: group.id,
      patch: group.value,
      ifAbsent: true,
      operation: "group.create",
      ambiguous: true,
      request: {
        method: "POST",
        path: "/api/bookshelves/book-group",
        body: { name: group.value.name ?? group.value.title },
      },
    });
  for (const position of positions!) {
    const value = position.value;
    if (sampleOf(value)) continue;
    changes.push({
      store: "positions",
      id: position.id,
      patch: value,
      ifAbsent: true,
      operation: "progress",
      request: {
        method: "PUT",
        path: "/api/reading/v2/records",
        body: { bookId: value.bookId, progress: String(value.fraction ?? 0), lastReadAt: value.lastReadAt },
      },
    });
  }
  for (const setting of settings!)
    changes.push({ store: "settings", id: setting.id, patch: setting.value, ifAbsent: true });
  for (const mark of marks!) {
    const value = mark.value;
    if (sampleOf(value)) continue;
    changes.push(markChange(mark, bookById.get(value.bookId) ?? {}));
  }
  await applyChanges(account, changes, { id: "guest:entities", completedAt: now });
}

function markChange(mark: EntityRecord, book: JsonObject): Change {
  const value = mark.value;
  if (value.type === "bookmark")
    return {
      store: "marks",
      id: mark.id,
      patch: value,
      ifAbsent: true,
      operation: "bookmark",
      ambiguous: true,
      request: {
        method: "POST",
        path: "/api/book/sync/v1/operation/save",
        body: [bookmarkToWire(book, value, "CREATE")],
      },
    };
  const note = typeof value.note === "string" ? value.note : "";
  return {
    store: "marks",
    id: mark.id,
    patch: value,
    ifAbsent: true,
    operation: "mark.create",
    ambiguous: true,
    request: {
      method: "POST",
      path: "/api/reading/notes/batch",
      body: [
        {
          bookNoteId: mark.id,
          bookId: value.bookId,
          position: value.cfi,
          originalText: value.text ?? "",
          chapter: value.chapter ?? "",
          note,
          type: note ? 2 : 1,
          style: value.style ?? "highlight",
        },
      ],
    },
  };
}

async function migrateFiles(account: string, guest: string, now: number): Promise<void> {
  const paths = await runTransaction(guest, "files", "readonly", (tx) =>
    tx.objectStore("files").getAllKeys(),
  );
  for (const path of paths) {
    const file = await getRecord<FileRecord>(guest, "files", path);
    if (!file) continue;
    await runTransaction(account, "files", "readwrite", async (tx) => {
      const store = tx.objectStore("files");
      if ((await store.count(path)) === 0) await store.put(file);
    });
  }
  await runTransaction(account, "checkpoints", "readwrite", (tx) =>
    tx.objectStore("checkpoints").put({ id: "guest:files", completedAt: now }),
  );
  notifyChanges(account);
}
