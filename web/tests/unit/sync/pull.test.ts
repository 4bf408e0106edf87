import { describe, expect, it } from "vitest";
import type { ApiSession } from "@/services";
import { getAllRecords, getRecord, putRecord, type EntityRecord, type TaskRecord } from "@/store";
import { mergeShelf } from "@/store/sync/merge";
import { pullMarks, pullShelf } from "@/store/sync/pulls";
import {
  bookmarkFromWire,
  bookmarkToWire,
  checkChangePage,
  checkCursor,
  checkSnapshotPage,
  isSampleBook,
  mapRemoteBook,
  normalizeAuthor,
} from "@/store/sync/shelfRules";
import type { SyncRequest } from "@/store/sync";
import { freshName, putTasks, task } from "./support";

const NOW = 7_000_000;

describe("hostile service answers", () => {
  it.each<[unknown, string | null]>([
    ["123", "123"],
    [42, "42"],
    ["98765432109876543210987654321", "98765432109876543210987654321"],
    ["1e3", null],
    ["-1", null],
    ["0x10", null],
    ["1.5", null],
    [" 12", null],
    ["", null],
    [2 ** 53, null],
    [-3, null],
    [1.5, null],
    [null, null],
    [{}, null],
  ])("cursor %j → %j", (value, expected) => {
    if (expected === null) expect(() => checkCursor(value)).toThrow("Invalid synchronization cursor");
    else expect(checkCursor(value)).toBe(expected);
  });

  it("long digit cursors are compared exactly", () => {
    // These two are the same double; as integers the second is one more.
    const base = "9007199254740993";
    expect(() =>
      checkChangePage({ changes: [], hasMore: true, nextCursor: "9007199254740992" }, base),
    ).toThrow();
    expect(
      checkChangePage({ changes: [], hasMore: true, nextCursor: "9007199254740994" }, base).nextCursor,
    ).toBe("9007199254740994");
  });

  it.each<[string, unknown, string]>([
    ["changes no array", { changes: {}, hasMore: false, nextCursor: "5" }, "Invalid change page"],
    ["hasMore no boolean", { changes: [], hasMore: "no", nextCursor: "5" }, "Invalid change page"],
    ["cursor went back", { changes: [], hasMore: false, nextCursor: "4" }, "Invalid change page"],
    ["cursor stuck with more", { changes: [], hasMore: true, nextCursor: "5" }, "Invalid change page"],
    [
      "cursor not digits",
      { changes: [], hasMore: false, nextCursor: "6e0" },
      "Invalid synchronization cursor",
    ],
    ["no page", null, "Invalid change page"],
  ])("change page: %s", (_label, page, message) => {
    expect(() => checkChangePage(page, "5")).toThrow(message);
  });

  it("a change page with the same cursor and nothing more is the end", () => {
    expect(checkChangePage({ changes: [], hasMore: false, nextCursor: "5" }, "5").hasMore).toBe(false);
  });

  it.each<[string, unknown, string | undefined, string]>([
    [
      "another snapshot",
      { snapshotCursor: "8", books: [], hasMore: false },
      undefined,
      "Invalid snapshot page",
    ],
    [
      "books no array",
      { snapshotCursor: "7", books: null, hasMore: false },
      undefined,
      "Invalid snapshot page",
    ],
    [
      "hasMore no boolean",
      { snapshotCursor: "7", books: [], hasMore: 1 },
      undefined,
      "Invalid snapshot page",
    ],
    [
      "sequence not past the last",
      { snapshotCursor: "7", books: [], hasMore: true, nextCursorSyncSeq: "3" },
      "3",
      "Cursor did not advance",
    ],
  ])("snapshot page: %s", (_label, page, previous, message) => {
    expect(() => checkSnapshotPage(page, "7", previous)).toThrow(message);
  });

  it("a malformed page changes nothing and the cursor stays", async () => {
    const name = freshName();
    await putRecord(name, "cursors", { id: "shelf", value: "10" });
    const pages: unknown[] = [
      { changes: [{ bookId: "a", status: 1, title: "A" }], hasMore: true, nextCursor: "11" },
      {
        changes: [{ bookId: "b", status: 1, title: "B" }, { title: "no id" }],
        hasMore: false,
        nextCursor: "12",
      },
    ];
    const engine = { api: () => Promise.resolve(pages.shift()) };
    await expect(pullShelf(engine, session(name))).rejects.toThrow("Missing book identity");
    // The first page was whole and is kept with its cursor; the broken one left no trace.
    expect(await getRecord(name, "cursors", "shelf")).toEqual({ id: "shelf", value: "11" });
    const ids = (await getAllRecords<EntityRecord>(name, "books")).map((b) => b.value.bookId);
    expect(ids).toEqual(["a"]);
  });

  it.each<[unknown, unknown]>([
    ["https://cdn.example/c.png", "https://cdn.example/c.png"],
    ["http://cdn.example/c.png", "http://cdn.example/c.png"],
    ["javascript:alert(1)", "local.png"],
    ["data:image/png;base64,AA", "local.png"],
    ["file:///etc/passwd", "local.png"],
    ["/relative.png", "local.png"],
  ])("cover %s is kept as %s", (cover, expected) => {
    expect(
      mapRemoteBook({ bookId: "b", cover }, { remoteCoverImageUrl: "local.png" }).remoteCoverImageUrl,
    ).toBe(expected);
  });
});

