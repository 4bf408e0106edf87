// The shelf's memory with large covers in our binary: 40 books whose stored covers are 1,600 ×
// 2,400 JPEGs, the shelf shown until every cover in view is drawn, its web process's resident
// growth (both ends read once the memory has settled) against the same run's baseline: the same
// number of those stored covers as plain images of a tile's size, each decoded whole. Prints both
// growths, their ratio, the largest picture a tile holds and whether the stored files are unchanged.
import { existsSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { launcherBinary } from "../tests/support/serviceShell";
import { bundleTestPage } from "../tests/support/testBundle";
import { benchInOurBinaryWithService } from "./benchShell";

const BOOKS = 40;
const COVER = { width: 1600, height: 2400 };

describe.skipIf(!existsSync(launcherBinary))("shelf covers in our binary", () => {
  const { call, rssKb } = benchInOurBinaryWithService(
    () =>
      bundleTestPage("bench/coversPage.ts", "CoversBench", {
        "process.env.NODE_ENV": JSON.stringify("production"),
      }),
    "coversPage",
  );

  /** The resident memory once three readings half a second apart fall by less than 1 MB (at most 20 s). */
  async function settledKb(): Promise<number> {
    const end = Date.now() + 20_000;
    let last = rssKb();
    let steady = 0;
    while (steady < 3 && Date.now() < end) {
      await call("idle", 500);
      const now = rssKb();
      steady = last - now < 1024 ? steady + 1 : 0;
      last = Math.min(last, now);
    }
    return last;
  }

  it("keeps the shelf's covers at the size drawn", async () => {
    const stored = await call<number>("seed", BOOKS, COVER.width, COVER.height);
    const sizes = await call<number[]>("storedSizes");
    await call("away");
    const start = await settledKb();
    const shown = await call<number>("shelf");
    const shelf = (await settledKb()) - start;
    const largest = await call<number>("largestShown");
    expect(await call<number[]>("storedSizes")).toEqual(sizes);
    await call("away");
    const baseStart = await settledKb();
    await call("plain", shown);
    const plain = (await settledKb()) - baseStart;
    const mb = (kb: number) => (kb / 1024).toFixed(1);
    console.log(
      `[bench] our binary, ${BOOKS} books with ${COVER.width} × ${COVER.height} covers (${mb(stored / 1024)} MB stored), ` +
        `${shown} in view: shelf +${mb(shelf)} MB settled, the same covers as plain decoded images +${mb(plain)} MB ` +
        `(ratio ${(shelf / plain).toFixed(2)}); largest picture a tile holds ${largest} px ` +
        `(the whole cover ${COVER.width * COVER.height} px); stored files unchanged`,
    );
    // A tile is at most 128 × 192 CSS pixels; a screen of two device pixels to one at most doubles both.
    expect(largest).toBeLessThanOrEqual(4 * 128 * 192);
    expect(shelf).toBeLessThan(plain);
  });
});
