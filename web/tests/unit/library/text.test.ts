import { describe, expect, it } from "vitest";
import {
  batchAbilities,
  checkGroupName,
  cleanPastedText,
  cutName,
  cutToUnits,
  nameUnits,
  pinChanges,
  textUnits,
  titleFromText,
  type LibraryBook,
  type LibraryGroup,
  type ShelfItem,
} from "@/store/shelf";

describe("paste cleaner", () => {
  it("reduces Markdown to its words", () => {
    const markdown = [
      "# Title",
      "> quoted **bold** and _it_",
      "- item one",
      "2. item `two`",
      "- [x] done task",
      "---",
      "| a | b |",
      "|---|:---:|",
      "![alt text](pic.png) and [link](http://x) and <https://auto.example>",
      "[ref]: http://example.com",
      "```js",
      "code()",
      "```",
      "zero\u200bwidth\u00a0space\r\nend",
    ].join("\n");
    expect(cleanPastedText(markdown)).toBe(
      [
        "Title",
        "quoted bold and it",
        "item one",
        "item two",
        "done task",
        "",
        "a b",
        "",
        "alt text and link and https://auto.example",
        "",
        "",
        "code()",
        "",
        "zerowidth space",
        "end",
      ].join("\n"),
    );
  });

  it("turns pasted HTML into text", () => {
    expect(cleanPastedText('<p>Hi <img src=x onerror="alert(1)"> there</p>')).toBe("Hi  there");
  });
});

describe("units", () => {
  it.each<[string, number, number]>([
    ["abc", 3, 1.5],
    ["中文", 4, 2],
    ["a中", 3, 1.5],
  ])("%s counts %d text units and %d name units", (text, units, name) => {
    expect(textUnits(text)).toBe(units);
    expect(nameUnits(text)).toBe(name);
  });

  it("cuts text at the unit limit without splitting a Han character", () => {
    expect(cutToUnits("ab中", 3)).toEqual({ text: "ab", cut: true });
    expect(cutToUnits("ab中", 4)).toEqual({ text: "ab中", cut: false });
    expect(cutName("一二三四五六七八九十一二三四五六七八九十多")).toHaveLength(20);
    expect(cutName("x".repeat(45))).toHaveLength(40);
  });
});

describe("title from the first line", () => {
  it.each<[string, string]>([
    ["\n\n  Hello world: part/1?  \nsecond", "Hello world part1.txt"],
    ["一二三四五六七八九十一二三四五六七八九十二一", "一二三四五六七八九十一二三四五六七八九十.txt"],
    // 19.5 units taken, then a word that crosses the limit is still taken.
    [
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa b extraordinary more",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa b.txt",
    ],
    ["It's a well-known fact that trailing...", "It's a well-known fact that trailing.txt"],
    ["...", "Input text.txt"],
    ["", "Input text.txt"],
  ])("%j names %j", (text, name) => {
    expect(titleFromText(text, "Input text")).toBe(name);
  });
});

describe("category names", () => {
  it.each<[string, string[], ReturnType<typeof checkGroupName>]>([
    ["  Novels ", [], { ok: true, name: "Novels" }],
    ["   ", [], { ok: false, error: "empty" }],
    ["x".repeat(51), [], { ok: false, error: "long" }],
    ["Novels", ["Novels"], { ok: false, error: "exists" }],
  ])("%j", (input, others, expected) => {
    expect(checkGroupName(input, others)).toEqual(expected);
  });
});

const SAMPLE = "162aa322-3e3c-4644-b25a-5014f4a761f5";
const book = (fields: Partial<LibraryBook> = {}): LibraryBook => ({
  hash: "h",
  bookId: "b",
  title: "t",
  format: "EPUB",
  ...fields,
});
const group: LibraryGroup = { type: "group", groupId: "g", name: "g", title: "g", books: [] };

describe("batch bar", () => {
  const options = { shareLimitLifted: false, canShareAtAll: true };

  it("shares at most 20 items unless the limit is lifted", () => {
    const items = Array.from({ length: 21 }, (_, index) => book({ bookId: `b${index}` }));
    expect(batchAbilities(items, options).canShare).toBe(false);
    expect(batchAbilities(items.slice(0, 20), options).canShare).toBe(true);
    expect(batchAbilities(items, { ...options, shareLimitLifted: true }).canShare).toBe(true);
    expect(batchAbilities([book({ bookId: SAMPLE })], options).canShare).toBe(false);
  });

  it.each<[string, ShelfItem[], boolean]>([
    ["one own book", [book()], true],
    ["two books", [book(), book({ bookId: "c" })], false],
    ["a derived copy", [book({ sourceBookId: "x" })], false],
    ["a sample", [book({ bookId: SAMPLE })], false],
    ["a book and a group", [book(), group], false],
  ])("cover for %s: %s", (_, items, allowed) => {
    expect(batchAbilities(items, options).canCover).toBe(allowed);
  });

  it("offers unpin only when every pinnable item is pinned", () => {
    expect(batchAbilities([book({ pinned: true }), book({ bookId: SAMPLE })], options).unpin).toBe(true);
    expect(batchAbilities([book({ pinned: true }), { ...group }], options).unpin).toBe(false);
  });

  it("pins n items at t as t+n … t+1 in selection order, skipping samples", () => {
    const items = [book({ bookId: "1" }), book({ bookId: SAMPLE }), group, book({ bookId: "3" })];
    expect(pinChanges(items, true, 1000).map((change) => change.pinTime)).toEqual([1003, 1002, 1001]);
    expect(pinChanges(items, false, 1000).map((change) => change.pinTime)).toEqual([0, 0, 0]);
  });
});
