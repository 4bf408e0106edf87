import { describe, expect, it } from "vitest";
import {
  chooseSort,
  composeShelf,
  gridMetrics,
  importTiles,
  loadHanReadings,
  progressPercent,
  recentlyRead,
  sortNeedsHanReadings,
  sortShelf,
  visibleRows,
  anchorIndex,
  type ImportEntry,
  type LibraryBook,
  type LibraryGroup,
  type ShelfItem,
} from "@/store/shelf";

const SAMPLE_ID = "162aa322-3e3c-4644-b25a-5014f4a761f5";
let seq = 0;
const book = (fields: Partial<LibraryBook> = {}): LibraryBook => {
  seq += 1;
  return { hash: `h${seq}`, bookId: `b${seq}`, title: `T${seq}`, format: "EPUB", ...fields };
};
const group = (groupId: string, fields: Partial<LibraryGroup> = {}): LibraryGroup => ({
  type: "group",
  groupId,
  name: groupId,
  title: groupId,
  books: [],
  ...fields,
});
const titles = (items: readonly ShelfItem[]) => items.map((item) => item.title);

describe("grid", () => {
  it.each([
    [156, 1, 156, 271],
    [157, 2, 64.5, 133.75],
    [400, 3, 344 / 3, 209],
    [1200, 7, 1032 / 7, (1032 / 7 - 32) * 1.5 + 85],
  ])("width %d gives %d columns of %d px, %d px high", (width, columns, itemWidth, itemHeight) => {
    const metrics = gridMetrics(width);
    expect(metrics.columns).toBe(columns);
    expect(metrics.itemWidth).toBeCloseTo(itemWidth, 6);
    expect(metrics.itemHeight).toBeCloseTo(itemHeight, 6);
    expect(metrics.rowStride).toBeCloseTo(itemHeight + 42, 6);
  });

  it("renders only the rows within 900 px of the view", () => {
    const metrics = gridMetrics(1200);
    const window = visibleRows(1000, metrics, 3000, 800);
    expect(window.rowCount).toBe(143);
    expect(window.first).toBe(Math.floor(2100 / metrics.rowStride));
    expect(window.last).toBe(Math.ceil(4700 / metrics.rowStride));
    expect(window.totalHeight).toBeCloseTo(143 * metrics.rowStride - 42 + 80, 6);
    expect(visibleRows(0, metrics, 0, 800)).toMatchObject({ rowCount: 0, first: 0, last: 0, totalHeight: 0 });
    expect(visibleRows(10, metrics, 0, 800)).toMatchObject({ first: 0, last: 2 });
  });

  it("keeps the first item in view by key or by its nearest old neighbour", () => {
    expect(anchorIndex("c", ["a", "b", "c", "d"], ["d", "c"])).toBe(1);
    expect(anchorIndex("c", ["a", "b", "c", "d"], ["a", "x"])).toBe(0);
    expect(anchorIndex("c", ["a", "b", "c", "d"], ["x", "d"])).toBe(1);
    expect(anchorIndex("z", ["a"], ["a"])).toBe(0);
  });
});

describe("progress percent", () => {
  it.each<[Partial<LibraryBook>, number | null]>([
    [{ fraction: 0.456 }, 45],
    [{ fraction: 0.001 }, 1],
    [{ fraction: 0 }, 1],
    [{ fraction: 1 }, 100],
    [{ lastReadAt: 5 }, 1],
    [{ progress: [3, 0] }, null],
    [{ progress: [0, 1] }, 100],
    [{ progress: [1, 3] }, 33],
    [{ progress: [0, 5] }, null],
    [{}, null],
  ])("%j shows %s", (fields, percent) => {
    expect(progressPercent(book(fields))).toBe(percent);
  });
});

