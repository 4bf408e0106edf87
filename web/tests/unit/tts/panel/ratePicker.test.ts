import { describe, expect, it } from "vitest";
import { RATE_TICKS, rateMarks } from "@/tts/panel/ReadAloudBar";

describe("the rate picker's scale", () => {
  it("ticks every 0.1 up to 2 and every 0.2 from 2.2 to 3, labelled at multiples of 0.5", () => {
    expect(RATE_TICKS).toEqual([
      0.5, 0.6, 0.7, 0.8, 0.9, 1, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6, 1.7, 1.8, 1.9, 2, 2.2, 2.4, 2.6, 2.8, 3,
    ]);
    const labelled = Object.entries(rateMarks())
      .filter(([, label]) => label.trim())
      .map(([tick, label]) => [Number(tick), label])
      .sort(([a], [b]) => Number(a) - Number(b));
    expect(labelled).toEqual([
      [0.5, "0.5"],
      [1, "1"],
      [1.5, "1.5"],
      [2, "2"],
      [3, "3"],
    ]);
  });
});
