import "../../support/nodeBlob";
import { describe, expect, it, vi } from "vitest";
import type { ApiSession } from "@/services";
import { getAllRecords, getRecord, putRecord, type EntityRecord, type TaskRecord } from "@/store";
import { createSyncLifecycle, protectionWriter, type SyncLifecycleDeps } from "@/store/sync/lifecycle";
import { chatMessageKey, migrateGuest, statisticsDelta } from "@/store/sync/migration";
import { createQueryQueue } from "@/store/sync/useQueryQueue";
import { createEventBus } from "@/services/eventBus";
import { freshName } from "./support";

const NOW = 9_000_000;

describe("guest statistics", () => {
  it.each<[string, object[], object[] | undefined, object[]]>([
    [
      "first hand-over sends everything",
      [{ day: "d1", readingTime: 10, notes: "a,b" }],
      undefined,
      [{ day: "d1", readingTime: 10, notes: "a,b", readingBooks: "", finishedBooks: "", questions: "" }],
    ],
    [
      "only the difference of a day",
      [{ day: "d1", readingTime: 25, readingBooks: "x,y" }],
      [{ day: "d1", readingTime: 10, readingBooks: "x" }],
      [{ day: "d1", readingTime: 15, readingBooks: "y", finishedBooks: "", questions: "", notes: "" }],
    ],
    [
      "less time than before counts as none",
      [{ day: "d1", readingTime: 5, notes: "n" }],
      [{ day: "d1", readingTime: 9 }],
      [{ day: "d1", readingTime: 0, notes: "n", readingBooks: "", finishedBooks: "", questions: "" }],
    ],
    [
      "a day with nothing new is dropped",
      [{ day: "d1", readingTime: 10, notes: "a" }],
      [{ day: "d1", readingTime: 10, notes: "a" }],
      [],
    ],
  ])("%s", (_label, days, before, expected) => {
    const previous = before ? { dailyStats: before as never } : undefined;
    expect(statisticsDelta({ dailyStats: days as never }, previous)).toEqual(expected);
  });
});

describe("chat message keys", () => {
  it.each<[object, string]>([
    [{ role: "user", podcastLocalId: 7, sessionId: "s" }, "podcast:7"],
    [{ role: "user", sessionId: "s", sequenceId: 3 }, "message:user:s:3"],
    [{ role: "ai", sequenceId: 3 }, "message:ai:undefined:3"],
    [{ role: "ai", localId: "l" }, "local:ai:l"],
    [{ role: "ai", content: "hi" }, 'content:{"role":"ai","content":"hi"}'],
  ])("%j → %s", (message, key) => {
    expect(chatMessageKey(message as never)).toBe(key);
  });
});

