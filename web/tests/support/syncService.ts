// A stateful stand-in of the account service's sync paths: a shelf with a change log, groups,
// reading positions, notes (listed by book as notebooks), bookmarks, the service clock. Per path it
// can fail (a status or an envelope code), hold a request (before or after applying it), apply and
// then cut the connection, or skew its clock; it records every request and every applied effect, so
// tests judge its final state. `handle` answers one request of any server that mounts it;
// `startSyncServer` serves it over plain HTTP on 127.0.0.1 with static files of the test page beside it.
import { createServer, type IncomingMessage, type ServerResponse, type Server } from "node:http";
import type { AddressInfo } from "node:net";

export interface SyncRequestLog {
  method: string;
  path: string;
  query: Record<string, string>;
  body: unknown;
}

export type Fault =
  | { kind: "status"; status: number }
  | { kind: "code"; code: string | number }
  | { kind: "hold"; apply: boolean }
  | { kind: "cut" };

interface ArmedFault {
  fault: Fault;
  times: number;
  skip: number;
}

export interface ShelfEntry {
  bookId: string;
  title?: string;
  author?: string;
  sourceFileMd5?: string;
  groupId?: string | null;
  status: number;
  deletedAt?: number | null;
  createdAt: number;
  updatedAt: number;
  seq: number;
  [field: string]: unknown;
}

interface NoteBody {
  bookId?: unknown;
  position?: unknown;
  originalText?: unknown;
  note?: unknown;
  [field: string]: unknown;
}

export interface BookmarkRecord {
  bookId: string;
  bookType: string;
  dataType: string;
  operation: "CREATE" | "DELETE";
  clientOperationTime: number;
  data: string;
}

const bookmarkIdOf = (record: BookmarkRecord) => {
  try {
    return String((JSON.parse(record.data) as { id?: unknown }).id);
  } catch {
    return "";
  }
};

type Answer = { data: unknown } | { code: string | number; message: string };

const ok = (data: unknown = null): Answer => ({ data });
const refuse = (code: string | number, message = "refused"): Answer => ({ code, message });

