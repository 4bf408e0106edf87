import "../../support/nodeBlob";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  applyChanges,
  getAllRecords,
  getRecord,
  putRecord,
  subscribeChanges,
  type Change,
  type EntityRecord,
  type TaskRecord,
} from "@/store";

let counter = 0;
const freshName = () => `apply-${++counter}-${Math.random().toString(36).slice(2)}`;
const tasksOf = (name: string) => getAllRecords<TaskRecord>(name, "tasks");
const recordOf = (name: string, store: Change["store"], id: string) =>
  getRecord<EntityRecord>(name, store, id);

const rename = (id: string, title: string, extra: Partial<Change> = {}): Change => ({
  store: "books",
  id,
  patch: { title },
  operation: "book.rename",
  request: { method: "POST", path: "/api/bookshelves/books/rename", body: { bookId: id, name: title } },
  ...extra,
});

afterEach(() => {
  vi.useRealTimers();
});

describe("queueing", () => {
  it.each([
    // database, operation, localOnly, guestConversion, queued
    ["u-1", "book.rename", false, false, true],
    ["u-1", "book.rename", true, false, false],
    ["u-1", undefined, false, false, false],
    ["AppFileSystem", "book.rename", false, false, false],
    ["AppFileSystem", "book.rename", false, true, true],
    ["AppFileSystem", "file.upload", false, false, true],
    ["AppFileSystem", "file.upload", true, false, false],
  ] as const)(
    "%s, %s, localOnly %s, guestConversion %s: queued %s",
    async (db, operation, localOnly, guest, queued) => {
      const name = db === "u-1" ? freshName() : `AppFileSystem`;
      const id = `book:${freshName()}`;
      if (localOnly)
        await putRecord(name, "books", { id, value: { localOnly: true }, dirty: {}, deleted: false });
      await applyChanges(name, [
        {
          store: "books",
          id,
          patch: { title: "T" },
          ...(operation ? { operation } : {}),
          payload: { bookId: id, ...(guest ? { guestConversion: true } : {}) },
        },
      ]);
      const record = await recordOf(name, "books", id);
      expect(record?.value.title).toBe("T");
      const own = (await tasksOf(name)).filter((t) => t.entity === id);
      expect(own.length).toBe(queued ? 1 : 0);
      expect(Object.keys(record!.dirty)).toEqual(queued ? ["title"] : []);
    },
  );

  it("writes the task's fields in order with copies of request and payload", async () => {
    const name = freshName();
    const change = rename("book:a", "One", { ambiguous: true });
    await applyChanges(name, [change]);
    (change.request!.body as { name: string }).name = "mutated";
    const [task] = await tasksOf(name);
    expect(Object.keys(task!)).toEqual([
      "id",
      "entity",
      "store",
      "operation",
      "request",
      "payload",
      "version",
      "status",
      "attempts",
      "due",
      "createdAt",
      "ambiguous",
      "fields",
    ]);
    expect(task).toMatchObject({
      entity: "book:a",
      store: "books",
      request: { body: { name: "One" } },
      payload: { title: "One" },
      status: "pending",
      attempts: 0,
      ambiguous: true,
      fields: ["title"],
    });
    expect((await recordOf(name, "books", "book:a"))!.dirty).toEqual({ title: task!.version });
  });

  it("delays a progress task by 300 ms", async () => {
    const name = freshName();
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(1_000_000);
    await applyChanges(name, [
      { store: "positions", id: "b:h", patch: { fraction: 0.5 }, operation: "progress" },
    ]);
    expect((await tasksOf(name))[0]).toMatchObject({ due: 1_000_300, createdAt: 1_000_000 });
  });
});

describe("coalescing", () => {
  it("merges a second edit into the unsent task: later request, union of fields, later version", async () => {
    const name = freshName();
    await applyChanges(name, [rename("book:a", "One")]);
    const [first] = await tasksOf(name);
    await applyChanges(name, [{ ...rename("book:a", "Two"), patch: { title: "Two", author: "A" } }]);
    const tasks = await tasksOf(name);
    expect(tasks).toHaveLength(1);
    expect(tasks[0]).toMatchObject({
      id: first!.id,
      createdAt: first!.createdAt,
      request: { body: { name: "Two" } },
    });
    expect(tasks[0]!.fields.sort()).toEqual(["author", "title"]);
    expect(tasks[0]!.version).toBeGreaterThan(first!.version);
  });

  it.each([
    ["coalesce false", { coalesce: false }, undefined],
    ["a sent task", {}, { sentAt: 1 }],
    ["a running task", {}, { status: "running" }],
    ["a failed task", {}, { status: "failed" }],
  ] as const)("adds a new task with %s", async (_case, extra, stored) => {
    const name = freshName();
    await applyChanges(name, [rename("book:a", "One")]);
    if (stored) {
      const [task] = await tasksOf(name);
      await putRecord(name, "tasks", { ...task, ...stored });
    }
    await applyChanges(name, [rename("book:a", "Two", extra)]);
    expect(await tasksOf(name)).toHaveLength(2);
  });

  it("keeps increasing sequence numbers when the clock is set back", async () => {
    const name = freshName();
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(5_000_000);
    await applyChanges(name, [rename("book:a", "One")]);
    vi.setSystemTime(1_000);
    await applyChanges(name, [rename("book:b", "Two"), rename("book:c", "Three")]);
    const versions = (await tasksOf(name)).map((t) => t.version).sort((a, b) => a - b);
    expect(versions).toEqual([5_000_000, 5_000_001, 5_000_002]);
    expect(await getRecord(name, "checkpoints", "sequence")).toEqual({ id: "sequence", value: 5_000_002 });
  });
});