describe("guest migration", () => {
  async function guestWithLibrary(guest: string) {
    const put = (
      store: "books" | "groups" | "positions" | "marks" | "settings",
      id: string,
      value: Record<string, unknown>,
      deleted = false,
    ) => putRecord(guest, store, { id, value, dirty: {}, deleted } satisfies EntityRecord);
    await put("books", "k1", {
      bookId: "b1",
      hash: "h1",
      title: "One",
      author: "A",
      createdAt: 3,
      format: "EPUB",
    });
    await put("books", "k2", { bookId: "b2", hash: "h2", title: "Gone" }, true);
    await put("books", "s", { bookId: "162aa322-3e3c-4644-b25a-5014f4a761f5", title: "sample" });
    await put("groups", "g1", { groupId: "local:g1", name: "Shelf" });
    await put("positions", "p1", { bookId: "b1", fraction: 0.25, lastReadAt: 100 });
    await put("marks", "m1", { bookId: "b1", type: "annotation", cfi: "c", text: "t", note: "n" });
    await put("marks", "m2", { bookId: "b1", type: "bookmark", cfi: "c2", updatedAt: 4 });
    await put("settings", "system", { theme: "dark" });
    await putRecord(guest, "files", { path: "Books/h1/book.epub", content: "bytes" });
    await putRecord(guest, "chatRecords", {
      bookId: "b1",
      content: [{ role: "user", sessionId: "s", sequenceId: 1, text: "q" }, { note: "no role" }],
    });
    await putRecord(guest, "checkpoints", {
      id: "guestStatistics",
      startDay: "d1",
      endDay: "d1",
      dailyStats: [{ day: "d1", readingTime: 12, readingBooks: "b1" }],
    });
  }

  it("queues each guest record once, leaves the guest its data, and a second start sends nothing new", async () => {
    const guest = freshName();
    const account = freshName();
    await guestWithLibrary(guest);
    await migrateGuest(account, { guest, now: NOW });
    const operations = (await getAllRecords<TaskRecord>(account, "tasks"))
      .map((t) => `${t.operation}:${t.entity}`)
      .sort();
    expect(operations).toEqual([
      "book.metadata:k1",
      "bookmark:m2",
      "file.upload:k1",
      "group.create:g1",
      "mark.create:m1",
      "progress:p1",
      "statistics.merge:mergedGuestStatistics",
    ]);
    const tasks = await getAllRecords<TaskRecord>(account, "tasks");
    expect(tasks.find((t) => t.operation === "file.upload")?.payload).toMatchObject({
      sourceDatabase: guest,
    });
    expect(tasks.find((t) => t.operation === "mark.create")?.request?.body).toEqual([
      {
        bookNoteId: "m1",
        bookId: "b1",
        position: "c",
        originalText: "t",
        chapter: "",
        note: "n",
        type: 2,
        style: "highlight",
      },
    ]);
    expect(await getRecord(account, "files", "Books/h1/book.epub")).toEqual({
      path: "Books/h1/book.epub",
      content: "bytes",
    });
    expect(await getRecord(account, "chatRecords", "b1")).toEqual({
      bookId: "b1",
      content: [{ role: "user", sessionId: "s", sequenceId: 1, text: "q" }],
    });
    expect(await getRecord(guest, "chatRecords", "b1")).toEqual({
      bookId: "b1",
      content: [{ note: "no role" }],
    });
    expect((await getAllRecords(guest, "books")).length).toBe(3);
    expect(await getRecord(guest, "files", "Books/h1/book.epub")).toBeDefined();

    await migrateGuest(account, { guest, now: NOW + 1 });
    expect((await getAllRecords<TaskRecord>(account, "tasks")).length).toBe(7);

    // New reading as a guest later: only the difference goes.
    await putRecord(guest, "checkpoints", {
      id: "guestStatistics",
      dailyStats: [{ day: "d1", readingTime: 20, readingBooks: "b1" }],
    });
    await migrateGuest(account, { guest, now: NOW + 2 });
    const merges = (await getAllRecords<TaskRecord>(account, "tasks"))
      .filter((t) => t.operation === "statistics.merge")
      .sort((a, b) => a.version - b.version);
    expect(merges.map((t) => (t.request?.body as { dailyStats: object[] }).dailyStats)).toEqual([
      [{ day: "d1", readingTime: 12, readingBooks: "b1", finishedBooks: "", questions: "", notes: "" }],
      [{ day: "d1", readingTime: 8, readingBooks: "", finishedBooks: "", questions: "", notes: "" }],
    ]);
  });
});

describe("guest chat messages", () => {
  it("announce the records that gained messages, once", async () => {
    const guest = freshName();
    const account = freshName();
    const bus = createEventBus();
    const heard: unknown[] = [];
    bus.on("guestChatRecordsMigrated", (event) => void heard.push(event.detail));
    const asked = { role: "user", sessionId: "s", sequenceId: 1, content: "q" };
    await putRecord(guest, "chatRecords", { bookId: "h1", content: [asked] });
    await putRecord(guest, "chatRecords", { bookId: "h2", content: [{ note: "no role" }] });
    // The account already holds h3's message: nothing is added there.
    await putRecord(guest, "chatRecords", { bookId: "h3", content: [asked] });
    await putRecord(account, "chatRecords", { bookId: "h3", content: [asked] });
    await migrateGuest(account, { guest, now: NOW, bus });
    expect(heard).toEqual([{ bookIds: ["h1"] }]);
    await migrateGuest(account, { guest, now: NOW + 1, bus });
    expect(heard).toHaveLength(1);
  });
});

function fakeDeps(overrides: Partial<SyncLifecycleDeps> = {}) {
  let session: ApiSession = { profileId: "p", database: "u-1", generation: 1 };
  const started: ApiSession[] = [];
  const deps: SyncLifecycleDeps = {
    engine: {
      start: (s) => started.push(s),
      stop: vi.fn(),
      refresh: vi.fn(),
      tick: vi.fn(() => Promise.resolve()),
      halt: () => Promise.resolve(),
    },
    loadSession: () => Promise.resolve(session),
    currentDatabase: () => session.database,
    isLogoutPending: () => false,
    migrate: () => Promise.resolve(),
    refreshProjection: () => Promise.resolve(),
    protect: () => () => undefined,
    publish: vi.fn(),
    waitForTransactions: () => Promise.resolve(),
    ...overrides,
  };
  return { deps, started, setSession: (next: ApiSession) => (session = next) };
}

