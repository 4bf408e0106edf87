// The sync engine in Chromium against the stateful stand-in: the page is reloaded mid-sync at each
// point of a table (its clock then past the old page's leases), and two pages share one database.
// Afterwards every local change is on the stand-in or still queued, no ambiguous effect was
// applied twice, and every record without pending changes equals the stand-in's.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium } from "../support/chromium";
import { poll } from "../support/processes";
import { buildSyncBundle } from "../support/syncBundle";
import { createSyncService, startSyncServer, type Fault, type SyncServer } from "../support/syncService";

interface TaskLike {
  id: string;
  errorCode?: string;
  operation: string;
  status: string;
  entity: string;
}
interface RecordLike {
  id: string;
  value: Record<string, unknown>;
  dirty: Record<string, number>;
  deleted: boolean;
  remoteId?: string;
}
interface State {
  tasks: TaskLike[];
  books: RecordLike[];
  groups: RecordLike[];
  positions: RecordLike[];
  cursors: { id: string; value: string }[];
}

const PAST_LEASES_MS = 91_000;
let bundle: string;
let browser: Browser;
let counter = 0;

beforeAll(async () => {
  bundle = await buildSyncBundle();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
});

async function open(server: SyncServer, page?: Page): Promise<Page> {
  const target = page ?? (await browser.newPage());
  await target.goto(server.url("/index.html"));
  await target.addScriptTag({ url: server.url("/sync.js") });
  return target;
}

type SyncTest = {
  seed(name: string): Promise<void>;
  start(name: string, offset?: number): void;
  stop(): void;
  refresh(): void;
  state(name: string): Promise<State>;
};
const hooks = (page: Page) => ({
  seed: (name: string) =>
    page.evaluate((n) => (window as unknown as { syncTest: SyncTest }).syncTest.seed(n), name),
  start: (name: string, offset = 0) =>
    page.evaluate(([n, o]) => (window as unknown as { syncTest: SyncTest }).syncTest.start(n, o), [
      name,
      offset,
    ] as const),
  refresh: () => page.evaluate(() => (window as unknown as { syncTest: SyncTest }).syncTest.refresh()),
  state: (name: string) =>
    page.evaluate((n) => (window as unknown as { syncTest: SyncTest }).syncTest.state(n), name),
});

async function serve(pageSize?: number): Promise<SyncServer> {
  const server = await startSyncServer(createSyncService(pageSize === undefined ? {} : { pageSize }));
  server.put("/index.html", "<!doctype html><title>sync</title>", "text/html");
  server.put("/sync.js", bundle, "text/javascript");
  return server;
}

// Nothing is left to do: every task is gone or waits for the user, and the last pull caught up.
async function settled(page: Page, name: string, server: SyncServer): Promise<State> {
  let last: State | null = null;
  return poll(
    async () => {
      const state = await hooks(page).state(name);
      // A task behind one that waits for the user waits too.
      const waiting = (t: TaskLike) => t.status === "confirmation" || t.status === "failed";
      const held = new Set(state.tasks.filter(waiting).map((t) => t.entity));
      // So does one that waits for a book whose shelf record waits for the user.
      const dependent = (t: TaskLike) => held.size > 0 && t.errorCode === "SYNC_DEPENDENCY";
      const open = state.tasks.some((t) => !waiting(t) && !held.has(t.entity) && !dependent(t));
      const shelf = state.cursors.find((c) => c.id === "shelf");
      last = state;
      if (open) return null;
      if (shelf?.value === String(server.service.seq())) return state;
      // The queue is done; the next pull is a minute away unless asked for.
      await hooks(page).refresh();
      return null;
    },
    { timeoutMs: 30_000, intervalMs: 250, what: "the sync to settle" },
  ).catch((error: unknown) => {
    throw new Error(`${String(error)}; last state ${JSON.stringify(last?.tasks)}`);
  });
}

function judge(state: State, server: SyncServer): void {
  const service = server.service;
  // No ambiguous effect twice.
  for (const effect of service.effects.filter(
    (e) => e.startsWith("book.metadata") || e.startsWith("group.create"),
  ))
    expect(
      service.effects.filter((e) => e === effect),
      effect,
    ).toHaveLength(1);
  const queued = (entity: string) => state.tasks.some((t) => t.entity === entity);
  // Every local change is on the stand-in or queued; every settled book equals the stand-in's.
  for (const book of state.books) {
    const remote = service.books.get(book.value.bookId as string);
    if (Object.keys(book.dirty).length > 0 || queued(book.id)) {
      expect(queued(book.id), `${book.id} has a task`).toBe(true);
      continue;
    }
    expect(remote, book.id).toBeDefined();
    expect(book.value.title).toBe(remote!.title);
    expect(book.deleted).toBe(remote!.status === 0);
  }
  for (const remote of service.books.values())
    if (remote.status !== 0)
      expect(
        state.books.some((b) => b.value.bookId === remote.bookId),
        remote.bookId,
      ).toBe(true);
  for (const group of state.groups)
    if (!queued(group.id)) expect(service.groups.get(group.remoteId ?? "")?.name).toBe(group.value.name);
  for (const position of state.positions.filter((p) => !p.id.startsWith("remote:")))
    if (!queued(position.id)) expect(service.positions.get(position.value.bookId as string)).toBeDefined();
}

