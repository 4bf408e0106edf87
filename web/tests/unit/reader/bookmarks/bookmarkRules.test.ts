import { describe, expect, it } from "vitest";
import {
  bookmarkGroups,
  bookmarkRecord,
  chapterCFIPathOf,
  matchesPage,
  toggleBookmark,
  type ShownPage,
} from "@/reader/bookmarks/rules";
import type { Mark } from "@/reader/notes/marks";

const page: ShownPage = {
  bookType: "epub",
  cfi: "epubcfi(/6/8!/4/10,/1:0,/3:20)",
  visibleText: "It was a bright cold day in April.\nThe clocks were striking thirteen.",
  chapterLabel: "Chapter 3",
};
const bm = (fields: Partial<Mark>): Mark => ({ id: "b", type: "bookmark", bookType: "epub", ...fields });
const map = [
  { chapterIndex: 0, charOffset: 0, length: 100 },
  { chapterIndex: 1, charOffset: 100, length: 100 },
  { chapterIndex: 2, charOffset: 200, length: 100 },
];
const txtPage: ShownPage = {
  ...page,
  bookType: "txt",
  chapterMap: map,
  chapterLabel: "Two",
  cfi: "epubcfi(/6/4!/4,/2/1:0,/8/1:3)",
};

describe("bookmark matching", () => {
  it.each([
    ["its start on the page", bm({ cfi: "epubcfi(/6/8!/4/10/1:5)" }), page, true],
    ["the page's start", bm({ cfi: "epubcfi(/6/8!/4/10/1:0)" }), page, true],
    ["before the page", bm({ cfi: "epubcfi(/6/8!/4/8/1:0)" }), page, false],
    ["the page starts inside its element", bm({ cfi: "epubcfi(/6/8!/4/10)" }), page, true],
    ["a chapter path only", bm({ chapterCFIPath: "/6/8!/4/10" }), page, true],
    ["another chapter's path", bm({ chapterCFIPath: "/6/10!" }), page, false],
    ["junk chapter path", bm({ chapterCFIPath: "]]]!!" }), page, false],
    ["a malformed CFI", bm({ cfi: "epubcfi(/6/x" }), page, false],
    ["a megabyte CFI", bm({ cfi: `epubcfi(/6/8!${"/4".repeat(500_000)})` }), page, false],
    ["deleted", bm({ cfi: "epubcfi(/6/8!/4/10/1:5)", deletedAt: 1 }), page, false],
    ["another book type", bm({ cfi: "epubcfi(/6/8!/4/10/1:5)", bookType: "pdf" }), page, false],
    ["text on the page", bm({ text: "The clocks were striking thirteen." }), page, true],
    ["short text, first 60 characters", bm({ text: "It was" }), page, true],
    ["text elsewhere", bm({ text: "Somewhere else entirely." }), page, false],
    ["no text at all", bm({}), page, false],
    ["PDF page shown", bm({ bookType: "pdf", page: 4 }), { ...page, bookType: "pdf", pageIndex: 4 }, true],
    ["PDF other page", bm({ bookType: "pdf", page: 3 }), { ...page, bookType: "pdf", pageIndex: 4 }, false],
    [
      "PDF non-numeric page",
      bm({ bookType: "pdf", page: "4" as never }),
      { ...page, bookType: "pdf", pageIndex: 4 },
      false,
    ],
    [
      "text book: its chapter and text",
      bm({ bookType: "txt", charIndex: 120, text: "The clocks were striking thirteen." }),
      txtPage,
      true,
    ],
    [
      "text book: chapter by label",
      bm({ bookType: "txt", charIndex: 250, chapter: "Two", text: "" }),
      txtPage,
      true,
    ],
    [
      "text book: text not on the page",
      bm({ bookType: "txt", charIndex: 120, text: "Not on this page at all." }),
      txtPage,
      false,
    ],
    [
      "text book: another chapter",
      bm({ bookType: "txt", charIndex: 220, text: "The clocks were striking thirteen." }),
      txtPage,
      false,
    ],
    [
      "text book: non-numeric index",
      bm({ bookType: "txt", charIndex: "x" as never, text: "nothing shown here" }),
      txtPage,
      false,
    ],
  ])("%s", (_name, bookmark, shown, expected) => {
    expect(matchesPage(bookmark, shown)).toBe(expected);
  });

  it.each([
    ["epubcfi(/6/8[ch3]!/4/10/1:5)", "/6/8!"],
    ["epubcfi(/2/4)", "/2/4"],
  ])("chapter path of %s", (cfi, path) => {
    expect(chapterCFIPathOf(cfi)).toBe(path);
  });
});