const session = (database: string): ApiSession => ({ profileId: "p", database, generation: 1 });

describe("mapRemoteBook", () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown>, Record<string, unknown>]>([
    [
      "epub",
      {
        bookId: "b",
        sourceFileType: "EPUB",
        epubUrl: "https://f/b.epub",
        sourceFileMd5: "h",
        createdAt: "5",
        sourceFileId: "f",
      },
      { hash: "old" },
      {
        format: "EPUB",
        url: "https://f/b.epub",
        hash: "h",
        uploadedAt: 5,
        sourceFileType: "epub",
        synced: true,
        lastReadBookId: "b",
      },
    ],
    [
      "pdf",
      { bookId: "b", sourceFileType: "pdf", bookFile: "https://f/o.pdf", epubUrl: "https://f/c.epub" },
      {},
      {
        format: "PDF",
        url: "https://f/o.pdf",
        originalPdfUrl: "https://f/o.pdf",
        convertedEpubUrl: "https://f/c.epub",
      },
    ],
    [
      "txt keeps its hash",
      { bookId: "b", sourceFileType: "txt", sourceUrl: "https://f/t.txt", sourceFileMd5: "s" },
      { hash: "local" },
      { format: "EPUB", url: "https://f/t.txt", hash: "local" },
    ],
    [
      "docx converting",
      { bookId: "b", sourceFileType: "docx", status: 2 },
      {},
      { format: "DOCX", needTransform: true },
    ],
    [
      "docx converted",
      { bookId: "b", sourceFileType: "docx", status: 1, epubUrl: "https://f/d.epub?x=1" },
      { url: "old", downloadedAt: 9 },
      { format: "EPUB", needTransform: false, downloadedAt: null, url: "https://f/d.epub?x=1" },
    ],
    [
      "kind from the local format",
      { bookId: "b" },
      { format: "PDF" },
      { format: "PDF", sourceFileType: "pdf" },
    ],
    [
      "doubled author and empty group",
      { bookId: "b", author: " Ann [Ann] ", groupId: "" },
      {},
      { author: "Ann", groupId: null },
    ],
    [
      "numeric group",
      { bookId: "b", groupId: 12, pinned: 1 },
      { keep: "x" },
      { groupId: "12", pinned: true, keep: "x" },
    ],
  ])("%s", (_label, entry, local, expected) => {
    expect(mapRemoteBook(entry, local)).toMatchObject(expected);
  });

  it("an author is one name twice only when both halves match", () => {
    expect(normalizeAuthor("Ann [Bob]")).toBe("Ann [Bob]");
  });
});

