import { describe, expect, it } from "vitest";
import type { ApiSession } from "@/services";
import {
  applyChanges,
  getAllRecords,
  getRecord,
  putRecord,
  type EntityRecord,
  type TaskRecord,
} from "@/store";
import { SyncError, bookmarkToWire, claimNextTask, createSyncEngine, type SyncRequest } from "@/store/sync";
import { freshName, putTasks, task } from "./support";

const START = 5_000_000;

interface Sent {
  session: ApiSession;
  request: SyncRequest;
}

type Reply = (request: SyncRequest) => unknown;
const noPull = () => Promise.resolve();

function harness(name = freshName(), replies: Record<string, Reply> = {}) {
  const sent: Sent[] = [];
  const clock = { now: START };
  const session: ApiSession = { profileId: "p", database: name, generation: 1 };
  const make = () =>
    createSyncEngine({
      now: () => clock.now,
      random: () => 0.5,
      timers: { setInterval: () => 0, clearInterval: () => undefined },
      isOnline: () => true,
      isVisible: () => false,
      // Pulls have tests of their own; here only the queue's requests are counted.
      pulls: { pullShelf: noPull, pullGlobals: noPull, pullMarks: noPull },
      transport: async (pinned, request) => {
        sent.push({ session: pinned, request });
        const key = `${request.method} ${request.path.split("?")[0]}`;
        const reply = replies[key] ?? replies["*"];
        return reply ? await reply(request) : { ok: true };
      },
    });
  const engine = make();
  engine.start(session, false);
  return { name, sent, clock, session, engine, make, replies };
}

const tasksOf = (name: string) => getAllRecords<TaskRecord>(name, "tasks");

