// The shelf in our binary: 1,000 books with small covers written straight into the profile
// database, the library scrolled at a constant speed against the same scroll over an empty
// container of equal height in the same page and run. Prints the p95, p50 and mean frame times
// and their ratios, the most grid rows in the document, the peak of cover blobs no image shows (at
// most 128), and the object URLs alive after leaving the page against the count before it was
// shown.
import { existsSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { launcherBinary } from "../tests/support/serviceShell";
import { bundleTestPage } from "../tests/support/testBundle";
import { percentile } from "./benchPageTools";
import { benchInOurBinaryWithService } from "./benchShell";

const BOOKS = 1_000;
const PX_PER_FRAME = 40;
const FRAMES = 300;
// Frames per page call: a call stays well inside the driver's request time even where frames are
// slow (a loaded or small machine); the frames between two calls are not counted.
const STRETCH = 50;

interface Stretch {
  deltas: number[];
  rows: number;
  peakUnused: number;
  reached: number;
  scrollHeight?: number;
}

interface Pass {
  mean: number;
  p50: number;
  p95: number;
  rows: number;
  peakUnused: number;
  reached: number;
  scrollHeight: number;
}

describe.skipIf(!existsSync(launcherBinary))("shelf scroll in our binary", () => {
  const { call } = benchInOurBinaryWithService(
    () =>
      bundleTestPage("bench/libraryPage.ts", "LibraryBench", {
        "process.env.NODE_ENV": JSON.stringify("production"),
      }),
    "libraryBench",
  );

  async function pass(name: "scrollLibrary" | "scrollEmpty"): Promise<Pass> {
    const deltas: number[] = [];
    let rows = 0;
    let peakUnused = 0;
    let reached = 0;
    let scrollHeight = 0;
    for (let done = 0; done < FRAMES; done += STRETCH) {
      const last = done + STRETCH >= FRAMES;
      const stretch = await call<Stretch>(name, PX_PER_FRAME, STRETCH, done === 0, last);
      deltas.push(...stretch.deltas);
      rows = Math.max(rows, stretch.rows);
      peakUnused = Math.max(peakUnused, stretch.peakUnused);
      reached = stretch.reached;
      scrollHeight = stretch.scrollHeight ?? scrollHeight;
    }
    return {
      mean: deltas.reduce((sum, delta) => sum + delta, 0) / deltas.length,
      p50: percentile(deltas, 0.5),
      p95: percentile(deltas, 0.95),
      rows,
      peakUnused,
      reached,
      scrollHeight,
    };
  }

  it("scrolls 1,000 books", async () => {
    for (let from = 0; from < BOOKS; from += 250) await call("seed", from, 250);
    const before = await call<number>("enter", BOOKS);
    const library = await pass("scrollLibrary");
    const baseline = await pass("scrollEmpty");
    const scrollHeight = baseline.scrollHeight;
    const after = await call<number>("leave");
    console.log(
      `[bench] our binary, ${BOOKS} books (${scrollHeight} px): p95 frame ${library.p95.toFixed(1)} ms vs empty container ${baseline.p95.toFixed(1)} ms (ratio ${(library.p95 / baseline.p95).toFixed(2)}), p50 ${library.p50.toFixed(1)} vs ${baseline.p50.toFixed(1)} ms (ratio ${(library.p50 / baseline.p50).toFixed(2)}), mean ${library.mean.toFixed(1)} vs ${baseline.mean.toFixed(1)} ms (ratio ${(library.mean / baseline.mean).toFixed(2)}); most rows rendered ${library.rows}; peak unused cover blobs ${library.peakUnused}; live object URLs ${before} before, ${after} after leaving`,
    );
    expect(library.peakUnused).toBeLessThanOrEqual(128);
    expect(after).toBe(before);
  });
});
