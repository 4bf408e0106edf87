import "../../support/nodeBlob";
import { afterEach, describe, expect, it } from "vitest";
import {
  WebAppService,
  getAllRecords,
  getRecord,
  localFacade,
  putRecord,
  removeLocalBooks,
  runTransaction,
  type EntityRecord,
  type TaskRecord,
} from "@/store";
import { importBook } from "@/store/import";
import { asFile, buildEpub, paragraphs } from "../../support/epub";
import { fakeWorld } from "./support";

let counter = 0;
const signIn = () => {
  const name = `restore-${++counter}-${Math.random().toString(36).slice(2)}`;
  localStorage.setItem("user", JSON.stringify({ userId: name }));
  return name;
};

afterEach(() => localStorage.clear());

async function setUp() {
  const name = signIn();
  const service = new WebAppService(false);
  const env = {
    ...fakeWorld({ database: name }).env,
    saveLibraryBooks: (_: unknown, books: readonly never[]) => service.saveLibraryBooks(books),
  };
  const file = asFile(
    await buildEpub({ title: "Kept", chapters: [{ id: "c1", title: "One", body: paragraphs(2) }] }),
    "Kept.epub",
  );
  const bring = async (groupId: string | null) =>
    (await importBook(env, service, file, { books: await service.loadLibraryBooks(), groupId }))!;
  return { name, service, bring };
}

const tasksOf = async (name: string) =>
  (await getAllRecords<TaskRecord>(name, "tasks")).map((task) => task.operation).sort();

describe("re-importing a deleted book", () => {
  it.each([
    ["its shelf record had reached the service", true, ["book.delete"]],
    ["its shelf record had not been sent yet", false, []],
  ])("restores it in place when %s", async (_case, sent, queuedAfterDelete) => {
    const { name, service, bring } = await setUp();
    const first = await bring("g1");
    if (sent) for (const task of await getAllRecords<TaskRecord>(name, "tasks")) await drop(name, task.id);
    const id = `book:${first.bookId}`;
    await putRecord(name, "settings", {
      id: `config:${id}`,
      value: { syncTime: 5, viewSettings: { zoom: 2 } },
      dirty: {},
      deleted: false,
    });
    await localFacade.deleteShelfBooks([first.bookId!]);
    expect(await tasksOf(name)).toEqual(queuedAfterDelete);
    expect(await service.loadLibraryBooks()).toEqual([]);

    const again = await bring("g2");

    expect(again.bookId).toBe(first.bookId);
    const books = await getAllRecords<EntityRecord>(name, "books");
    expect(books.map((record) => record.id)).toEqual([id]);
    expect(books[0]).toMatchObject({ deleted: false, value: { groupId: "g2", deletedAt: null } });
    expect((await service.loadLibraryBooks()).map((book) => book.bookId)).toEqual([first.bookId]);
    // The deletion that had not left is taken back; the service hears of the book afresh.
    const tasks = await getAllRecords<TaskRecord>(name, "tasks");
    expect(tasks.map((task) => task.operation)).toEqual(["book.metadata"]);
    expect(tasks[0]!.request!.body).toEqual([
      expect.objectContaining({ bookId: first.bookId, groupId: "g2" }),
    ]);
    const config = (await getRecord<EntityRecord>(name, "settings", `config:${id}`))!;
    expect(config.value.syncTime).toBeUndefined();
    expect(config.value.viewSettings).toEqual({ zoom: 2 });
  });

  it("restores a book removed from this device only, without the group it had", async () => {
    const { name, service, bring } = await setUp();
    const first = await bring("g1");
    for (const task of await getAllRecords<TaskRecord>(name, "tasks")) await drop(name, task.id);
    await service.deleteBook(first);
    await removeLocalBooks(name, [first.hash]);
    const again = await bring(null);
    expect(again).toMatchObject({ bookId: first.bookId, groupId: null, uploadedAt: null });
    expect((await getAllRecords<EntityRecord>(name, "books")).map((r) => r.deleted)).toEqual([false]);
    expect(await service.fs.exists(`${first.hash}/Kept.epub`, "Books")).toBe(true);
  });
});

async function drop(name: string, id: string) {
  await runTransaction(name, "tasks", "readwrite", (tx) => tx.objectStore("tasks").delete(id));
}