describe("resolveRequest", () => {
  it("a request for a book waits for the book's shelf record; the shelf record itself does not", async () => {
    const h = harness();
    const metadata = task("m", {
      operation: "book.metadata",
      request: { method: "POST", path: "/api/bookshelves/books/metadata", body: [{ bookId: "b1" }] },
    });
    await putTasks(h.name, [metadata]);
    const rename = task("r", {
      request: { method: "POST", path: "/api/bookshelves/books/rename", body: { bookId: "b1" } },
    });
    await expect(h.engine.resolveRequest(h.session, rename)).rejects.toMatchObject({
      message: "等待书架记录创建",
      code: "SYNC_DEPENDENCY",
      retryable: true,
    });
    const pin = task("p", { payload: { book: { bookId: "b2" } } });
    await expect(h.engine.resolveRequest(h.session, pin)).resolves.toBeDefined();
    await expect(h.engine.resolveRequest(h.session, metadata)).resolves.toMatchObject({
      body: [{ bookId: "b1" }],
    });
  });

  it("a local id waits for its creation, then goes out as the service id in body and path", async () => {
    const h = harness();
    const group: EntityRecord = { id: "g", value: { groupId: "local:g" }, dirty: {}, deleted: false };
    const mark: EntityRecord = { id: "local:n", value: { id: "local:n" }, dirty: {}, deleted: false };
    await putRecord(h.name, "groups", group);
    await putRecord(h.name, "marks", mark);
    const move = task("mv", {
      operation: "book.group",
      request: {
        method: "POST",
        path: "/api/bookshelves/book-group/move-books",
        body: { bookIds: ["b"], groupId: "local:g" },
      },
    });
    const edit = task("ed", {
      store: "marks",
      entity: "local:n",
      operation: "mark.edit",
      request: {
        method: "PUT",
        path: `/api/reading/notes/${encodeURIComponent("local:n")}`,
        body: { note: "local:n" },
      },
    });
    for (const one of [move, edit])
      await expect(h.engine.resolveRequest(h.session, one)).rejects.toMatchObject({
        message: "等待关联实体创建",
        code: "SYNC_DEPENDENCY",
      });
    // The creating task of the record itself is not held back by its own local id.
    const create = task("cr", {
      store: "groups",
      entity: "g",
      operation: "group.create",
      request: { method: "POST", path: "/api/bookshelves/book-group", body: { name: "local:g" } },
    });
    await expect(h.engine.resolveRequest(h.session, create)).resolves.toMatchObject({
      body: { name: "local:g" },
    });

    await putRecord(h.name, "groups", { ...group, remoteId: "41" });
    await putRecord(h.name, "marks", { ...mark, remoteId: "a/b?c#d/.." });
    expect(await h.engine.resolveRequest(h.session, move)).toEqual({
      method: "POST",
      path: "/api/bookshelves/book-group/move-books",
      body: { bookIds: ["b"], groupId: "41" },
    });
    expect(await h.engine.resolveRequest(h.session, edit)).toEqual({
      method: "PUT",
      path: "/api/reading/notes/a%2Fb%3Fc%23d%2F..",
      body: { note: "a/b?c#d/.." },
    });
  });

  it.each<[string, Partial<TaskRecord>, string]>([
    ["a task without request", { request: undefined }, "SYNC_PROTOCOL"],
  ])("%s fails", async (_label, extra, code) => {
    const h = harness();
    const one = task("x", extra);
    delete one.request;
    await expect(h.engine.resolveRequest(h.session, one)).rejects.toMatchObject({ code, retryable: false });
  });

  describe("positions", () => {
    const progress = (payload: Record<string, unknown>, version = 1) =>
      task("pos", {
        store: "positions",
        entity: "book-1",
        operation: "progress",
        version,
        fields: ["lastReadAt", "progress"],
        payload,
        request: {
          method: "PUT",
          path: "/api/reading/v2/records",
          body: { bookId: "b", progress: "0.5", lastReadAt: 1_000 },
        },
      });

    it.each<[string, Record<string, unknown>, number]>([
      ["the queued offset is taken back", { clockOffset: 10 }, 1_490],
      ["a missing offset counts as none", {}, 1_500],
      ["an offset that is no number counts as none", { clockOffset: "x" }, 1_500],
    ])("%s", async (_label, payload, lastReadAt) => {
      const h = harness(freshName(), { "GET /api/configs/timestamp": () => ({ timestamp: START + 500 }) });
      await putRecord(h.name, "positions", {
        id: "book-1",
        value: { lastReadAt: 1_000 },
        dirty: { lastReadAt: 1 },
        deleted: false,
      });
      const one = progress(payload);
      const first = await h.engine.resolveRequest(h.session, one);
      expect(first.body).toMatchObject({ lastReadAt });
      // A repeated send carries the same body, without asking the clock again.
      h.clock.now += 7_000;
      expect(await h.engine.resolveRequest(h.session, one)).toEqual(first);
      expect(h.sent.length).toBe(1);
      expect((await getRecord<EntityRecord>(h.name, "positions", "book-1"))?.value.lastReadAt).toBe(
        lastReadAt,
      );
      expect(await getRecord(h.name, "checkpoints", "clockOffset")).toEqual({
        id: "clockOffset",
        value: 500,
      });
    });

    it("a service time that is no number fails as a clock error", async () => {
      const h = harness(freshName(), { "GET /api/configs/timestamp": () => ({ timestamp: "soon" }) });
      await expect(h.engine.resolveRequest(h.session, progress({}))).rejects.toMatchObject({
        code: "SYNC_CLOCK",
        retryable: true,
      });
    });

    it("a newer position coalesced into a frozen, unsent task is sent as the newer body", async () => {
      const h = harness(freshName(), { "GET /api/configs/timestamp": () => ({ timestamp: START }) });
      const change = (lastReadAt: number) => ({
        store: "positions" as const,
        id: "book-1",
        patch: { lastReadAt },
        operation: "progress",
        request: {
          method: "PUT",
          path: "/api/reading/v2/records",
          body: { bookId: "b", progress: "0.1", lastReadAt },
        },
        payload: { clockOffset: 0 },
      });
      await applyChanges(h.name, [change(1_000)]);
      const queued = (await tasksOf(h.name))[0]!;
      await h.engine.resolveRequest(h.session, queued);
      // The send never happened and the task is back in the queue; reading went on.
      await putRecord(h.name, "tasks", { ...queued, status: "retry" });
      await applyChanges(h.name, [change(2_000)]);
      const coalesced = (await tasksOf(h.name))[0]!;
      expect(coalesced.id).toBe(queued.id);
      expect((await h.engine.resolveRequest(h.session, coalesced)).body).toMatchObject({ lastReadAt: 2_000 });
    });
  });
});

