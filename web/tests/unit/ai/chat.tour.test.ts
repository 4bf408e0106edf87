import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { AskTour, TOUR_BUBBLE_MS, TOUR_HINT_MS, type TourStage } from "@/ai/chat/tour";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function tour(shown = false) {
  const stages: TourStage[] = [];
  let marked = shown;
  const made = new AskTour({
    shown: () => marked,
    markShown: () => (marked = true),
    onStage: (stage) => stages.push(stage),
  });
  return { made, stages, marked: () => marked };
}

it("shows the hint at 2 s and the bubble at 3.15 s, once ever", () => {
  const first = tour();
  first.made.start();
  expect(first.marked()).toBe(true);
  vi.advanceTimersByTime(TOUR_HINT_MS - 1);
  expect(first.stages).toEqual([]);
  vi.advanceTimersByTime(1);
  expect(first.stages).toEqual(["hint"]);
  vi.advanceTimersByTime(TOUR_BUBBLE_MS - TOUR_HINT_MS);
  expect(first.stages).toEqual(["hint", "bubble"]);
  first.made.end();
  expect(first.stages).toEqual(["hint", "bubble", "none"]);

  const again = tour(true);
  again.made.start();
  vi.advanceTimersByTime(TOUR_BUBBLE_MS);
  expect(again.stages).toEqual([]);
});

it.each([
  ["before the hint", 1000, []],
  ["during the hint", 2500, ["hint", "none"]],
])("a press in the book %s ends the tour for good", (_name, at, stages) => {
  const run = tour();
  run.made.start();
  vi.advanceTimersByTime(at);
  run.made.end();
  vi.advanceTimersByTime(TOUR_BUBBLE_MS);
  expect(run.stages).toEqual(stages);
});