describe("sync in Chromium: a page reloaded mid-sync", () => {
  const cases: [string, string, Fault, { skip?: number }, (state: State) => void][] = [
    [
      "claimed, not sent (the clock read held)",
      "/api/configs/timestamp",
      { kind: "hold", apply: false },
      {},
      (state) => expect(state.tasks).toEqual([]),
    ],
    [
      "held at the stand-in, not applied: unverifiable, it waits for the user unsent",
      "/api/bookshelves/books/metadata",
      { kind: "hold", apply: false },
      {},
      (state) => {
        expect(state.tasks.map((t) => t.operation).sort()).toEqual([
          "book.metadata",
          "book.rename",
          "progress",
        ]);
        expect(state.tasks.find((t) => t.operation === "book.metadata")?.status).toBe("confirmation");
      },
    ],
    [
      "held at the stand-in after applying: verified, done once",
      "/api/bookshelves/books/metadata",
      { kind: "hold", apply: true },
      {},
      (state) => expect(state.tasks).toEqual([]),
    ],
    [
      "applied and the connection cut: the group waits for the user, never sent again",
      "/api/bookshelves/book-group",
      { kind: "cut" },
      {},
      (state) =>
        expect(state.tasks.map((t) => `${t.operation}:${t.status}`)).toEqual(["group.create:confirmation"]),
    ],
  ];

  it.each(cases)("%s", async (_label, path, fault, when, expectations) => {
    const server = await serve();
    const name = `kill-${++counter}`;
    try {
      const page = await open(server);
      await hooks(page).seed(name);
      server.service.fault(path, fault, when);
      await hooks(page).start(name);
      if (fault.kind === "hold")
        await poll(() => server.service.heldCount(path) > 0, { what: `a held ${path}` });
      else
        await poll(() => server.service.requests.some((r) => r.path === path), {
          what: `a request to ${path}`,
        });
      await open(server, page);
      server.service.releaseAll();
      await hooks(page).start(name, PAST_LEASES_MS);
      const state = await settled(page, name, server);
      judge(state, server);
      expectations(state);
      // A confirmation is never sent again.
      const same = (r: { path: string; body: unknown }, first: { body: unknown }) =>
        r.path === path && JSON.stringify(r.body) === JSON.stringify(first.body);
      const first = server.service.requests.find((r) => r.path === path)!;
      if (first.method !== "GET")
        expect(server.service.requests.filter((r) => same(r, first))).toHaveLength(1);
      await page.close();
    } finally {
      await server.close();
    }
  });

  it.each<[string, string]>([
    ["between change pages", "/api/bookshelves/books/sync/changes"],
    ["mid-snapshot", "/api/bookshelves/books/sync/snapshot/page"],
  ])("%s: the pull resumes and the shelf equals the stand-in's", async (_label, path) => {
    const server = await serve(1);
    const name = `pull-${++counter}`;
    try {
      const page = await open(server);
      server.service.addBooks([
        { bookId: "r1", title: "Remote one" },
        { bookId: "r2", title: "Remote two" },
      ]);
      if (path.endsWith("/changes")) {
        await hooks(page).start(name);
        await settled(page, name, server);
        server.service.addBooks([
          { bookId: "r3", title: "Remote three" },
          { bookId: "r4", title: "Remote four" },
          { bookId: "r5", title: "Remote five" },
        ]);
      }
      server.service.fault(path, { kind: "hold", apply: false }, { skip: 1 });
      await hooks(page).start(name);
      await poll(() => server.service.heldCount(path) > 0, { what: `a held ${path}` });
      await open(server, page);
      server.service.releaseAll();
      await hooks(page).start(name, PAST_LEASES_MS);
      const state = await settled(page, name, server);
      judge(state, server);
      expect(state.books.map((b) => b.value.title).sort()).toEqual(
        [...server.service.books.values()].map((b) => b.title).sort(),
      );
      await page.close();
    } finally {
      await server.close();
    }
  });
});

describe("sync in Chromium: two pages on one database", () => {
  it("one tick at a time, each task sent once", async () => {
    const server = await serve();
    const name = `two-${++counter}`;
    try {
      const context = await browser.newContext();
      const first = await open(server, await context.newPage());
      const second = await open(server, await context.newPage());
      await hooks(first).seed(name);
      await Promise.all([hooks(first).start(name), hooks(second).start(name)]);
      const state = await settled(first, name, server);
      judge(state, server);
      expect(state.tasks).toEqual([]);
      const sends = server.service.requests.filter(
        (r) => r.method !== "GET" && !r.path.includes("/sync/") && !r.path.includes("/pull"),
      );
      expect(sends.map((r) => r.path).sort()).toEqual([
        "/api/bookshelves/book-group",
        "/api/bookshelves/books/metadata",
        "/api/bookshelves/books/metadata",
        "/api/bookshelves/books/rename",
        "/api/reading/v2/records",
      ]);
      await context.close();
    } finally {
      await server.close();
    }
  });
});
