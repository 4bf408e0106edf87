import { describe, expect, it, vi } from "vitest";
import {
  MISSING_VIEWPORT,
  buildSpreads,
  fitScale,
  pageSizeOf,
  parseViewport,
  parseZoom,
} from "../../../src/engine/fixedLayout";

type Mark = "left" | "right" | "center" | undefined;
const u = undefined;
const sections = (marks: Mark[]) => Array.from(marks, (pageSpread) => ({ pageSpread }));

describe("spread folding", () => {
  it.each<[string, Mark[], boolean, boolean, object[]]>([
    [
      "ltr unmarked: first alone on the right, then pairs",
      [u, u, u, u],
      false,
      false,
      [{ right: 0 }, { left: 1, right: 2 }, { left: 3 }],
    ],
    ["rtl unmarked mirrors it", [u, u, u], true, false, [{ left: 0 }, { right: 1, left: 2 }]],
    [
      "spread none: every page centred",
      [u, "left", "right"],
      false,
      true,
      [{ center: 0 }, { center: 1 }, { center: 2 }],
    ],
    [
      "ltr marks pair left with right",
      ["right", "left", "right", "left"],
      false,
      false,
      [{ right: 0 }, { left: 1, right: 2 }, { left: 3 }],
    ],
    [
      "a left first page in ltr",
      ["left", "right", "left"],
      false,
      false,
      [{ left: 0, right: 1 }, { left: 2 }],
    ],
    [
      "a centre page stands alone",
      [u, "center", u],
      false,
      false,
      [{ right: 0 }, { center: 1 }, { left: 2 }],
    ],
    ["two rights in a row open a spread", ["right", "right"], false, false, [{ right: 0 }, { right: 1 }]],
    ["rtl marks", ["left", "right", "left"], true, false, [{ left: 0 }, { right: 1, left: 2 }]],
  ])("%s", (_, marks, rtl, spreadNone, spreads) => {
    expect(buildSpreads(sections(marks), { rtl, spreadNone })).toEqual(spreads);
  });
});

describe("viewport parsing", () => {
  it.each<[unknown, object | null]>([
    ["width=1200, height=1600", { width: 1200, height: 1600 }],
    ["width=600;height=800", { width: 600, height: 800 }],
    ["height=800 width=600.5", { width: 600.5, height: 800 }],
    ["width=device-width, initial-scale=1", null],
    ["width=0, height=10", null],
    [
      { width: 300, height: "400" },
      { width: 300, height: 400 },
    ],
    [{ width: 300 }, null],
    [undefined, null],
  ])("%j gives %j", (value, size) => expect(parseViewport(value)).toEqual(size));

  const doc = (html: string) => new DOMParser().parseFromString(html, "text/html");
  it("takes the page size from the viewport meta, then the book's default, then 1,000 × 2,000", () => {
    const warn = vi.fn();
    const logger = { debug() {}, info() {}, error() {}, warn };
    const meta = doc('<meta name="viewport" content="width=700, height=900">');
    expect(pageSizeOf(meta, "width=1, height=1", logger)).toEqual({ width: 700, height: 900 });
    expect(pageSizeOf(doc("<p>x</p>"), { width: 10, height: 20 }, logger)).toEqual({ width: 10, height: 20 });
    expect(pageSizeOf(doc("<p>x</p>"), undefined, logger)).toEqual({ width: 1000, height: 2000 });
    expect(warn).toHaveBeenCalledWith(MISSING_VIEWPORT);
    const svg = new DOMParser().parseFromString(
      '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 320 480"/>',
      "image/svg+xml",
    );
    expect(pageSizeOf(svg, undefined, logger)).toEqual({ width: 320, height: 480 });
  });
});

describe("fit scales", () => {
  const box = { width: 1016, height: 1160 };
  const page = { width: 500, height: 500 };
  it.each<[string, Parameters<typeof fitScale>[1], ReturnType<typeof parseZoom>, boolean, number]>([
    ["one page by height", page, "fit-page", false, 2],
    ["one page by width", { width: 1016, height: 100 }, "fit-page", false, 1],
    ["two pages with the gap", { left: page, right: page }, "fit-page", false, 1],
    ["a missing side borrows the other", { left: page, right: null }, "fit-page", false, 1],
    ["two pages in portrait, no gap", { left: page, right: page }, "fit-page", true, 1.016],
    ["fit-width ignores the height", { width: 254, height: 5000 }, "fit-width", false, 4],
    ["a numeric zoom multiplies the fit", page, 1.5, false, 3],
  ])("%s", (_, pages, zoom, portrait, scale) =>
    expect(fitScale(box, pages, zoom, portrait)).toBeCloseTo(scale, 6),
  );

  it.each<[string | null, ReturnType<typeof parseZoom>]>([
    [null, "fit-page"],
    ["fit-width", "fit-width"],
    ["1.5", 1.5],
    ["-1", "fit-page"],
    ["x", "fit-page"],
  ])("zoom %s reads as %s", (value, zoom) => expect(parseZoom(value)).toBe(zoom));
});