describe("shelf composition", () => {
  const all = { searchValue: "", selectedType: "All Files" as const };

  it("leaves out samples, invisible, unconverted and (for an account) unsynced books", () => {
    const books = [
      book({ title: "kept" }),
      book({ title: "sample", bookId: SAMPLE_ID }),
      book({ title: "deleted", deletedAt: 1 }),
      book({ title: "hidden", status: 5 }),
      book({ title: "unconverted", needTransform: true, status: 1 }),
      book({ title: "converting", needTransform: true, status: 2 }),
      book({ title: "failed", needTransform: true, status: 4 }),
      book({ title: "local", bookId: undefined }),
    ];
    expect(titles(composeShelf(books, [], { selectedGroupId: "", signedIn: true }, all))).toEqual([
      "kept",
      "converting",
      "failed",
    ]);
    expect(titles(composeShelf(books, [], { selectedGroupId: "", signedIn: false }, all))).toContain("local");
  });

  it("keeps one item per key: derived copies by hash, own books by service id", () => {
    const books = [
      book({ bookId: "x", title: "own" }),
      book({ bookId: "x", title: "own again" }),
      book({ bookId: "x", sourceBookId: "x", hash: "copy", title: "copy" }),
    ];
    expect(titles(composeShelf(books, [], { selectedGroupId: "", signedIn: false }, all))).toEqual([
      "own",
      "copy",
    ]);
  });

  it("shows categories first, then loose books; a category scope shows its books", () => {
    const books = [
      book({ title: "in g", groupId: "g" }),
      book({ title: "loose" }),
      book({ title: "pdf", format: "PDF", groupId: "g" }),
    ];
    const groups = [group("g"), group("g"), group("empty")];
    const shelf = composeShelf(books, groups, { selectedGroupId: "", signedIn: false }, all);
    expect(titles(shelf)).toEqual(["g", "empty", "loose"]);
    expect(titles((shelf[0] as LibraryGroup).books)).toEqual(["in g", "pdf"]);
    expect(titles(composeShelf(books, groups, { selectedGroupId: "g", signedIn: false }, all))).toEqual([
      "in g",
      "pdf",
    ]);
  });

  it.each<[string, string[]]>([
    ["PDF", ["g", "pdf loose"]],
    ["EPUB", ["epub loose", "mobi"]],
    ["TXT", ["txt"]],
    ["Web Page", ["web"]],
    ["Groups", ["g", "empty"]],
  ])("type %s", (type, expected) => {
    const books = [
      book({ title: "pdf in g", format: "PDF", groupId: "g" }),
      book({ title: "pdf loose", format: "PDF" }),
      book({ title: "epub loose" }),
      book({ title: "mobi", format: "AZW3" }),
      book({ title: "txt", format: "TXT" }),
      book({ title: "web", format: "EPUB", sourceFileType: "html" }),
    ];
    const shelf = composeShelf(
      books,
      [group("g"), group("empty")],
      { selectedGroupId: "", signedIn: false },
      {
        searchValue: "",
        selectedType: type as "PDF",
      },
    );
    expect(titles(shelf)).toEqual(expected);
  });

  it("a search matches title or author within the scope", () => {
    const books = [
      book({ title: "Moby", groupId: "g" }),
      book({ title: "X", author: "mobius" }),
      book({ title: "Y" }),
    ];
    const search = { searchValue: "  MOB ", selectedType: "All Files" as const };
    expect(
      titles(composeShelf(books, [group("g")], { selectedGroupId: "", signedIn: false }, search)),
    ).toEqual(["Moby", "X"]);
    expect(
      titles(composeShelf(books, [group("g")], { selectedGroupId: "g", signedIn: false }, search)),
    ).toEqual(["Moby"]);
  });
});

describe("sorting", () => {
  it("puts pinned items first, larger pin time first, times as text parsed", () => {
    const items = [
      book({ title: "a", updatedAt: 9 }),
      book({ title: "p1", pinned: true, pinTime: "100" }),
      book({ title: "p2", pinned: true, pinTime: 200 }),
      book({ title: "p0", pinned: true }),
    ];
    expect(titles(sortShelf(items, "Date Updated", "new"))).toEqual(["p2", "p1", "p0", "a"]);
  });

  it("orders by date, a category by its newest book (its oldest for old)", () => {
    const items: ShelfItem[] = [
      book({ title: "b5", updatedAt: 5 }),
      group("g", { books: [book({ updatedAt: 2 }), book({ updatedAt: 8 })] }),
      group("empty", { updatedAt: 6 }),
      book({ title: "b1", updatedAt: 1 }),
    ];
    expect(titles(sortShelf(items, "Date Updated", "new"))).toEqual(["g", "empty", "b5", "b1"]);
    expect(titles(sortShelf(items, "Date Updated", "old"))).toEqual(["b1", "g", "b5", "empty"]);
  });

  it("puts empty categories last without a date sort", () => {
    const items: ShelfItem[] = [group("Zed"), book({ title: "b" }), group("Ace", { books: [book()] })];
    expect(titles(sortShelf(items, "Alphabetical", "old"))).toEqual(["Ace", "b", "Zed"]);
    expect(titles(sortShelf(items, "Progress", "new")).at(-1)).toBe("Zed");
  });

  it("alphabetical: numbers first, Latin and Han by pinyin, numeric and case-insensitive", async () => {
    const items = ["book 10", "Book 9", "中文", "apple", "阿里", "2 cities", "Жизнь", "zoo"].map((title) =>
      book({ title }),
    );
    // Only an alphabetical sort with a Han title needs the readings, which load on demand.
    expect(sortNeedsHanReadings(items, "Alphabetical")).toBe(true);
    expect(sortNeedsHanReadings(items, "Date Added")).toBe(false);
    expect(sortNeedsHanReadings([book({ title: "apple" })], "Alphabetical")).toBe(false);
    await loadHanReadings();
    expect(titles(sortShelf(items, "Alphabetical", "old"))).toEqual([
      "2 cities",
      "阿里",
      "apple",
      "Book 9",
      "book 10",
      "中文",
      "zoo",
      "Жизнь",
    ]);
    expect(titles(sortShelf(items, "Alphabetical", "new"))[0]).toBe("Жизнь");
  });

  it("progress: shown progress, then newest created", () => {
    const items = [
      book({ title: "half old", fraction: 0.5, createdAt: 1 }),
      book({ title: "half new", fraction: 0.5, createdAt: 2 }),
      book({ title: "most", fraction: 0.9 }),
    ];
    expect(titles(sortShelf(items, "Progress", "new"))).toEqual(["most", "half new", "half old"]);
  });

  it("choosing the current sort again flips the order", () => {
    const once = chooseSort({ selectedSort: "Date Updated", sortOrder: "new" }, "Date Updated");
    expect(once).toEqual({ selectedSort: "Date Updated", sortOrder: "old" });
    expect(chooseSort(once, "Alphabetical")).toEqual({ selectedSort: "Alphabetical", sortOrder: "new" });
  });
});

