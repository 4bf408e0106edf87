import "../../support/nodeBlob";
import { afterEach, describe, expect, it, vi } from "vitest";
import { renderHook } from "@testing-library/react";
import { brandRewrite } from "@/frame/brand";
import {
  bookDataStore,
  getAllRecords,
  groupStore,
  refreshProjection,
  syncStatusStore,
  useBooksSync,
  getRecord,
  libraryStore,
  localFacade,
  projectLibrary,
  putRecord,
  runLibraryCommand,
  saveReadingProgress,
  upsertLibraryBooks,
  type BookRecord,
  type EntityRecord,
  type LibraryEntry,
  type LibraryEnv,
  type TaskRecord,
  type WebAppService,
} from "@/store";
import { freshName } from "../sync/support";

const signIn = () => {
  const name = freshName();
  localStorage.setItem("user", JSON.stringify({ userId: name }));
  return name;
};
const tasksOf = (name: string) => getAllRecords<TaskRecord>(name, "tasks");
const record = (id: string, value: Record<string, unknown>, extra: Partial<EntityRecord> = {}) => ({
  id,
  value,
  dirty: {},
  deleted: false,
  ...extra,
});
const shelfBook = (bookId: string, extra: Partial<BookRecord> = {}): BookRecord => ({
  bookId,
  hash: `hash-${bookId}`,
  title: bookId,
  format: "EPUB",
  ...extra,
});

async function seedBooks(name: string, ...books: BookRecord[]) {
  for (const book of books) await putRecord(name, "books", record(`book:${book.bookId}`, book));
}

afterEach(() => localStorage.clear());