describe("reconcile", () => {
  const bookmarkWire = (operation: string, id = "m", cfi = "x") =>
    bookmarkToWire({ bookId: "b", format: "epub" }, { id, cfi, chapter: "One", updatedAt: 7 }, operation);
  const bookmarkTask = (operation: string): Partial<TaskRecord> => ({
    operation: "bookmark",
    request: { method: "POST", path: "/s", body: [bookmarkWire(operation)] },
  });
  // The same data with its keys in another order, as another serialiser may write it.
  const reordered = (text: string) =>
    JSON.stringify(Object.fromEntries(Object.entries(JSON.parse(text) as object).reverse()));
  const cases: [string, Partial<TaskRecord>, Record<string, Reply>, boolean | object][] = [
    [
      "metadata found with equal fields",
      {
        operation: "book.metadata",
        request: { method: "POST", path: "/m", body: [{ bookId: "b/1", title: "T" }] },
      },
      { "GET /api/bookshelves/books/b%2F1": () => ({ bookId: "b/1", title: "T", author: "A" }) },
      true,
    ],
    [
      "metadata found with another title",
      {
        operation: "book.metadata",
        request: { method: "POST", path: "/m", body: [{ bookId: "b/1", title: "T" }] },
      },
      { "GET /api/bookshelves/books/b%2F1": () => ({ bookId: "b/1", title: "U" }) },
      false,
    ],
    [
      "a note found by its note id",
      {
        operation: "mark.create",
        request: { method: "POST", path: "/n", body: [{ bookId: "b", bookNoteId: "k" }] },
      },
      { "GET /api/reading/notes/list": () => [{ id: "n-9", bookNoteId: "k" }] },
      { noteId: "n-9" },
    ],
    [
      "a note without note id",
      { operation: "mark.create", request: { method: "POST", path: "/n", body: { bookId: "b" } } },
      { "*": () => [{ id: "n-9" }] },
      false,
    ],
    [
      "a bookmark whose last record carries the same data as text",
      bookmarkTask("CREATE"),
      {
        "POST /api/book/sync/v1/data/pull": () => [
          { dataId: "m", operation: "DELETE" },
          { operation: "CREATE", data: reordered(bookmarkWire("CREATE").data) },
        ],
      },
      true,
    ],
    [
      "a bookmark deleted again later",
      bookmarkTask("CREATE"),
      {
        "POST /api/book/sync/v1/data/pull": () => [
          { dataId: "m", operation: "CREATE", data: bookmarkWire("CREATE").data },
          { dataId: "m", operation: "DELETE" },
        ],
      },
      false,
    ],
    [
      "a deleted bookmark when only another bookmark's deletion, without a data id, is there",
      bookmarkTask("DELETE"),
      {
        "POST /api/book/sync/v1/data/pull": () => [
          { operation: "DELETE", data: bookmarkWire("DELETE", "other").data },
        ],
      },
      false,
    ],
    [
      "a bookmark whose record has other data",
      bookmarkTask("CREATE"),
      {
        "POST /api/book/sync/v1/data/pull": () => [
          { dataId: "m", operation: "CREATE", data: bookmarkWire("CREATE", "m", "y").data },
        ],
      },
      false,
    ],
    [
      "every deleted book is gone",
      { operation: "book.delete", request: { method: "DELETE", path: "/d", body: ["a", "b"] } },
      {
        "GET /api/bookshelves/books/brief": () => [
          { bookId: "a", status: 0 },
          { bookId: "b", status: 1, deletedAt: 5 },
        ],
      },
      true,
    ],
    [
      "one deleted book is still there",
      { operation: "book.delete", request: { method: "DELETE", path: "/d", body: ["a", "b"] } },
      {
        "GET /api/bookshelves/books/brief": () => [
          { bookId: "a", status: 0 },
          { bookId: "b", status: 1 },
        ],
      },
      false,
    ],
    ["any other operation", { operation: "group.create" }, { "*": () => ({}) }, false],
  ];
  it.each(cases)("%s", async (_label, extra, replies, expected) => {
    const h = harness(freshName(), replies);
    expect(await h.engine.reconcile(h.session, task("t", extra))).toEqual(expected);
  });

  it("asks for deleted books with one parameter per id", async () => {
    const h = harness(freshName(), { "*": () => [] });
    await h.engine.reconcile(
      h.session,
      task("t", { operation: "book.delete", request: { method: "DELETE", path: "/d", body: ["a&b", "c"] } }),
    );
    expect(h.sent[0]!.request.path).toBe("/api/bookshelves/books/brief?bookIds=a%26b&bookIds=c");
  });
});

