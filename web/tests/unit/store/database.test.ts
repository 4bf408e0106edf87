import "../../support/nodeBlob";
import { afterEach, describe, expect, it } from "vitest";
import {
  DATABASE_MESSAGES,
  DATABASE_VERSION,
  PROFILE_STORES,
  currentDatabaseName,
  databaseNameOf,
  deleteProfileDatabase,
  getRecord,
  listLiveValues,
  markDatabasesClearing,
  openProfileDatabase,
  putLocalRecord,
  putRecord,
  runTransaction,
  subscribeChanges,
  waitForTransactions,
} from "@/store";
import { TASK_INDEXES } from "@/store/database";
import { claimNextTask, finishTask } from "@/store/sync";

let counter = 0;
const freshName = () => `db-${++counter}-${Math.random().toString(36).slice(2)}`;

// A raw connection of the same factory, as another window would hold it.
function rawOpen(name: string, version: number, stores: string[] = []): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(name, version);
    request.onupgradeneeded = () => {
      for (const store of stores) request.result.createObjectStore(store, { keyPath: "id" });
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

afterEach(() => localStorage.clear());

describe("database names", () => {
  it.each([
    ["no user record", null, "AppFileSystem"],
    ["a text user id", JSON.stringify({ userId: "u-1" }), "u-1"],
    ["a numeric user id", JSON.stringify({ userId: 42 }), "42"],
    ["no user id", JSON.stringify({ name: "x" }), "AppFileSystem"],
    ["an unreadable record", "{not json", "AppFileSystem"],
  ])("%s gives its database", (_case, stored, expected) => {
    if (stored !== null) localStorage.setItem("user", stored);
    expect(currentDatabaseName()).toBe(expected);
  });

  it("maps an empty name to the guest database", () => {
    expect(databaseNameOf("")).toBe("AppFileSystem");
    expect(databaseNameOf("u-2")).toBe("u-2");
  });
});

describe("opening", () => {
  const allStores = PROFILE_STORES.map((s) => s.name).sort();

  it.each([0, 1, 2, 3, 4, 5])(
    "upgrades from version %i to version 6 with all twelve stores, keeping data",
    async (from) => {
      const name = freshName();
      if (from > 0) {
        const old = await rawOpen(name, from, ["books"]);
        const tx = old.transaction("books", "readwrite");
        tx.objectStore("books").put({ id: "book:1", value: { title: "kept" }, dirty: {}, deleted: false });
        await new Promise((r) => (tx.oncomplete = r));
        old.close();
      }
      const db = await openProfileDatabase(name);
      expect(db.version).toBe(DATABASE_VERSION);
      expect([...db.objectStoreNames].sort()).toEqual(allStores);
      for (const store of PROFILE_STORES) {
        const keyPath = db.transaction(store.name).objectStore(store.name).keyPath;
        expect(keyPath).toBe(store.keyPath);
      }
      if (from > 0)
        expect(await getRecord(name, "books", "book:1")).toMatchObject({ value: { title: "kept" } });
    },
  );

  it("indexes the tasks a version 5 database holds, so the claim finds them in queue order", async () => {
    const name = freshName();
    const old = await rawOpen(
      name,
      5,
      PROFILE_STORES.map((store) => store.name),
    );
    const tx = old.transaction("tasks", "readwrite");
    const task = (id: string, createdAt: number, version: number, entity: string) => ({
      id,
      entity,
      store: "books",
      operation: "book.rename",
      request: { method: "POST", path: "/api/bookshelves/books/rename", body: {} },
      payload: null,
      version,
      status: "pending",
      attempts: 0,
      due: 0,
      createdAt,
      ambiguous: false,
      fields: ["title"],
    });
    // Key order differs from queue order; the later task of "b" waits for the earlier one.
    for (const record of [task("a", 20, 3, "b"), task("b", 10, 2, "b"), task("c", 10, 1, "c")])
      tx.objectStore("tasks").put(record);
    await new Promise((r) => (tx.oncomplete = r));
    old.close();

    const db = await openProfileDatabase(name);
    const store = db.transaction("tasks").objectStore("tasks");
    expect([...store.indexNames].sort()).toEqual(TASK_INDEXES.map((index) => index.name).sort());
    const claimed: string[] = [];
    for (let task = await claimNextTask(name, "me"); task; task = await claimNextTask(name, "me")) {
      claimed.push(task.id);
      if (claimed.length === 2) await finishTask(name, task);
    }
    expect(claimed).toEqual(["c", "b", "a"]);
  });

  it("shares one connection per name", async () => {
    const name = freshName();
    expect(openProfileDatabase(name)).toBe(openProfileDatabase(name));
    await openProfileDatabase(name);
  });

  it("fails a blocked upgrade with its message and opens afresh later", async () => {
    const name = freshName();
    const other = await rawOpen(name, 4, ["books"]);
    await expect(openProfileDatabase(name)).rejects.toThrow(DATABASE_MESSAGES.upgradeBlocked);
    other.close();
    await waitUntil(
      async () => (await openProfileDatabase(name).catch(() => null))?.version === DATABASE_VERSION,
    );
  });

  it("closes and drops its connection when another window changes the version", async () => {
    const name = freshName();
    const first = openProfileDatabase(name);
    await first;
    const newer = await rawOpen(name, DATABASE_VERSION + 1);
    newer.close();
    const second = openProfileDatabase(name);
    expect(second).not.toBe(first);
    await expect(second).rejects.toMatchObject({ name: "VersionError" });
  });
});

async function waitUntil(check: () => Promise<boolean>, timeoutMs = 5_000): Promise<void> {
  const end = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > end) throw new Error("condition not met in time");
    await new Promise((r) => setTimeout(r, 10));
  }
}

