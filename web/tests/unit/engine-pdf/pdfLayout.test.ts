import { describe, expect, it } from "vitest";
import {
  WheelTurnGate,
  columnGeometry,
  pageScale,
  renderDelay,
  stepZoom,
  wantedPages,
} from "../../../src/engine/pdfView";

describe("wanted pages", () => {
  it.each<[string, Parameters<typeof wantedPages>, number[]]>([
    ["the current page and its neighbours", [5, null, 10], [4, 5, 6]],
    ["clamped at the start", [0, null, 10], [0, 1]],
    ["clamped at the end", [9, null, 10], [8, 9]],
    ["plus the reading page's", [2, 7, 10], [1, 2, 3, 6, 7, 8]],
    ["overlapping reading page", [2, 3, 10], [1, 2, 3, 4]],
    ["the whole spread when paged", [5, null, 10, 2, true], [4, 5, 6]],
    ["a spread's second page brings its first", [3, null, 10, 2, true], [2, 3, 4]],
    ["a one-page book", [0, 0, 1], [0]],
  ])("%s", (_, args, pages) => expect([...wantedPages(...args)].sort((a, b) => a - b)).toEqual(pages));
});

describe("render delays", () => {
  it.each([
    [3, 3, true, 180],
    [4, 3, true, 220],
    [1, 3, true, 300],
    [7, 3, true, 220 + 3 * 80],
    [7, 3, false, 0],
  ])("page %d with the current page %d (rendered %s) waits %d ms", (index, current, rendered, delay) =>
    expect(renderDelay(index, current, rendered)).toBe(delay),
  );
});

describe("zoom stepping", () => {
  it("climbs from 1 in tenths to 5 and stops there, and back down to 0.5", () => {
    const seen: number[] = [];
    let factor = 1;
    for (let i = 0; i < 45; i++) seen.push((factor = stepZoom(factor, -100)));
    expect(seen.slice(0, 3)).toEqual([1.1, 1.2, 1.3]);
    expect(seen[39]).toBe(5);
    expect(seen.at(-1)).toBe(5);
    for (let i = 0; i < 60; i++) factor = stepZoom(factor, 100);
    expect(factor).toBe(0.5);
    expect(stepZoom(1.3, 0)).toBe(1.3);
  });
});

describe("wheel page turns", () => {
  it("lets one turn through per 450 ms", () => {
    let now = 1000;
    const gate = new WheelTurnGate(() => now);
    const turns = [0, 100, 449, 450, 899, 900, 2000].map((t) => ((now = 1000 + t), gate.tryTurn()));
    expect(turns).toEqual([true, false, false, true, false, true, true]);
  });
});

describe("page scale", () => {
  const page = { width: 612, height: 792 };
  it.each<[string, { width: number; height: number }, number, "fit-page" | "fit-width", number, number]>([
    ["fit-page by height", { width: 1232, height: 824 }, 1, "fit-page", 1, 1],
    ["fit-page by width", { width: 644, height: 3000 }, 1, "fit-page", 1, 1],
    ["fit-width", { width: 1256, height: 100 }, 1, "fit-width", 1, 2],
    ["two pages per view", { width: 1272, height: 3000 }, 2, "fit-page", 1, 1],
    ["a zoom factor", { width: 1232, height: 824 }, 1, "fit-page", 2.5, 2.5],
  ])("%s", (_, element, perView, mode, factor, scale) =>
    expect(pageScale(columnGeometry(element, perView), page, mode, factor)).toBeCloseTo(scale, 6),
  );
});