describe("isSampleBook", () => {
  it.each<[Record<string, unknown>, boolean]>([
    [{ bookId: " 162AA322-3E3C-4644-B25A-5014F4A761F5 " }, true],
    [{ hash: "bb14377b19a4e58d7d9dd51a4175af88" }, true],
    [{ url: "https://x/static/file/default/ebook/89ace1d0-d83f-49ef-8334-b879eede1ef3.pdf?t=1" }, true],
    [{ fileName: "C:\\books\\Moby%20Dick%3B%20or%2C%20the%20Whale.epub" }, true],
    [{ title: "Welcome to Quorvel.pdf" }, true],
    [{ title: "Welcome to Quorvel" }, true],
    [{ title: "Welcome to Quorvel, part two" }, false],
    [{ bookId: "mine", title: "hamlet" }, false],
    [{ sourceUrl: "%E0%A4%A" }, false],
  ])("%j → %s", (book, expected) => {
    expect(isSampleBook(book)).toBe(expected);
  });
});

describe("bookmarks", () => {
  it("round trip through the wire form", () => {
    const mark = {
      id: "m1",
      bookType: "PDF",
      chapter: "C",
      cfi: "epubcfi(/6/2)",
      page: 3,
      charIndex: 4,
      length: 5,
      text: "t",
      contentAfter: "a",
      contentBefore: "b",
      updatedAt: 77,
    };
    const wire = bookmarkToWire({ bookId: "b", sourceBookId: "src" }, mark, "CREATE");
    expect(wire).toMatchObject({
      bookId: "src",
      bookType: "pdf",
      dataType: "BOOKMARK",
      operation: "CREATE",
      clientOperationTime: 77,
    });
    expect(bookmarkFromWire({ ...wire, syncId: "9" })).toEqual({
      id: "m1",
      type: "bookmark",
      bookId: "src",
      bookType: "pdf",
      cfi: "epubcfi(/6/2)",
      page: 3,
      charIndex: 4,
      length: 5,
      text: "t",
      note: "",
      createdAt: 77,
      updatedAt: 77,
      chapter: "C",
      syncId: "9",
    });
  });

  it.each<[string, string]>([
    ["unknown", "epub"],
    ["TXT", "txt"],
  ])("book type %s is sent as %s", (bookType, expected) => {
    expect(bookmarkToWire({}, { bookType }, "CREATE").bookType).toBe(expected);
  });

  it("a record without locator or with broken data gives nothing", () => {
    expect(bookmarkFromWire({ data: "{" })).toBeUndefined();
    expect(bookmarkFromWire({ data: { id: "x" } })).toBeUndefined();
  });
});