describe("transactions", () => {
  it("aborts on a failing work function, rethrows its error and leaves the stores unchanged", async () => {
    const name = freshName();
    const failure = new Error("work failed");
    await expect(
      runTransaction(name, "cursors", "readwrite", async (tx) => {
        await tx.objectStore("cursors").put({ id: "shelf", value: "1" });
        throw failure;
      }),
    ).rejects.toBe(failure);
    expect(await getRecord(name, "cursors", "shelf")).toBeUndefined();
  });

  it("fails an aborted transaction with its error", async () => {
    const name = freshName();
    await putRecord(name, "cursors", { id: "shelf", value: "1" });
    await expect(
      runTransaction(name, "cursors", "readwrite", (tx) => {
        void tx
          .objectStore("cursors")
          .add({ id: "shelf", value: "2" })
          .catch(() => undefined);
      }),
    ).rejects.toMatchObject({ name: "ConstraintError" });
  });

  it("waits for every tracked transaction, also those started while waiting", async () => {
    const name = freshName();
    const order: string[] = [];
    void runTransaction(name, "cursors", "readwrite", async (tx) => {
      await tx.objectStore("cursors").put({ id: "a", value: 1 });
      order.push("first");
      void runTransaction(name, "cursors", "readwrite", () => void order.push("second"));
    });
    await waitForTransactions();
    expect(order).toEqual(["first", "second"]);
  });
});

describe("records", () => {
  it.each([
    ["files", { path: "a.bin", content: new Blob([new Uint8Array([1, 2, 3])]) }, "path", "a.bin"],
    [
      "coverImages",
      { url: "https://x/c.png", content: new Uint8Array([7, 8]).buffer, type: "image/png" },
      "url",
      "https://x/c.png",
    ],
    ["chatRecords", { bookId: "b", content: [{ role: "user", at: new Blob(["hi"]) }] }, "bookId", "b"],
  ] as const)("keeps binary content in %s", async (store, record, _key, key) => {
    const name = freshName();
    await putRecord(name, store, record);
    const stored = (await getRecord<Record<string, unknown>>(name, store, key))!;
    const content = stored.content as unknown;
    if (store === "files")
      expect(new Uint8Array(await (content as Blob).arrayBuffer())).toEqual(new Uint8Array([1, 2, 3]));
    if (store === "coverImages") expect(Object.prototype.toString.call(content)).toBe("[object ArrayBuffer]");
    if (store === "chatRecords") expect((content as { at: unknown }[])[0]!.at).toBeInstanceOf(Blob);
  });

  it("stores a JSON copy in data stores and tells the listeners after the commit", async () => {
    const name = freshName();
    const seen: string[] = [];
    const unsubscribe = subscribeChanges((db) => seen.push(db));
    const value = { title: "t", when: new Date(0), skip: undefined };
    await putRecord(name, "checkpoints", { id: "c", value });
    value.title = "changed";
    unsubscribe();
    await putRecord(name, "checkpoints", { id: "d" });
    expect(await getRecord(name, "checkpoints", "c")).toEqual({
      id: "c",
      value: { title: "t", when: "1970-01-01T00:00:00.000Z" },
    });
    expect(seen).toEqual([name]);
  });

  it("lists the live values with their local ids", async () => {
    const name = freshName();
    await putLocalRecord(name, "groups", "group:1", { name: "one" });
    await putRecord(name, "groups", { id: "group:2", value: { name: "two" }, dirty: {}, deleted: true });
    expect(await listLiveValues(name, "groups")).toEqual([{ name: "one", localId: "group:1" }]);
    expect(await getRecord(name, "groups", "group:1")).toEqual({
      id: "group:1",
      value: { name: "one" },
      dirty: {},
      deleted: false,
    });
  });
});

describe("clearing at logout", () => {
  it("refuses transactions after the mark and deletes the database", async () => {
    const name = freshName();
    await putRecord(name, "cursors", { id: "shelf", value: "9" });
    markDatabasesClearing([name]);
    await expect(getRecord(name, "cursors", "shelf")).rejects.toThrow("Session data is being cleared.");
    await waitForTransactions();
    await deleteProfileDatabase(name);
    expect((await indexedDB.databases()).map((d) => d.name)).not.toContain(name);
  });

  it("fails a transaction that was opening when the mark came", async () => {
    const name = freshName();
    const pending = getRecord(name, "cursors", "shelf");
    markDatabasesClearing([name]);
    await expect(pending).rejects.toThrow(DATABASE_MESSAGES.clearing);
  });

  it("reports a deletion blocked by another window", async () => {
    const name = freshName();
    await openProfileDatabase(name);
    const other = await rawOpen(name, DATABASE_VERSION);
    await expect(deleteProfileDatabase(name)).rejects.toThrow(DATABASE_MESSAGES.clearBlocked);
    other.close();
  });
});