describe("processTask", () => {
  async function claimOne(h: ReturnType<typeof harness>, one: TaskRecord) {
    await putTasks(h.name, [one]);
    return (await claimNextTask(h.name, h.engine.owner, { now: h.clock.now }))!;
  }

  it("sends once, finishes as done and asks for a pull", async () => {
    const h = harness();
    const claimed = await claimOne(h, task("a"));
    h.engine.refreshRequested = false;
    await h.engine.processTask(h.session, claimed);
    expect(h.sent.map((one) => one.request.path)).toEqual(["/api/bookshelves/books/rename"]);
    expect(await tasksOf(h.name)).toEqual([]);
    expect(await getRecord(h.name, "checkpoints", "done:a")).toBeDefined();
    expect(h.engine.refreshRequested).toBe(true);
  });

  it.each<[string, boolean, string | undefined]>([
    ["verified after an uncertain failure: done", true, undefined],
    ["not verified after an uncertain failure: confirmation", false, "confirmation"],
  ])("%s", async (_label, present, status) => {
    const h = harness(freshName(), {
      "POST /api/bookshelves/books/metadata": () => {
        throw new SyncError("请求未完成", { uncertain: true });
      },
      "GET /api/bookshelves/books/b": () => (present ? { bookId: "b" } : null),
    });
    const claimed = await claimOne(
      h,
      task("m", {
        operation: "book.metadata",
        ambiguous: true,
        request: { method: "POST", path: "/api/bookshelves/books/metadata", body: [{ bookId: "b" }] },
      }),
    );
    await h.engine.processTask(h.session, claimed);
    expect((await tasksOf(h.name))[0]?.status).toBe(status);
  });

  it("a task needing verification is checked, never sent again", async () => {
    const h = harness(freshName(), { "GET /api/bookshelves/books/b": () => null });
    const claimed = await claimOne(
      h,
      task("m", {
        operation: "book.metadata",
        ambiguous: true,
        needsVerification: true,
        sentAt: 1,
        request: { method: "POST", path: "/api/bookshelves/books/metadata", body: [{ bookId: "b" }] },
      }),
    );
    await h.engine.processTask(h.session, claimed);
    expect(h.sent.map((one) => one.request.method)).toEqual(["GET"]);
    expect((await tasksOf(h.name))[0]).toMatchObject({
      status: "confirmation",
      error: "上次请求可能已送达，未能核实；请确认后继续",
      due: 0,
    });
  });

  it("a retryable failure is kept with backoff", async () => {
    const h = harness(freshName(), {
      "*": () => Promise.reject(new SyncError("请求失败 (503)", { code: "SYNC_HTTP" })),
    });
    await h.engine.processTask(h.session, await claimOne(h, task("a")));
    expect((await tasksOf(h.name))[0]).toMatchObject({
      status: "retry",
      errorCode: "SYNC_HTTP",
      attempts: 1,
      due: START + 1_800,
    });
  });

  it("a session change during the send records nothing; the lease runs out", async () => {
    const h = harness();
    const claimed = await claimOne(h, task("a"));
    h.engine.transport = () => {
      h.engine.start({ ...h.session, generation: 2 }, false);
      return Promise.resolve({});
    };
    await h.engine.processTask(h.session, claimed);
    expect((await tasksOf(h.name))[0]).toMatchObject({ status: "running", owner: claimed.owner });
  });

  it("an authentication failure stops the engine and publishes that a sign-in is needed", async () => {
    const h = harness(freshName(), {
      "*": () => Promise.reject(new SyncError("请重新登录", { code: "SYNC_AUTH", retryable: false })),
    });
    await h.engine.processTask(h.session, await claimOne(h, task("a")));
    expect(h.engine.getSnapshot()).toEqual({ database: h.name, pulling: false, authRequired: true });
    expect(h.engine.stopped).toBe(true);
    expect(await getRecord(h.name, "checkpoints", "syncError")).toEqual({
      id: "syncError",
      value: { code: "SYNC_AUTH", message: "请重新登录", retryable: false },
    });
    expect((await tasksOf(h.name))[0]).toMatchObject({ status: "failed" });
  });
});