describe("bookmark toggle", () => {
  const build = () => bm({ id: "new", cfi: "epubcfi(/6/8!/4/10/1:0)", text: "fresh", updatedAt: 9 });

  it("removes every bookmark on the page and reports each", () => {
    const marks = [
      bm({ id: "a", cfi: "epubcfi(/6/8!/4/10/1:0)" }),
      bm({ id: "b", cfi: "epubcfi(/6/8!/4/10/1:9)" }),
      bm({ id: "c", cfi: "epubcfi(/6/2!/4)" }),
    ];
    const result = toggleBookmark(marks, page, build, 50);
    expect(result.deleted.map((m) => [m.id, m.deletedAt])).toEqual([
      ["a", 50],
      ["b", 50],
    ]);
    expect(result.marks.filter((m) => !m.deletedAt).map((m) => m.id)).toEqual(["c"]);
  });

  it("adds a new one, and revives an earlier one with its own id", () => {
    expect(toggleBookmark([], page, build, 50).created.map((m) => m.id)).toEqual(["new"]);
    const earlier = bm({
      id: "old",
      cfi: "epubcfi(/6/8!/4/10/1:0)",
      deletedAt: 7,
      text: "stale",
      createdAt: 1,
    });
    const result = toggleBookmark([earlier], page, build, 50);
    expect(result.marks).toHaveLength(1);
    expect(result.created).toEqual([{ ...earlier, deletedAt: null, updatedAt: 50, text: "fresh" }]);
    expect(JSON.parse(bookmarkRecord(result.created[0]!, "book", "CREATE").data).id).toBe("old");
  });

  it("writes the sync record's locator", () => {
    const record = bookmarkRecord(
      bm({ id: "x", cfi: "c", chapterCFIPath: "/6/8!", text: "t", updatedAt: 5, chapter: "Three" }),
      "book",
      "DELETE",
    );
    expect({ ...record, data: JSON.parse(record.data) }).toEqual({
      bookId: "book",
      bookType: "epub",
      dataType: "BOOKMARK",
      operation: "DELETE",
      clientOperationTime: 5,
      data: {
        id: "x",
        chapter: "Three",
        locator: {
          type: "epub",
          value: { cfi: "c", chapterCFIPath: "/6/8!", page: null, charIndex: null, length: null },
          fallback: { content: "t", contentAfter: "", contentBefore: "" },
        },
      },
    });
  });
});

describe("bookmark tab order", () => {
  const contents = (cfi: string) => {
    const step = /\/6\/(\d+)/.exec(cfi);
    return step ? { id: Number(step[1]), href: `s${step[1]}.html`, label: `Section ${step[1]}` } : null;
  };

  it("groups by chapter in contents order, and orders inside by position", () => {
    const marks = [
      bm({ id: "late", cfi: "epubcfi(/6/8!/4/10/1:0)" }),
      bm({ id: "early", cfi: "epubcfi(/6/4!/4/2/1:0)" }),
      bm({ id: "late-first", cfi: "epubcfi(/6/8!/4/2/1:0)" }),
      bm({ id: "gone", cfi: "epubcfi(/6/4!/4)", deletedAt: 1 }),
    ];
    expect(bookmarkGroups(marks, "epub", contents).map((g) => [g.label, g.items.map((m) => m.id)])).toEqual([
      ["Section 4", ["early"]],
      ["Section 8", ["late-first", "late"]],
    ]);
  });

  it("orders mixed anchors of one chapter by position key", () => {
    const marks = [
      bm({ id: "by-index", bookType: "txt", chapter: "One", charIndex: 150 }),
      bm({ id: "by-cfi", bookType: "txt", chapter: "One", cfi: "epubcfi(/6/4!/4/2/1:0)" }),
      bm({ id: "by-index-early", bookType: "txt", chapter: "One", charIndex: 101 }),
    ];
    // Chapter 1 (offset 100): step /6/4, positions 50 and 1; the CFI's steps fold above them.
    expect(bookmarkGroups(marks, "txt", () => null, map)[0]!.items.map((m) => m.id)).toEqual([
      "by-index-early",
      "by-index",
      "by-cfi",
    ]);
  });

  it("orders PDF bookmarks by page", () => {
    const marks = [bm({ id: "p9", bookType: "pdf", page: 9 }), bm({ id: "p2", bookType: "pdf", page: 2 })];
    expect(bookmarkGroups(marks, "pdf", () => null)[0]!.items.map((m) => m.id)).toEqual(["p2", "p9"]);
  });
});