describe("conditions", () => {
  it.each([
    ["ifAbsent on an existing record", true, [{ ifAbsent: true }], "old"],
    ["ifAbsent on a missing record", false, [{ ifAbsent: true }], "new"],
    ["requiresCreated without an earlier creation", true, [{ requiresCreated: true }], "old"],
    ["requiresCreated after a creation in the call", false, [{}, { requiresCreated: true }], "new"],
    [
      "requiresCreated for a record existing before",
      true,
      [{ ifAbsent: true }, { requiresCreated: true }],
      "old",
    ],
  ] as const)("%s", async (_case, exists, flags, expected) => {
    const name = freshName();
    if (exists)
      await putRecord(name, "books", { id: "book:a", value: { title: "old" }, dirty: {}, deleted: false });
    await applyChanges(
      name,
      flags.map((f, i) => ({
        store: "books",
        id: "book:a",
        patch: { title: i === flags.length - 1 ? "new" : "first" },
        ...f,
      })),
    );
    expect((await recordOf(name, "books", "book:a"))!.value.title).toBe(expected);
  });

  it("reads a large batch's records in one range and still sees each one", async () => {
    const name = freshName();
    const ids = Array.from({ length: 40 }, (_, i) => `book:${String(i).padStart(2, "0")}`);
    for (const id of ids.filter((_, i) => i % 2 === 0))
      await putRecord(name, "books", { id, value: { title: "old" }, dirty: {}, deleted: false });
    await putRecord(name, "books", {
      id: "book:050",
      value: { title: "inside the range" },
      dirty: {},
      deleted: false,
    });
    await applyChanges(
      name,
      ids.map((id) => ({ store: "books", id, patch: { title: "new" }, ifAbsent: true })),
    );
    const titles = (await getAllRecords<EntityRecord>(name, "books")).map((r) => [r.id, r.value.title]);
    expect(titles).toEqual(
      [...ids.map((id, i) => [id, i % 2 === 0 ? "old" : "new"]), ["book:050", "inside the range"]].sort(
        (a, b) => (a[0]! < b[0]! ? -1 : 1),
      ),
    );
  });

  it("does nothing for a batch whose fingerprint is stored", async () => {
    const name = freshName();
    const heard: string[] = [];
    const checkpoint = { id: "deferred", value: [], fingerprint: "f1" };
    await applyChanges(name, [rename("book:a", "One")], checkpoint);
    const unsubscribe = subscribeChanges((n) => heard.push(n));
    await applyChanges(name, [rename("book:a", "Two")], checkpoint);
    unsubscribe();
    expect((await recordOf(name, "books", "book:a"))!.value.title).toBe("One");
    expect(await getRecord(name, "checkpoints", "deferred")).toEqual(checkpoint);
    expect(heard).toEqual([]);
  });
});