describe("tick", () => {
  it("does nothing while offline", async () => {
    const h = harness();
    await putTasks(h.name, [task("a")]);
    const offline = createSyncEngine({ isOnline: () => false, transport: () => Promise.resolve({}) });
    offline.start(h.session, false);
    await offline.tick();
    expect((await tasksOf(h.name))[0]!.status).toBe("pending");
  });

  it("two engines on one database tick one at a time and send each task once", async () => {
    const h = harness();
    const other = h.make();
    other.start(h.session, false);
    await putTasks(
      h.name,
      Array.from({ length: 6 }, (_, i) => task(`t${i}`, { createdAt: i })),
    );
    for (let round = 0; round < 8; round += 1) await Promise.all([h.engine.tick(), other.tick()]);
    const paths = h.sent.map((one) => (one.request.body as { bookId: string }).bookId).sort();
    expect(paths).toEqual(["t0", "t1", "t2", "t3", "t4", "t5"]);
    expect(await tasksOf(h.name)).toEqual([]);
  });

  it("a lease holder killed mid-push hands over once its leases ran out", async () => {
    const h = harness();
    await putTasks(h.name, [task("a")]);
    h.engine.transport = () => new Promise(() => undefined);
    void h.engine.tick();
    await waitFor(async () => (await tasksOf(h.name))[0]?.sentAt !== undefined);
    const other = h.make();
    other.start(h.session, false);
    await other.tick();
    expect(h.sent).toEqual([]);
    h.clock.now += 90_001;
    await other.tick();
    expect(h.sent.length).toBe(1);
    expect(await tasksOf(h.name)).toEqual([]);
  });
});

describe("pull after the queue", () => {
  it.each<[string, () => Promise<void>, unknown, number]>([
    [
      "a failed pull keeps local data and is reported",
      () => Promise.reject(new Error("Invalid change page")),
      { code: "SYNC_PULL", message: "拉取失败，已保留本地数据", retryable: true },
      30_000,
    ],
    ["a pull with an empty queue completes the sync", () => Promise.resolve(), null, 60_000],
  ])("%s", async (_label, pullShelf, syncError, next) => {
    const name = freshName();
    const engine = createSyncEngine({
      now: () => START,
      timers: { setInterval: () => 0, clearInterval: () => undefined },
      isOnline: () => true,
      isVisible: () => false,
      pulls: { pullShelf, pullGlobals: noPull, pullMarks: noPull },
      transport: () => Promise.resolve({}),
    });
    engine.start({ profileId: "p", database: name, generation: 1 }, false);
    await engine.tick();
    expect(await getRecord(name, "checkpoints", "syncError")).toEqual({ id: "syncError", value: syncError });
    expect(engine.nextPull).toBe(START + next);
    expect(engine.getSnapshot().pulling).toBe(false);
    expect(await getRecord(name, "checkpoints", "lastCompletedSyncAt")).toEqual(
      syncError === null ? { id: "lastCompletedSyncAt", value: START } : undefined,
    );
  });

  it.each([
    ["succeeds", () => Promise.resolve()],
    ["fails", () => Promise.reject(new Error("Invalid change page"))],
  ])(
    "a refresh asked for while a pull runs pulls again at the next tick, whether the pull %s",
    async (_label, outcome) => {
      let release: () => void = () => undefined;
      const pulled: number[] = [];
      const pullShelf = () => {
        pulled.push(pulled.length);
        if (pulled.length > 1) return Promise.resolve();
        return new Promise<void>((resolve) => (release = resolve)).then(outcome);
      };
      const engine = createSyncEngine({
        now: () => START,
        timers: { setInterval: () => 0, clearInterval: () => undefined },
        isOnline: () => true,
        isVisible: () => false,
        pulls: { pullShelf, pullGlobals: noPull, pullMarks: noPull },
        transport: () => Promise.resolve({}),
      });
      engine.start({ profileId: "p", database: freshName(), generation: 1 }, false);
      const first = engine.tick();
      await expect.poll(() => pulled.length).toBe(1);
      engine.refresh();
      release();
      await first;
      await engine.tick();
      expect(pulled).toEqual([0, 1]);
      expect(engine.nextPull).toBe(START + 60_000);
    },
  );
});