describe("mergeShelf", () => {
  const book = (
    id: string,
    value: Record<string, unknown>,
    extra: Partial<EntityRecord> = {},
  ): EntityRecord => ({
    id,
    value: { hash: `h-${id}`, title: id, format: "EPUB", ...value },
    dirty: {},
    deleted: false,
    ...extra,
  });

  it("a remote deletion with local changes asks the user and keeps the book", async () => {
    const name = freshName();
    await putRecord(name, "books", book("k", { bookId: "b", synced: true }, { dirty: { title: 3 } }));
    await putTasks(name, [
      task("r", { entity: "k", request: { method: "POST", path: "/r", body: { bookId: "b" } } }),
    ]);
    await mergeShelf(name, [{ bookId: "b", status: 0 }], "9", false, { now: NOW });
    expect((await getRecord<EntityRecord>(name, "books", "k"))?.deleted).toBe(false);
    expect(await getRecord<TaskRecord>(name, "tasks", "r")).toMatchObject({
      status: "confirmation",
      payload: { remoteDeleted: true, remoteBookEntityId: "k" },
      error: "云端已删除，本地仍有修改；请确认保留方式",
    });
  });

  it("a remote deletion without local changes deletes the book and queues the removal of its file", async () => {
    const name = freshName();
    await putRecord(name, "books", book("k", { bookId: "b", synced: true }));
    await mergeShelf(name, [{ bookId: "b", deletedAt: 5 }], "9", false, { now: NOW });
    expect(await getRecord<EntityRecord>(name, "books", "k")).toMatchObject({
      deleted: true,
      deletionConfirmed: true,
    });
    expect(await getRecord<TaskRecord>(name, "tasks", "cleanup:k")).toMatchObject({
      operation: "file.cleanup",
      due: NOW,
      status: "pending",
    });
    expect(await getRecord(name, "cursors", "shelf")).toEqual({ id: "shelf", value: "9" });
  });

  it("the file stays when another live book has the same content", async () => {
    const name = freshName();
    await putRecord(name, "books", book("k", { bookId: "b", hash: "same" }));
    await putRecord(name, "books", book("c", { bookId: "c", hash: "same", sourceBookId: "x" }));
    await mergeShelf(name, [{ bookId: "b", status: 0 }], undefined, false, { now: NOW });
    expect(await getAllRecords(name, "tasks")).toEqual([]);
  });

  it("a full empty snapshot deletes the synced own books, not the unsynced or derived ones", async () => {
    const name = freshName();
    await putRecord(name, "books", book("s", { bookId: "s", synced: true }));
    await putRecord(name, "books", book("u", { bookId: "u" }));
    await putRecord(name, "books", book("d", { bookId: "d", synced: true, sourceBookId: "s" }));
    await mergeShelf(name, [], "1", true, { now: NOW });
    const deleted = (await getAllRecords<EntityRecord>(name, "books"))
      .filter((b) => b.deleted)
      .map((b) => b.id);
    expect(deleted).toEqual(["s"]);
  });

  it("a book removed on this device only comes back from a full snapshot as a cloud book", async () => {
    const name = freshName();
    await putRecord(
      name,
      "books",
      book("k", { bookId: "b", synced: true, downloadedAt: 5 }, { deleted: true }),
    );
    const engine = {
      api: (_s: ApiSession, request: SyncRequest) =>
        Promise.resolve(
          request.path.endsWith("/start")
            ? { snapshotCursor: "3" }
            : { snapshotCursor: "3", books: [{ bookId: "b", status: 1, title: "B" }], hasMore: false },
        ),
    };
    await putRecord(name, "cursors", { id: "shelf", value: "2" });
    await pullShelf(engine, session(name));
    expect(await getRecord<EntityRecord>(name, "books", "k")).toMatchObject({
      deleted: false,
      value: { downloadedAt: null, title: "B" },
    });
  });

  it("a locally deleted book whose deletion is queued stays deleted", async () => {
    const name = freshName();
    await putRecord(name, "books", book("k", { bookId: "b" }, { deleted: true }));
    await putTasks(name, [
      task("del", {
        entity: "k",
        operation: "book.delete",
        request: { method: "DELETE", path: "/d", body: ["b"] },
      }),
    ]);
    await mergeShelf(name, [{ bookId: "b", status: 1, title: "B" }], "4", true, { now: NOW });
    expect((await getRecord<EntityRecord>(name, "books", "k"))?.deleted).toBe(true);
  });

  it("dirty fields keep their local values; a service group id becomes the local group's", async () => {
    const name = freshName();
    await putRecord(name, "groups", {
      id: "g",
      remoteId: "40",
      value: { groupId: "local:g" },
      dirty: {},
      deleted: false,
    });
    await putRecord(name, "books", book("k", { bookId: "b", title: "mine" }, { dirty: { title: 8 } }));
    await mergeShelf(
      name,
      [{ bookId: "b", status: 1, title: "theirs", author: "A", groupId: 40 }],
      "4",
      false,
      { now: NOW },
    );
    expect(await getRecord<EntityRecord>(name, "books", "k")).toMatchObject({
      value: { title: "mine", author: "A", groupId: "local:g" },
      dirty: { title: 8 },
    });
  });

  it("during an import, a change of a book in the batch is deferred to a later merge", async () => {
    const name = freshName();
    await putRecord(name, "books", book("k", { bookId: "b", hash: "imp", title: "old" }));
    await putRecord(name, "checkpoints", { id: "protection", value: { hashes: ["imp"], converting: [] } });
    await mergeShelf(name, [{ bookId: "b", status: 1, title: "new" }], "4", false, { now: NOW });
    expect((await getRecord<EntityRecord>(name, "books", "k"))?.value.title).toBe("old");
    await putRecord(name, "checkpoints", { id: "protection", value: { hashes: [], converting: [] } });
    await mergeShelf(name, [], "5", false, { now: NOW });
    expect((await getRecord<EntityRecord>(name, "books", "k"))?.value.title).toBe("new");
    expect(await getRecord(name, "checkpoints", "deferred")).toEqual({ id: "deferred", value: [] });
  });

  it("the shelf position is replaced only by a newer one", async () => {
    const name = freshName();
    await mergeShelf(name, [{ bookId: "b", status: 1, progress: "0.4", lastReadAt: "100" }], "1", false, {
      now: NOW,
    });
    await mergeShelf(name, [{ bookId: "b", status: 1, progress: 0.1, lastReadAt: 50 }], "2", false, {
      now: NOW,
    });
    expect((await getRecord<EntityRecord>(name, "positions", "remote:b"))?.value).toEqual({
      bookId: "b",
      fraction: 0.4,
      location: null,
      lastReadAt: 100,
    });
    await mergeShelf(name, [{ bookId: "b", status: 1, progress: 0.9, lastReadAt: 150 }], "3", false, {
      now: NOW,
    });
    expect((await getRecord<EntityRecord>(name, "positions", "remote:b"))?.value.fraction).toBe(0.9);
  });

  it("sample books never enter the shelf", async () => {
    const name = freshName();
    await mergeShelf(name, [{ bookId: "162aa322-3e3c-4644-b25a-5014f4a761f5", status: 1 }], "1", false, {
      now: NOW,
    });
    expect(await getAllRecords(name, "books")).toEqual([]);
  });
});