describe("session lifecycle", () => {
  it("starts once per session key, migrating an account first", async () => {
    const { deps, started } = fakeDeps();
    const lifecycle = createSyncLifecycle(deps);
    await Promise.all([lifecycle.start(), lifecycle.start()]);
    await lifecycle.start();
    expect(started).toEqual([{ profileId: "p", database: "u-1", generation: 1 }]);
    expect(vi.mocked(deps.publish).mock.calls.map(([state]) => state.guestBookSyncing)).toEqual([
      true,
      false,
    ]);
  });

  it("a generation change during the migration restarts, and the engine runs only for the newest session", async () => {
    const box: { set?: (s: ApiSession) => ApiSession } = {};
    let migrations = 0;
    const { deps, started, setSession } = fakeDeps({
      migrate: () => {
        migrations += 1;
        if (migrations === 1) box.set!({ profileId: "p", database: "u-1", generation: 2 });
        return Promise.resolve();
      },
    });
    box.set = setSession;
    await createSyncLifecycle(deps).start();
    expect(started).toEqual([{ profileId: "p", database: "u-1", generation: 2 }]);
    expect(migrations).toBe(2);
  });

  it("a pending logout holds the start on focus and online events", async () => {
    let pending = true;
    const { deps, started } = fakeDeps({ isLogoutPending: () => pending });
    const lifecycle = createSyncLifecycle(deps);
    await lifecycle.trigger();
    await lifecycle.trigger();
    expect(started).toEqual([]);
    expect(deps.engine.refresh).not.toHaveBeenCalled();
    pending = false;
    await lifecycle.trigger();
    expect(started.length).toBe(1);
    expect(deps.engine.refresh).toHaveBeenCalledTimes(1);
  });

  it("a session of another database than the current one is not started", async () => {
    const { deps, started } = fakeDeps({ currentDatabase: () => "u-2" });
    await createSyncLifecycle(deps).start();
    expect(started).toEqual([]);
  });

  it("a failed migration is logged, the key cleared, and the next start tries again", async () => {
    let fail = true;
    const { deps, started } = fakeDeps({
      migrate: () => (fail ? Promise.reject(new Error("x")) : Promise.resolve()),
    });
    const lifecycle = createSyncLifecycle(deps);
    await lifecycle.start();
    expect(lifecycle.key).toBe("");
    fail = false;
    await lifecycle.start();
    expect(started.length).toBe(1);
  });

  it("a sign-in change restarts the same session; the logout clean-up ends the protection, then waits for the writes", async () => {
    const steps: string[] = [];
    const { deps, started } = fakeDeps({
      waitForTransactions: () => {
        steps.push("wait");
        return Promise.resolve();
      },
      protect: (database) => {
        steps.push(`protect ${database}`);
        return () => steps.push(`unprotect ${database}`);
      },
    });
    const lifecycle = createSyncLifecycle(deps);
    await lifecycle.start();
    await lifecycle.authChanged();
    expect(started.length).toBe(2);
    await lifecycle.logoutCleanup();
    expect(lifecycle.key).toBe("");
    expect(steps).toEqual(["protect u-1", "unprotect u-1", "protect u-1", "unprotect u-1", "wait"]);
  });

  it("projection refreshes run one at a time and once more for a request during a run", async () => {
    let release: () => void = () => undefined;
    let runs = 0;
    const { deps } = fakeDeps({
      refreshProjection: () => {
        runs += 1;
        return new Promise<void>((resolve) => (release = resolve));
      },
    });
    const lifecycle = createSyncLifecycle(deps);
    lifecycle.databaseChanged("u-1");
    lifecycle.databaseChanged("u-1");
    lifecycle.databaseChanged("u-1");
    lifecycle.databaseChanged("other");
    expect(runs).toBe(1);
    release();
    await vi.waitFor(() => expect(runs).toBe(2));
    release();
    expect(deps.engine.tick).toHaveBeenCalledTimes(3);
  });

  it("the protection is written only when it changes", async () => {
    const writes: object[] = [];
    const write = protectionWriter((value) => {
      writes.push(value);
      return Promise.resolve();
    });
    await write({ hashes: ["a"], converting: [] });
    await write({ hashes: ["a"], converting: [] });
    await write({ hashes: [], converting: [] });
    expect(writes).toEqual([
      { hashes: ["a"], converting: [] },
      { hashes: [], converting: [] },
    ]);
  });
});

describe("query queue", () => {
  it("calls again after each settled call while signed in, and a stop aborts and ends it", async () => {
    vi.useFakeTimers();
    const signals: AbortSignal[] = [];
    const api = vi.fn((_p: number, signal: AbortSignal) => {
      signals.push(signal);
      return Promise.resolve();
    });
    let signedIn = true;
    const queue = createQueryQueue({ api, delay: 1_000, isSignedIn: () => signedIn });
    queue.startQuery(() => 1);
    await vi.advanceTimersByTimeAsync(2_500);
    expect(api).toHaveBeenCalledTimes(3);
    signedIn = false;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(api).toHaveBeenCalledTimes(4);
    signedIn = true;
    queue.startQuery(() => 2);
    queue.stopQuery();
    queue.stopQuery();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(api).toHaveBeenCalledTimes(5);
    expect(signals[4]?.aborted).toBe(true);
    vi.useRealTimers();
  });
});