/** `converts` names the created books the service converts first: they start at status 2. */
export function createSyncService(
  options: { pageSize?: number; converts?: (item: Record<string, unknown>) => boolean } = {},
) {
  const pageSize = options.pageSize ?? 500;
  const books = new Map<string, ShelfEntry>();
  const groups = new Map<string, { groupId: string; name: string }>();
  const positions = new Map<string, { bookId: string; progress: string; lastReadAt: number }>();
  const notes = new Map<string, { id: string; bookNoteId: string; bookId: string; [f: string]: unknown }>();
  const requests: SyncRequestLog[] = [];
  const effects: string[] = [];
  const faults = new Map<string, ArmedFault>();
  const held: { path: string; connected: () => boolean; release: () => void }[] = [];
  let seq = 0;
  let nextGroup = 100;
  let nextNote = 1;
  let skewMs = 0;

  const bookmarks: (BookmarkRecord & { syncId: number; dataId: string })[] = [];
  let nextSync = 1;
  // Note times strictly increase, so a list "since" a time never misses a change made in its millisecond.
  let lastTime = 0;
  const tick = () => (lastTime = Math.max(Date.now(), lastTime + 1));

  function createNote(body: NoteBody, effect: string): string {
    const id = `n${nextNote++}`;
    const now = tick();
    notes.set(id, {
      ...body,
      id,
      bookNoteId: id,
      bookId: String(body.bookId),
      status: 1,
      createdAt: now,
      updatedAt: now,
    });
    effects.push(`${effect}:${id}`);
    return id;
  }

  function removeNote(id: string): boolean {
    const note = notes.get(id);
    if (!note || note.status === 0) return false;
    notes.set(id, { ...note, status: 0, updatedAt: tick() });
    effects.push(`mark.delete:${id}`);
    return true;
  }

  function saveBookmark(record: BookmarkRecord): void {
    bookmarks.push({ ...record, syncId: nextSync++, dataId: bookmarkIdOf(record) });
  }

  // One entry per book with live notes: its highlights and notes counted, its shelf title and state.
  function notebooks() {
    const byBook = new Map<string, { underlineCount: number; noteCount: number }>();
    for (const note of notes.values()) {
      if (note.status === 0) continue;
      const counts = byBook.get(note.bookId) ?? { underlineCount: 0, noteCount: 0 };
      if (typeof note.note === "string" && note.note !== "") counts.noteCount += 1;
      else counts.underlineCount += 1;
      byBook.set(note.bookId, counts);
    }
    return [...byBook].map(([bookId, counts]) => {
      const entry = books.get(bookId);
      return {
        bookId,
        title: entry?.title ?? "",
        author: entry?.author ?? "",
        ...counts,
        status: !entry || entry.status === 0 ? 0 : 1,
      };
    });
  }

  const touch = (entry: ShelfEntry) => {
    seq += 1;
    entry.seq = seq;
    entry.updatedAt = Date.now();
    books.set(entry.bookId, entry);
  };

  type Route = (body: unknown, query: Record<string, string>, rest: string) => Answer;
  const routes: [string, RegExp, Route][] = [
    ["GET", /^\/api\/configs\/timestamp$/, () => ok({ timestamp: Date.now() + skewMs })],
    [
      "POST",
      /^\/api\/bookshelves\/books\/metadata$/,
      (body) => {
        for (const item of body as Record<string, unknown>[]) {
          const bookId = String(item.bookId);
          const old = books.get(bookId);
          touch({
            ...old,
            ...item,
            bookId,
            status: options.converts?.(item) ? 2 : 1,
            createdAt: old?.createdAt ?? Date.now(),
            updatedAt: 0,
            seq: 0,
          } as ShelfEntry);
          effects.push(`book.metadata:${bookId}`);
        }
        return ok();
      },
    ],
    [
      "POST",
      /^\/api\/bookshelves\/books\/rename$/,
      (body) => {
        const { bookId, name } = body as { bookId: string; name: string };
        const entry = books.get(bookId);
        if (!entry || entry.status === 0) return refuse("210001", "no such book");
        touch({ ...entry, title: name });
        effects.push(`book.rename:${bookId}:${name}`);
        return ok();
      },
    ],
    [
      "DELETE",
      /^\/api\/bookshelves\/books$/,
      (body) => {
        for (const bookId of body as string[]) {
          const entry = books.get(bookId);
          if (!entry || entry.status === 0) return refuse("210002", "already deleted");
          touch({ ...entry, status: 0, deletedAt: Date.now() });
          effects.push(`book.delete:${bookId}`);
        }
        return ok();
      },
    ],
    [
      "GET",
      /^\/api\/bookshelves\/books\/brief$/,
      (_body, query) =>
        ok(
          (query.bookIds ?? "")
            .split(",")
            .map((id) => books.get(id))
            .filter(Boolean),
        ),
    ],
    [
      "GET",
      /^\/api\/bookshelves\/books\/([^/]+)$/,
      (_body, _query, id) => {
        const entry = books.get(decodeURIComponent(id));
        return ok(entry && entry.status !== 0 ? entry : null);
      },
    ],
    ["POST", /^\/api\/bookshelves\/books\/sync\/snapshot\/start$/, () => ok({ snapshotCursor: String(seq) })],
    [
      "GET",
      /^\/api\/bookshelves\/books\/sync\/snapshot\/page$/,
      (_body, query) => {
        const all = [...books.values()].sort((a, b) => a.bookId.localeCompare(b.bookId));
        const from = Number(query.cursorSyncSeq ?? 0);
        const page = all.slice(from, from + pageSize);
        const next = from + page.length;
        return ok({
          snapshotCursor: query.snapshotCursor,
          books: page,
          hasMore: next < all.length,
          nextCursorSyncSeq: String(next),
        });
      },
    ],
    [
      "GET",
      /^\/api\/bookshelves\/books\/sync\/changes$/,
      (_body, query) => {
        const cursor = Number(query.cursor);
        const changed = [...books.values()].filter((b) => b.seq > cursor).sort((a, b) => a.seq - b.seq);
        const page = changed.slice(0, pageSize);
        return ok({
          changes: page,
          hasMore: changed.length > page.length,
          nextCursor: String(page.length > 0 ? page[page.length - 1]!.seq : cursor),
        });
      },
    ],
    [
      "POST",
      /^\/api\/bookshelves\/book-group$/,
      (body) => {
        const groupId = String(nextGroup++);
        groups.set(groupId, { groupId, name: String((body as { name: unknown }).name) });
        effects.push(`group.create:${(body as { name: unknown }).name as string}`);
        return ok({ groupId });
      },
    ],
    ["GET", /^\/api\/bookshelves\/book-group\/list$/, () => ok([...groups.values()])],
    [
      "PUT",
      /^\/api\/reading\/v2\/records$/,
      (body) => {
        const record = body as { bookId: string; progress: string; lastReadAt: number };
        positions.set(record.bookId, record);
        effects.push(`progress:${record.bookId}:${record.progress}`);
        return ok();
      },
    ],
    [
      "POST",
      /^\/api\/reading\/notes\/batch$/,
      (body) => {
        for (const item of body as Record<string, unknown>[]) {
          const id = `n${nextNote++}`;
          notes.set(id, { ...item, id, bookNoteId: String(item.bookNoteId), bookId: String(item.bookId) });
          effects.push(`mark.create:${item.bookNoteId as string}`);
        }
        return ok();
      },
    ],
    [
      "GET",
      /^\/api\/reading\/notes\/list$/,
      (_body, query) =>
        ok(
          [...notes.values()].filter(
            (n) =>
              n.bookId === query.bookId &&
              (query.startTime === undefined || Number(n.updatedAt) > Number(query.startTime)),
          ),
        ),
    ],
    [
      "POST",
      /^\/api\/reading\/notes$/,
      (body) => ok({ noteId: createNote(body as NoteBody, "mark.create") }),
    ],
    [
      "POST",
      /^\/api\/reading\/notes\/combine$/,
      (body) => {
        const { oldNotes = [], ...rest } = body as NoteBody & { oldNotes?: unknown[] };
        for (const old of oldNotes) removeNote(String(old));
        return ok({ noteId: createNote(rest, "mark.combine") });
      },
    ],
    [
      "PUT",
      /^\/api\/reading\/notes\/([^/]+)$/,
      (body, _query, id) => {
        const note = notes.get(decodeURIComponent(id));
        if (!note || note.status === 0) return refuse("220001", "no such note");
        notes.set(note.id, { ...note, ...(body as object), updatedAt: tick() });
        effects.push(`mark.edit:${note.id}`);
        return ok();
      },
    ],
    [
      "DELETE",
      /^\/api\/reading\/notes\/([^/]+)$/,
      (_body, _query, id) => (removeNote(decodeURIComponent(id)) ? ok() : refuse("220002", "no such note")),
    ],
    [
      "POST",
      /^\/api\/book\/sync\/v1\/operation\/save$/,
      (body) => {
        for (const record of body as BookmarkRecord[]) {
          saveBookmark(record);
          effects.push(`bookmark.${String(record.operation).toLowerCase()}:${bookmarkIdOf(record)}`);
        }
        return ok();
      },
    ],
    ["GET", /^\/api\/reading\/notebooks$/, () => ok(notebooks())],
    ["POST", /^\/api\/user\/config\/pull$/, () => ok([])],
    ["GET", /^\/api\/bookshelves\/books\/customizations$/, () => ok([])],
    [
      "POST",
      /^\/api\/book\/sync\/v1\/data\/pull$/,
      (body) => {
        const { bookId, lastSyncId } = body as { bookId: string; lastSyncId?: string };
        const records = bookmarks.filter((r) => r.bookId === bookId && r.syncId > Number(lastSyncId ?? 0));
        return ok({
          records,
          hasMore: false,
          lastSyncId: records.length ? String(records.at(-1)!.syncId) : lastSyncId,
        });
      },
    ],
  ];

  function route(method: string, path: string, body: unknown, query: Record<string, string>): Answer | null {
    for (const [m, pattern, run] of routes) {
      if (m !== method) continue;
      const match = pattern.exec(path);
      if (match) return run(body, query, match[1] ?? "");
    }
    return null;
  }

  function send(response: ServerResponse, status: number, answer: Answer): void {
    const envelope = "data" in answer ? { code: 0, message: "ok", data: answer.data } : answer;
    response.writeHead(status, { "content-type": "application/json" });
    response.end(JSON.stringify(envelope));
  }

  /** Answers a request of the sync paths; false when the path is not one of them. */
  function handle(request: IncomingMessage, response: ServerResponse, raw: string): boolean {
    const url = new URL(request.url ?? "/", "http://127.0.0.1");
    const method = request.method ?? "GET";
    const query: Record<string, string> = {};
    for (const [key, value] of url.searchParams)
      query[key] = query[key] === undefined ? value : `${query[key]},${value}`;
    let body: unknown = undefined;
    try {
      body = raw ? JSON.parse(raw) : undefined;
    } catch {
      body = raw;
    }
    if (!routes.some(([m, pattern]) => m === method && pattern.test(url.pathname))) return false;
    requests.push({ method, path: url.pathname, query, body });

    const armed = faults.get(url.pathname);
    let fault: Fault | null = null;
    if (armed && armed.skip > 0) armed.skip -= 1;
    else if (armed && armed.times > 0) {
      armed.times -= 1;
      fault = armed.fault;
    }
    if (fault?.kind === "status") {
      send(response, fault.status, { code: 500, message: "failed" });
      return true;
    }
    if (fault?.kind === "code") {
      send(response, 200, refuse(fault.code));
      return true;
    }
    const apply = () => route(method, url.pathname, body, query)!;
    if (fault?.kind === "hold") {
      const answer = fault.apply ? apply() : null;
      // A request whose client went away is never applied later.
      let dropped = false;
      response.on("close", () => (dropped = true));
      held.push({
        path: url.pathname,
        connected: () => !dropped && !response.destroyed,
        release: () => {
          if (dropped || response.destroyed) return;
          send(response, 200, answer ?? apply());
        },
      });
      return true;
    }
    const answer = apply();
    if (fault?.kind === "cut") {
      // Part of the answer goes out first: a browser retries a request on its own when a reused
      // connection closes before any byte, which would hide the cut from the page.
      response.writeHead(200, { "content-type": "application/json", "content-length": "1000" });
      response.write('{"code":0,', () => request.socket.destroy());
      return true;
    }
    send(response, 200, answer);
    return true;
  }

  return {
    handle,
    bookmarks,
    /** The bookmarks the service holds now: the last record of each id, unless it deleted it. */
    liveBookmarks: () => {
      const last = new Map<string, BookmarkRecord>();
      for (const record of bookmarks) last.set(bookmarkIdOf(record), record);
      return [...last.values()].filter((record) => record.operation === "CREATE");
    },
    /** A note made on another device. */
    addNote: (body: NoteBody) => createNote(body, "other.note"),
    /** A bookmark made on another device. */
    addBookmark: (record: BookmarkRecord) => saveBookmark(record),
    requests,
    effects,
    books,
    groups,
    positions,
    notes,
    /** Arms a fault for `times` requests of `path`, after letting `skip` of them pass. */
    fault(path: string, fault: Fault, { times = 1, skip = 0 } = {}) {
      faults.set(path, { fault, times, skip });
    },
    /** Books the service has without any client's doing (another device's changes), with any
     *  shelf fields (a `bookFile` makes one a book kept only on the service). */
    addBooks(entries: ({ bookId: string; title: string } & Record<string, unknown>)[]) {
      for (const entry of entries)
        touch({ ...entry, status: 1, createdAt: Date.now(), updatedAt: 0, seq: 0 });
    },
    /** The end of a book's conversion as the service records it: 1 ready, 4 failed. */
    setStatus(bookId: string, status: number) {
      const entry = books.get(bookId);
      if (entry) touch({ ...entry, status });
    },
    clearFaults() {
      faults.clear();
    },
    heldCount: (path?: string) => held.filter((h) => path === undefined || h.path === path).length,
    /** Held requests whose client is still connected (a killed client's close arrives a little later). */
    connectedCount: (path?: string) =>
      held.filter((h) => (path === undefined || h.path === path) && h.connected()).length,
    /** Answers every held request whose connection is still open; dropped ones stay unanswered. */
    releaseAll() {
      for (const one of held.splice(0)) one.release();
    },
    skewClock(ms: number) {
      skewMs = ms;
    },
    seq: () => seq,
  };
}

export type SyncService = ReturnType<typeof createSyncService>;

export interface SyncServer {
  service: SyncService;
  url(path: string): string;
  origin: string;
  put(path: string, body: string, type: string): void;
  close(): Promise<void>;
}

export async function startSyncServer(service: SyncService = createSyncService()): Promise<SyncServer> {
  const files = new Map<string, { body: string; type: string }>();
  const server: Server = createServer((request, response) => {
    const chunks: Buffer[] = [];
    request.on("data", (chunk: Buffer) => chunks.push(chunk));
    request.on("end", () => {
      const raw = Buffer.concat(chunks).toString("utf8");
      if (service.handle(request, response, raw)) return;
      const file = files.get(new URL(request.url ?? "/", "http://127.0.0.1").pathname);
      if (file) {
        response.writeHead(200, { "content-type": file.type });
        response.end(file.body);
        return;
      }
      response.writeHead(404, { "content-type": "application/json" });
      response.end(JSON.stringify({ code: 404, message: "not found" }));
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return {
    service,
    origin,
    url: (path) => `${origin}${path}`,
    put: (path, body, type) => files.set(path, { body, type }),
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
