import { describe, expect, it } from "vitest";
import {
  centringScroll,
  HIT_ROW_HEIGHT,
  LABEL_ROW_HEIGHT,
  offsetsOf,
  rowsOf,
  visibleRows,
} from "@/reader/search/hitRows";

const hit = (n: number) => ({
  cfi: `epubcfi(/6/2!/4/2/1:${n})`,
  excerpt: { pre: "", match: "ab", post: "" },
});

describe("the hit list's rows", () => {
  it("lists a group's label before its hits, and plain hits as they are", () => {
    const rows = rowsOf([{ label: "One", subitems: [hit(1), hit(2)] }, hit(3)]);
    expect(rows.map((r) => (r.kind === "label" ? r.label : `${r.hit.cfi.slice(-3, -1)}@${r.index}`))).toEqual(
      ["One", ":1@0", ":2@1", ":3@0"],
    );
    expect(new Set(rows.map((r) => r.key)).size).toBe(4);
  });

  it("places rows by their measured heights, and the others by the mean of their kind's", () => {
    const rows = rowsOf([{ label: "One", subitems: [hit(1), hit(2)] }]);
    expect(Array.from(offsetsOf(rows, new Map()))).toEqual([
      0,
      LABEL_ROW_HEIGHT,
      LABEL_ROW_HEIGHT + HIT_ROW_HEIGHT,
      LABEL_ROW_HEIGHT + 2 * HIT_ROW_HEIGHT,
    ]);
    expect(Array.from(offsetsOf(rows, new Map([[rows[1]!.key, 30]])))).toEqual([
      0,
      LABEL_ROW_HEIGHT,
      LABEL_ROW_HEIGHT + 30,
      LABEL_ROW_HEIGHT + 60,
    ]);
    const longer = rowsOf([{ label: "One", subitems: [hit(1), hit(2), hit(3)] }]);
    const measured = new Map([
      [longer[0]!.key, 20],
      [longer[1]!.key, 30],
      [longer[2]!.key, 40],
    ]);
    expect(offsetsOf(longer, measured)[4]).toBe(20 + 30 + 40 + 35);
  });
});

// 100 rows of 10 px.
const even = Float64Array.from({ length: 101 }, (_, i) => i * 10);

describe("the rows a scroll position shows", () => {
  it.each([
    ["the top", 0, 50, 0, [0, 5]],
    ["a partly shown first row", 15, 20, 0, [1, 4]],
    ["the middle, with overscan", 500, 50, 2, [48, 57]],
    ["the end", 980, 50, 8, [90, 100]],
    ["a position past the end (the list got shorter) shows the last row", 2000, 50, 0, [99, 100]],
  ])("%s", (_, top, height, overscan, window) =>
    expect(visibleRows(even, top, height, overscan)).toEqual(window),
  );
  it("an empty list shows nothing", () => expect(visibleRows(new Float64Array(1), 0, 100)).toEqual([0, 0]));
});

describe("bringing a row to the middle", () => {
  it.each([
    ["a row in view stays", 3, 0, 50, null],
    ["a row below is centred", 50, 0, 50, 480],
    ["a row above is centred", 2, 300, 50, 0],
    ["the last row stops at the end", 99, 0, 50, 950],
    ["a row cut at the bottom", 4, 0, 45, 22.5],
    ["a row out by less than half a pixel stays", 4, 0, 49.6, null],
  ])("%s", (_, row, top, height, wanted) => expect(centringScroll(even, row, top, height)).toBe(wanted));
  it("the list's own end, past the rows (its padding), bounds the position", () =>
    expect(centringScroll(even, 99, 0, 50, 958)).toBe(958));
});