describe("halt", () => {
  // An engine whose tick pulls the shelf with one request through `transport`.
  const shelfPuller = (transport: NonNullable<Parameters<typeof createSyncEngine>[0]>["transport"]) =>
    createSyncEngine({
      now: () => START,
      timers: { setInterval: () => 0, clearInterval: () => undefined },
      isOnline: () => true,
      isVisible: () => false,
      pulls: {
        pullShelf: async (self, session) =>
          void (await self.api(session, { method: "GET", path: "/changes" })),
        pullGlobals: noPull,
        pullMarks: noPull,
      },
      transport,
    });

  it("stops and ends the requests of the tick in flight, which lets go of the scheduler lease", async () => {
    const name = freshName();
    let sent = false;
    // A service that never answers: only the stop's abort ends the request.
    const engine = shelfPuller(
      (_session, request) =>
        new Promise((_resolve, reject) => {
          sent = true;
          request.signal?.addEventListener("abort", () => reject(request.signal?.reason as Error));
        }),
    );
    engine.start({ profileId: "p", database: name, generation: 1 }, false);
    void engine.tick();
    await expect.poll(() => sent).toBe(true);
    expect(await getRecord(name, "checkpoints", "schedulerLease")).toBeDefined();
    await engine.halt();
    expect(engine.stopped).toBe(true);
    expect(await getRecord(name, "checkpoints", "schedulerLease")).toBeUndefined();
    // A pull ended by the stop is no failure of the service's.
    expect(await getRecord(name, "checkpoints", "syncError")).toBeUndefined();
  });

  it("a plain stop leaves the request in flight to its answer; the tick then ends, keeping nothing of it", async () => {
    const name = freshName();
    let answer: ((data: unknown) => void) | null = null;
    let aborted = false;
    const engine = shelfPuller(
      (_session, request) =>
        new Promise((resolve) => {
          request.signal?.addEventListener("abort", () => (aborted = true));
          answer = resolve;
        }),
    );
    engine.start({ profileId: "p", database: name, generation: 1 }, false);
    const ticking = engine.tick();
    await expect.poll(() => answer).not.toBeNull();
    engine.stop();
    expect(engine.stopped).toBe(true);
    expect(await getRecord(name, "checkpoints", "schedulerLease")).toBeDefined();
    answer!({ ok: true });
    await ticking;
    expect(aborted).toBe(false);
    expect(await getRecord(name, "checkpoints", "schedulerLease")).toBeUndefined();
    // The answer came after the stop: the pull is neither done nor failed.
    expect(await getRecord(name, "checkpoints", "syncError")).toBeUndefined();
    expect(await getRecord(name, "checkpoints", "lastCompletedSyncAt")).toBeUndefined();
  });
});

async function waitFor(condition: () => Promise<boolean>, timeoutMs = 5_000): Promise<void> {
  const until = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > until) throw new Error("condition not met in time");
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}