describe("pullMarks", () => {
  it("puts a book id into its paths encoded, keeps notes and bookmarks with their cursors", async () => {
    const name = freshName();
    const seen: SyncRequest[] = [];
    const wire = bookmarkToWire({ bookId: "a/b?#.." }, { id: "m1", cfi: "c", updatedAt: 3 }, "CREATE");
    const replies: Record<string, unknown> = {
      customizations: [{ key: "font", value: 1 }],
      "notes/list": [{ id: "n1", position: "p", originalText: "o", note: "x", updatedAt: 900, status: 1 }],
      "data/pull": { records: [{ ...wire, dataId: "m1", syncId: "12" }], hasMore: false },
    };
    const engine = {
      api: (_s: ApiSession, request: SyncRequest) => {
        seen.push(request);
        const key = Object.keys(replies).find((k) => request.path.includes(k))!;
        return Promise.resolve(replies[key]);
      },
    };
    await pullMarks(engine, session(name), { bookId: "a/b?#..", format: "EPUB", database: name });
    expect(seen.map((r) => r.path)).toEqual([
      "/api/bookshelves/books/customizations?bookId=a%2Fb%3F%23..",
      "/api/reading/notes/list?bookId=a%2Fb%3F%23..",
      "/api/book/sync/v1/data/pull",
    ]);
    expect(await getRecord(name, "cursors", "notes:a/b?#..:epub")).toEqual({
      id: "notes:a/b?#..:epub",
      value: "900",
    });
    expect(await getRecord(name, "cursors", "bookmarks:a/b?#..:epub")).toEqual({
      id: "bookmarks:a/b?#..:epub",
      value: "12",
    });
    expect(await getRecord<EntityRecord>(name, "marks", "mark:n1")).toMatchObject({
      remoteId: "n1",
      value: { type: "annotation", cfi: "p" },
    });
    expect(await getRecord<EntityRecord>(name, "marks", "mark:m1")).toMatchObject({
      value: { type: "bookmark", cfi: "c" },
    });
    expect(await getRecord(name, "settings", "custom:a/b?#..:font")).toBeDefined();
  });

  it("a bookmark page asking for more without a new cursor fails instead of looping", async () => {
    const name = freshName();
    const engine = {
      api: (_s: ApiSession, request: SyncRequest) =>
        Promise.resolve(request.path.includes("data/pull") ? { records: [], hasMore: true } : []),
    };
    await expect(
      pullMarks(engine, session(name), { bookId: "b", format: "pdf", database: name }),
    ).rejects.toThrow("Bookmark cursor did not advance");
  });
});