describe("facade", () => {
  it.each([
    [
      "renameShelfBook",
      () => localFacade.renameShelfBook("b1", "New"),
      "book.rename",
      { title: "New" },
      { method: "POST", path: "/api/bookshelves/books/rename", body: { bookId: "b1", name: "New" } },
    ],
    [
      "pinShelfBooks",
      () => localFacade.pinShelfBooks({ bookId: "b1", pinned: true, pinTime: 5 }),
      "book.pin",
      { pinned: true, pinTime: 5 },
      {
        method: "POST",
        path: "/api/bookshelves/books/pin/update",
        body: [{ bookId: "b1", pinned: true, pinTime: 5 }],
      },
    ],
    [
      "selectBookCover",
      () => localFacade.selectBookCover("b1", "CANDIDATE", "c9"),
      "book.cover",
      { coverSource: "CANDIDATE" },
      {
        method: "POST",
        path: "/api/bookshelves/books/cover/select",
        body: { bookId: "b1", coverSource: "CANDIDATE", candidateId: "c9" },
      },
    ],
    [
      "deleteShelfBook",
      () => localFacade.deleteShelfBook("b1"),
      "book.delete",
      { deletedAt: expect.any(Number) },
      { method: "DELETE", path: "/api/bookshelves/books", body: ["b1"] },
    ],
  ])("%s answers code 0 and queues its operation", async (_name, call, operation, patch, request) => {
    const name = signIn();
    await seedBooks(name, shelfBook("b1"));
    // No network at all: the answer comes from the database.
    const fetchSpy = vi.spyOn(globalThis, "fetch");
    expect(await call()).toEqual({ code: 0, data: {} });
    expect(fetchSpy).not.toHaveBeenCalled();
    const [task] = await tasksOf(name);
    expect(task).toMatchObject({ operation, entity: "book:b1", request });
    const stored = await getRecord<EntityRecord>(name, "books", "book:b1");
    expect(stored!.value).toMatchObject(patch);
    expect(stored!.deleted).toBe(operation === "book.delete");
  });

  it("a group made offline has a local id; a note made and deleted before sending sends nothing", async () => {
    const name = signIn();
    const group = (await localFacade.createShelfGroup({ name: "Shelf" })).data as { groupId: string };
    expect(group.groupId).toMatch(/^local:/);
    const { data } = (await localFacade.createNote({ bookId: "b1", cfi: "epubcfi(/6/2)", text: "t" })) as {
      data: { noteId: string };
    };
    await localFacade.deleteNote(data.noteId);
    const tasks = await tasksOf(name);
    expect(tasks.map((t) => t.operation)).toEqual(["group.create"]);
    expect(tasks[0]!.request).toEqual({
      method: "POST",
      path: "/api/bookshelves/book-group",
      body: { name: "Shelf" },
    });
  });

  it("combining three notes queues one creation and deletes the old marks locally", async () => {
    const name = signIn();
    for (const id of ["n1", "n2", "n3"])
      await putRecord(name, "marks", record(`mark:${id}`, { id, bookId: "b1", type: "annotation" }));
    await localFacade.combineNotes({
      bookId: "b1",
      cfi: "c",
      text: "t",
      oldNotes: ["n1", { id: "n2" }, "n3"],
    });
    const tasks = await tasksOf(name);
    expect(tasks.map((t) => [t.operation, t.request?.path])).toEqual([
      ["mark.create", "/api/reading/notes/combine"],
    ]);
    const marks = await getAllRecords<EntityRecord>(name, "marks");
    expect(
      marks
        .filter((m) => m.deleted)
        .map((m) => m.id)
        .sort(),
    ).toEqual(["mark:n1", "mark:n2", "mark:n3"]);
  });

  it("each moved book's task names only that book, so a late retry cannot move the others back", async () => {
    const name = signIn();
    await seedBooks(name, shelfBook("a"), shelfBook("b"));
    await localFacade.moveBooksToGroup({ bookIds: ["a", "b"], groupId: "g1" });
    let tasks = await tasksOf(name);
    const first = tasks.find((t) => t.entity === "book:a")!;
    // Book a's move is on its way (sent) when the user moves only b on.
    await putRecord(name, "tasks", { ...first, status: "running", sentAt: 1, owner: "o" });
    await localFacade.moveBooksToGroup({ bookIds: ["b"], groupId: "g2" });
    tasks = await tasksOf(name);
    expect(tasks.find((t) => t.entity === "book:a")!.request!.body).toEqual({
      bookIds: ["a"],
      groupId: "g1",
    });
    expect(tasks.filter((t) => t.entity === "book:b").map((t) => t.request!.body)).toEqual([
      { bookIds: ["b"], groupId: "g2" },
    ]);
  });

  it("a custom cover is stored with its task in one call; an unknown book is refused", async () => {
    const name = signIn();
    await seedBooks(name, shelfBook("b1"));
    await expect(localFacade.uploadCustomCover("nope", new Blob(["x"]))).rejects.toThrow("Book not found");
    await localFacade.uploadCustomCover("b1", new File(["img"], "c.png", { type: "image/png" }));
    const [task] = await tasksOf(name);
    const payload = task!.payload as { filePath: string; fileName: string };
    expect(task).toMatchObject({ operation: "file.cover", ambiguous: true });
    expect(payload.filePath).toMatch(/^sync\/covers\//);
    expect(payload.fileName).toBe("c.png");
    expect(await getRecord(name, "files", payload.filePath)).toBeDefined();
  });

  it("user configuration is queued only for the voice configurations", async () => {
    const name = signIn();
    await localFacade.saveUserConfig([
      { key: "ttsConfigs", value: [1] },
      { key: "theme", value: "dark" },
    ]);
    const tasks = await tasksOf(name);
    expect(tasks.map((t) => t.entity)).toEqual(["ttsConfigs"]);
    expect(((await localFacade.getUserConfig("theme")).data as unknown[]).length).toBe(1);
  });
});

describe("saveReadingProgress", () => {
  it.each([NaN, -0.1, 1.1])("refuses the fraction %s", async (fraction) => {
    const name = signIn();
    await expect(saveReadingProgress(name, "b1", "hash-b1", fraction, null)).rejects.toThrow(
      "Invalid progress",
    );
  });

  it("the same position twice writes one record and queues one task", async () => {
    const name = signIn();
    await seedBooks(name, shelfBook("b1"));
    await saveReadingProgress(name, "b1", "b1", 0.5, "cfi-1");
    const [before] = await getAllRecords<EntityRecord>(name, "positions");
    await saveReadingProgress(name, "b1", "b1", 0.5, "cfi-1");
    const positions = await getAllRecords<EntityRecord>(name, "positions");
    expect(positions).toEqual([before]);
    expect(positions[0]!.id).toBe("b1:hash-b1");
    const tasks = await tasksOf(name);
    expect(tasks).toHaveLength(1);
    expect(tasks[0]!.request).toMatchObject({
      method: "PUT",
      path: "/api/reading/v2/records",
      body: { progress: "0.5" },
    });
    await saveReadingProgress(name, "b1", "b1", 0.6, "cfi-2");
    expect(await tasksOf(name)).toHaveLength(1);
  });
});

describe("upsertLibraryBooks", () => {
  it("a known book takes only what it lacks and what always follows; equal members are dropped", async () => {
    const name = signIn();
    await putRecord(
      name,
      "books",
      record("book:b1", {
        bookId: "b1",
        hash: "h1",
        title: "Kept",
        format: "EPUB",
        url: null,
        downloadedAt: 1,
      }),
    );
    await upsertLibraryBooks(name, [
      {
        bookId: "b1",
        hash: "h1",
        title: "Other",
        format: "EPUB",
        url: "https://u",
        downloadedAt: 2,
        author: "A",
      },
    ]);
    const stored = (await getRecord<EntityRecord>(name, "books", "book:b1"))!;
    expect(stored.value).toMatchObject({ title: "Kept", url: "https://u", downloadedAt: 2, author: "A" });
    expect(await tasksOf(name)).toHaveLength(0);
  });

  it("a failed upload's mark is stored and cleared through it", async () => {
    const name = signIn();
    await seedBooks(name, shelfBook("b1"));
    for (const cloudSyncFailed of [true, false]) {
      await upsertLibraryBooks(name, [{ ...shelfBook("b1"), cloudSyncFailed }]);
      expect((await getRecord<EntityRecord>(name, "books", "book:b1"))!.value.cloudSyncFailed).toBe(
        cloudSyncFailed,
      );
    }
    expect(await tasksOf(name)).toHaveLength(0);
  });

  it("a new own book is queued for the shelf without its display fields; a derived copy is not", async () => {
    const name = signIn();
    const [saved] = await upsertLibraryBooks(name, [
      { hash: "h2", title: "New", format: "EPUB", createdAt: 9, coverImageUrl: "blob:x", fraction: 0.3 },
      { bookId: "d1", sourceBookId: "b9", hash: "h3", title: "Copy", format: "EPUB" },
    ]);
    expect(saved!.bookId).toEqual(expect.any(String));
    const stored = (await getRecord<EntityRecord>(name, "books", `book:${saved!.bookId}`))!;
    expect(stored.value).not.toHaveProperty("coverImageUrl");
    expect(stored.value).not.toHaveProperty("fraction");
    const tasks = await tasksOf(name);
    expect(tasks.map((t) => t.operation)).toEqual(["book.metadata"]);
    expect(tasks[0]!.request!.body).toEqual([
      { bookId: saved!.bookId, sourceFileMd5: "h2", title: "New", orderTime: 9 },
    ]);
    expect(await getRecord(name, "books", "derived:b9:h3")).toBeDefined();
  });
});

describe("projectLibrary", () => {
  it("prefers a position not yet sent, then the newest reading; counts notes and highlights", async () => {
    const name = signIn();
    await seedBooks(name, shelfBook("b1", { author: "Ann [Ann]" }));
    await putRecord(name, "positions", record("remote:b1", { bookId: "b1", fraction: 0.9, lastReadAt: 300 }));
    await putRecord(
      name,
      "positions",
      record(
        "b1:hash-b1",
        { bookId: "b1", fraction: 0.2, lastReadAt: 100, location: "cfi-a" },
        { dirty: { fraction: 1 } },
      ),
    );
    await putRecord(name, "marks", record("mark:1", { bookId: "b1", type: "annotation", note: "n" }));
    await putRecord(name, "marks", record("mark:2", { bookId: "b1", type: "annotation" }));
    await putRecord(name, "marks", record("mark:3", { bookId: "b1", type: "bookmark" }));
    const [entry] = await projectLibrary(name);
    expect(entry).toMatchObject({
      author: "Ann",
      fraction: 0.2,
      lastReadAt: 100,
      curLocation: "cfi-a",
      noteCount: 1,
      highlightCount: 1,
      localId: "book:b1",
    });
  });
});

describe("library command", () => {
  it("refuses a profile that is no longer the current one", async () => {
    const name = signIn();
    await expect(runLibraryCommand("someone-else", { kind: "refresh" })).rejects.toMatchObject({
      message: "The account changed",
      name: "AppServiceIdentityChangedError",
    });
    const summary = await runLibraryCommand(name, { kind: "initialize", books: [shelfBook("b1")] });
    expect(summary).toMatchObject({ profileId: name, accountId: name, initialized: false, pendingCount: 1 });
    expect(summary.books.map((b) => b.bookId)).toEqual(["b1"]);
  });
});

describe("bookDataStore", () => {
  const own = { ...shelfBook("own"), localId: "book:own", noteCount: 0, highlightCount: 0 } as LibraryEntry;
  const copy = {
    ...shelfBook("copy", { sourceBookId: "own", hash: "hash-copy" }),
    localId: "derived:own:hash-copy",
    noteCount: 0,
    highlightCount: 0,
    curLocation: "old",
  } as LibraryEntry;

  it("saving a derived copy's position mirrors the fraction onto its source", async () => {
    const saved: { book: BookRecord; config: Record<string, unknown> }[] = [];
    const libraries: BookRecord[][] = [];
    const service = {
      database: "AppFileSystem",
      alignConvertedDerivedBookCovers: async (books: BookRecord[]) => books,
      saveBookConfig: async (book: BookRecord, config: Record<string, unknown>) =>
        void saved.push({ book, config }),
      loadBookConfig: async () => ({ location: "own-cfi", viewSettings: {} }),
      saveLibraryBooks: async (books: BookRecord[]) => void libraries.push(books),
    } as unknown as WebAppService;
    const env: LibraryEnv = { getAppService: async () => service };
    libraryStore.getState().setLibrary([own, { ...copy, fraction: 0.1 }]);
    await bookDataStore
      .getState()
      .saveConfig(
        env,
        "hash-copy",
        { fraction: 0.4, location: "cfi-4", booknotes: [{ id: "1", type: "annotation", note: "x" }] },
        {},
      );
    const [first, second] = libraryStore.getState().library;
    expect(first).toMatchObject({ bookId: "copy", fraction: 0.4, curLocation: "cfi-4", noteCount: 1 });
    expect(second).toMatchObject({ bookId: "own", fraction: 0.4, lastReadBookId: "copy" });
    expect(saved[1]!.book.bookId).toBe("own");
    expect(saved[1]!.config).toMatchObject({ fraction: 0.4 });
    expect(saved[1]!.config).not.toHaveProperty("location");
    expect(saved[1]!.config.progressUpdatedAt).toBe(saved[0]!.config.progressUpdatedAt);
    expect(libraries[0]!.map((b) => b.bookId)).toEqual(["copy", "own"]);
  });

  it("updateBooknotes keeps one note per id, type and position, the last one winning", () => {
    bookDataStore.getState().initBookData("k", { config: { updatedAt: 0 } });
    const config = bookDataStore.getState().updateBooknotes("k", [
      { id: "1", type: "annotation", cfi: "a", note: "old" },
      { id: "1", type: "annotation", cfi: "b" },
      { id: "1", type: "annotation", cfi: "a", note: "new" },
    ])!;
    expect(config.booknotes).toEqual([
      { id: "1", type: "annotation", cfi: "a", note: "new" },
      { id: "1", type: "annotation", cfi: "b" },
    ]);
    expect(config.updatedAt).toBeGreaterThan(0);
  });
});

describe("refreshProjection", () => {
  it("publishes the library with kept covers, the groups with their visible books, and the summary", async () => {
    const name = signIn();
    await seedBooks(
      name,
      shelfBook("b1", { groupId: "g1" }),
      shelfBook("b2", { groupId: "g1", status: 5 }),
      shelfBook("b3"),
    );
    await putRecord(name, "groups", record("group:g1", { groupId: "g1", name: "Shelf" }));
    libraryStore.getState().setLibrary([{ ...shelfBook("b1"), coverImageUrl: "blob:kept" } as LibraryEntry]);
    await refreshProjection(name);
    const library = libraryStore.getState().library;
    expect(library.map((b) => b.bookId).sort()).toEqual(["b1", "b2", "b3"]);
    expect(library.find((b) => b.bookId === "b1")!.coverImageUrl).toBe("blob:kept");
    const [group] = groupStore.getState().list;
    expect(group).toMatchObject({
      groupId: "g1",
      title: "Shelf",
      type: "group",
      coverUrl: null,
      createAt: 0,
    });
    expect(group!.books.map((b) => b.bookId)).toEqual(["b1"]);
    expect(syncStatusStore.getState().summary).toMatchObject({ profileId: name, pendingCount: 0 });
  });

  it("drops what it read when the profile changed meanwhile", async () => {
    const name = signIn();
    await seedBooks(name, shelfBook("x1"));
    libraryStore.getState().setLibrary([]);
    const refreshing = refreshProjection(name);
    signIn();
    await refreshing;
    expect(libraryStore.getState().library).toEqual([]);
  });
});

describe("useBooksSync", () => {
  it("shows the summary of the current profile only, with the first task's error", async () => {
    const name = signIn();
    await seedBooks(name, shelfBook("s1"));
    await putRecord(name, "tasks", { id: "t", entity: "book:s1", status: "retry", error: "请求未完成" });
    await putRecord(name, "checkpoints", { id: "lastSyncedAt", value: 5 });
    await refreshProjection(name);
    const { result, rerender } = renderHook(() => useBooksSync());
    expect(result.current).toMatchObject({ syncedDone: true, syncError: "请求未完成", pendingCount: 1 });
    signIn();
    rerender();
    expect(result.current).toMatchObject({ syncedDone: false, syncError: null, pendingCount: 0 });
  });
});

describe("brand filter", () => {
  it.each([
    ["Quorvel reads", "Quorvel AI reads"],
    ["Quorvel AI stays", "Quorvel AI stays"],
    ["QuorvelX and xQuorvel", "QuorvelX and xQuorvel"],
    ["Quorvel, Quorvel.", "Quorvel AI, Quorvel AI."],
  ])("%s", (text, shown) => expect(brandRewrite(text)).toBe(shown));
});
