import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { subtitleLines } from "@/ai/podcast/subtitles";
import { Transcript } from "@/ai/podcast/Transcript";
import type { PodcastSegment } from "@/ai/podcast/types";
import { OVERSCAN } from "@/frame/virtualRows";

// Lines are drawn 40 px high (the list lays them out by 38 until measured) in a 400 px list.
const DRAWN_HEIGHT = 40;
const VIEW = 400;
const MOST_DRAWN = VIEW / DRAWN_HEIGHT + 1 + 2 * OVERSCAN;

const segment = (index: number): PodcastSegment =>
  ({
    segmentIndex: index,
    startMs: index * 4_000,
    durationMs: 4_000,
    text: `Speaker ${index} says a line long enough to stand on its own in the transcript here.`,
  }) as PodcastSegment;
const segments = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => segment(from + i));

const list = () => document.querySelector<HTMLElement>('[data-testid="podcast-transcript"]')!;
const drawn = () => [...document.querySelectorAll<HTMLElement>(".podcast-line")];
const rowOf = (text: string) => drawn().find((line) => line.textContent === text);

beforeEach(() => {
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
  const isList = (element: Element) => element.classList.contains("podcast-transcript");
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
    return isList(this) ? VIEW : 0;
  });
  vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockImplementation(function (this: HTMLElement) {
    return isList(this) ? parseFloat((this.firstElementChild as HTMLElement).style.height) : 0;
  });
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    const height = this.classList.contains("podcast-line") ? DRAWN_HEIGHT : 0;
    return { height, width: 600, top: 0, left: 0, bottom: height, right: 600 } as DOMRect;
  });
  // A smooth scroll lands at once.
  HTMLElement.prototype.scrollTo = function (this: HTMLElement, options?: ScrollToOptions | number) {
    this.scrollTop = typeof options === "object" ? (options.top ?? 0) : 0;
    fireEvent.scroll(this);
  } as HTMLElement["scrollTo"];
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("the transcript's virtual list", () => {
  it.each([
    { name: "the first line", current: 0 },
    { name: "a line far down", current: 1_200 },
    { name: "the last line", current: 1_499 },
  ])("draws only the lines around $name, which is current and in view", ({ current }) => {
    const lines = subtitleLines(segments(0, 1_500));
    expect(lines).toHaveLength(1_500);
    render(<Transcript lines={lines} current={current} />);
    expect(drawn().length).toBeLessThanOrEqual(MOST_DRAWN);
    const line = rowOf(lines[current]!.text)!;
    expect(line.className).toContain("podcast-line-current");
    expect(document.querySelectorAll(".podcast-line-current")).toHaveLength(1);
    const top = parseFloat(line.style.top);
    const scrollTop = list().scrollTop;
    expect(top).toBeGreaterThanOrEqual(scrollTop);
    expect(top + DRAWN_HEIGHT).toBeLessThanOrEqual(scrollTop + VIEW);
  });

  it("follows a new current line and scrolls to it", () => {
    const lines = subtitleLines(segments(0, 300));
    const { rerender } = render(<Transcript lines={lines} current={0} />);
    rerender(<Transcript lines={lines} current={250} />);
    const line = rowOf(lines[250]!.text)!;
    expect(line.className).toContain("podcast-line-current");
    const top = parseFloat(line.style.top);
    expect(top).toBeGreaterThanOrEqual(list().scrollTop);
    expect(top + DRAWN_HEIGHT).toBeLessThanOrEqual(list().scrollTop + VIEW);
    expect(drawn().length).toBeLessThanOrEqual(MOST_DRAWN);
  });

  it.each([
    { name: "below", before: [100, 400], after: [100, 600], moved: 0 },
    { name: "above", before: [100, 400], after: [40, 400], moved: 60 },
  ])("holds the lines in view when lines come $name", ({ before, after, moved }) => {
    const first = subtitleLines(segments(before[0]!, before[1]!));
    const { rerender } = render(<Transcript lines={first} current={0} />);
    // The reader scrolls away from the current line.
    const element = list();
    act(() => {
      element.scrollTop = 150 * DRAWN_HEIGHT;
      fireEvent.scroll(element);
    });
    const shown = first[150]!.text;
    const offset = () => parseFloat(rowOf(shown)!.style.top) - list().scrollTop;
    const was = offset();
    rerender(<Transcript lines={subtitleLines(segments(after[0]!, after[1]!))} current={moved} />);
    expect(rowOf(shown)).toBeDefined();
    expect(Math.abs(offset() - was)).toBeLessThan(1);
    expect(drawn().length).toBeLessThanOrEqual(MOST_DRAWN);
  });
});