describe("importing tiles", () => {
  const entry = (fields: Partial<ImportEntry>): ImportEntry => ({
    uid: `u${++seq}`,
    name: "f",
    createdAt: seq,
    importProgress: 0,
    importStatus: "in_progress",
    ...fields,
  });

  it("shows unready imports of the scope newest first and hides their shelf books", () => {
    const pending = book({ hash: "p", bookId: "pb", needTransform: true, status: 2 });
    const ready = book({ hash: "r" });
    const converting = book({ hash: "c", needTransform: true, status: 2 });
    const entries = [
      entry({ hash: "p", title: "old" }),
      entry({ hash: "q", title: "new" }),
      entry({ hash: "r", title: "ready by library" }),
      entry({ hash: "x", title: "ready by status", status: 1 }),
      entry({ hash: "c", title: "converting with entry", status: 2 }),
      entry({ hash: "o", title: "other scope", groupId: "g" }),
    ];
    const result = importTiles(entries, [pending, ready, converting], [pending, ready, converting], "");
    expect(result.tiles.map((tile) => tile.title)).toEqual(["new", "old"]);
    expect(result.items).toEqual([ready, converting]);
    expect(importTiles(entries, [], [], "g").tiles.map((tile) => tile.title)).toEqual(["other scope"]);
  });

  it("matches by service id and by a source file hash", () => {
    const bySource = book({ hash: "epub", sourceFileMd5: "md5", needTransform: true, status: 3 });
    const result = importTiles([entry({ hash: "md5" })], [bySource], [bySource], "");
    expect(result.tiles).toHaveLength(1);
    expect(result.items).toEqual([]);
  });
});

describe("recently read", () => {
  const books = [
    book({ title: "guest half", fraction: 0.5, updatedAt: 2, lastReadAt: 1 }),
    book({ title: "guest done", fraction: 1, updatedAt: 9, lastReadAt: 9 }),
    book({ title: "legacy", progress: [2, 4], updatedAt: 3 }),
    book({ title: "copy", fraction: 0.5, sourceBookId: "b", lastReadAt: 20 }),
    book({ title: "deleted", fraction: 0.5, deletedAt: 1, lastReadAt: 30 }),
    book({ title: "account", lastReadAt: 5 }),
  ];

  it("for a guest: books in progress by updatedAt", () => {
    expect(titles(recentlyRead(books, false))).toEqual(["legacy", "guest half"]);
  });

  it("for an account: books with lastReadAt, newest first, at most 8 and one per id", () => {
    expect(titles(recentlyRead(books, true))).toEqual(["guest done", "account", "guest half"]);
    const many = Array.from({ length: 12 }, (_, index) =>
      book({ lastReadAt: index + 1, bookId: index === 11 ? "b-dup" : `m${index}` }),
    );
    many.push(book({ bookId: "b-dup", lastReadAt: 50, title: "dup" }));
    const strip = recentlyRead(many, true);
    expect(strip).toHaveLength(8);
    expect(strip.filter((entry) => entry.bookId === "b-dup")).toHaveLength(1);
  });
});