describe("record rules", () => {
  it("protects a pending cover choice's URL from an unqueued change", async () => {
    const name = freshName();
    await putRecord(name, "books", {
      id: "book:a",
      remoteId: "r1",
      value: { coverSource: "AI" },
      dirty: { coverSource: 77 },
      deleted: false,
      deletionConfirmed: true,
    });
    await applyChanges(name, [{ store: "books", id: "book:a", patch: { remoteCoverImageUrl: "https://c" } }]);
    expect(await recordOf(name, "books", "book:a")).toEqual({
      id: "book:a",
      remoteId: "r1",
      value: { coverSource: "AI", remoteCoverImageUrl: "https://c" },
      dirty: { coverSource: 77, remoteCoverImageUrl: 77 },
      deleted: false,
      deletionConfirmed: true,
    });
  });

  it("clears deletionConfirmed on a restore", async () => {
    const name = freshName();
    await putRecord(name, "books", {
      id: "book:a",
      value: {},
      dirty: {},
      deleted: true,
      deletionConfirmed: true,
    });
    await applyChanges(name, [{ store: "books", id: "book:a", patch: { title: "back" }, deleted: false }]);
    expect(await recordOf(name, "books", "book:a")).toEqual({
      id: "book:a",
      value: { title: "back" },
      dirty: {},
      deleted: false,
    });
  });

  it("empties a deleted group in books and, at any depth, in unsent tasks of other entities", async () => {
    const name = freshName();
    await putRecord(name, "books", { id: "book:in", value: { groupId: "g1" }, dirty: {}, deleted: false });
    await putRecord(name, "books", { id: "book:out", value: { groupId: "g2" }, dirty: {}, deleted: false });
    await putRecord(name, "groups", { id: "group:g1", value: { groupId: "g1" }, dirty: {}, deleted: false });
    const move = (id: string, sentAt?: number) => ({
      id,
      entity: "book:in",
      store: "books",
      operation: "book.group",
      request: {
        method: "POST",
        path: "/m",
        body: { bookIds: ["b"], groupId: "g1", nested: [{ deep: { groupId: "g1" } }] },
      },
      payload: { groupId: "g1", other: "g2" },
      version: 1,
      status: "pending",
      attempts: 0,
      due: 0,
      createdAt: 0,
      ambiguous: false,
      fields: ["groupId"],
      ...(sentAt ? { sentAt } : {}),
    });
    await putRecord(name, "tasks", move("t-unsent"));
    await putRecord(name, "tasks", move("t-sent", 5));
    await applyChanges(name, [
      { store: "groups", id: "group:g1", patch: { deletedAt: 1 }, deleted: true, operation: "group.delete" },
    ]);
    expect((await recordOf(name, "books", "book:in"))!.value.groupId).toBe("");
    expect((await recordOf(name, "books", "book:out"))!.value.groupId).toBe("g2");
    const tasks = new Map((await tasksOf(name)).map((t) => [t.id, t]));
    expect(tasks.get("t-unsent")).toMatchObject({
      request: { body: { groupId: "", nested: [{ deep: { groupId: "" } }] } },
      payload: { groupId: "", other: "g2" },
    });
    expect(tasks.get("t-sent")).toMatchObject({ request: { body: { groupId: "g1" } } });
  });

  it("deletes the unsent tasks naming a deleted book and queues its deletion", async () => {
    const name = freshName();
    await applyChanges(name, [
      { store: "books", id: "book:b1", patch: { bookId: "b1", title: "x" } },
      rename("book:b1", "y", { request: { method: "POST", path: "/r", body: { bookId: "b1", name: "y" } } }),
      {
        store: "books",
        id: "book:b2",
        patch: { bookId: "b2" },
        operation: "file.upload",
        payload: { bookId: "b1" },
      },
    ]);
    await applyChanges(name, [
      {
        store: "books",
        id: "book:b1",
        patch: { deletedAt: 9 },
        deleted: true,
        operation: "book.delete",
        request: { method: "DELETE", path: "/api/bookshelves/books", body: ["b1"] },
        ambiguous: true,
      },
    ]);
    const tasks = await tasksOf(name);
    expect(tasks.map((t) => t.operation)).toEqual(["book.delete"]);
    expect((await recordOf(name, "books", "book:b1"))!.deleted).toBe(true);
  });

  it.each([
    ["book.metadata", "books", "book:n"],
    ["group.create", "groups", "group:local:1"],
    ["mark.create", "marks", "mark:local:1"],
  ] as const)(
    "drops an entity deleted before its %s task was sent, sending nothing",
    async (creating, store, id) => {
      const name = freshName();
      await applyChanges(name, [
        {
          store,
          id,
          patch: { bookId: "n" },
          operation: creating,
          request: { method: "POST", path: "/c", body: [{ bookId: "n" }] },
        },
        { store, id, patch: { title: "t" }, operation: `${store}.edit` },
      ]);
      await applyChanges(name, [
        { store, id, patch: { deletedAt: 1 }, deleted: true, operation: `${store}.delete` },
      ]);
      expect(await tasksOf(name)).toEqual([]);
      expect(await recordOf(name, store, id)).toMatchObject({ dirty: {}, deleted: true });
    },
  );
});

describe("atomicity", () => {
  it.each([1, 2, 3, 5])(
    "a quota error on put %i leaves neither the entity change nor its task",
    async (failing) => {
      const name = freshName();
      await applyChanges(name, [rename("book:a", "before")]);
      const before = await tasksOf(name);
      const put = IDBObjectStore.prototype.put;
      let calls = 0;
      vi.spyOn(IDBObjectStore.prototype, "put").mockImplementation(function (this: IDBObjectStore, ...args) {
        if (++calls === failing) throw new DOMException("quota", "QuotaExceededError");
        return put.apply(this, args);
      });
      const heard: string[] = [];
      const unsubscribe = subscribeChanges((n) => heard.push(n));
      await expect(
        applyChanges(name, [
          { ...rename("book:a", "after"), file: { path: "p", content: new Blob(["x"]) } },
          rename("book:b", "new"),
        ]),
      ).rejects.toMatchObject({ name: "QuotaExceededError" });
      unsubscribe();
      vi.restoreAllMocks();
      expect((await recordOf(name, "books", "book:a"))!.value.title).toBe("before");
      expect(await recordOf(name, "books", "book:b")).toBeUndefined();
      expect(await getRecord(name, "files", "p")).toBeUndefined();
      expect(await tasksOf(name)).toEqual(before);
      expect(heard).toEqual([]);
    },
  );
});
