// The shelf scrolled in our binary: 300 books, the shelf scrolled down in steps. Rows are drawn
// in layers of their own, so this proves what they must still keep: the sticky filter bar stays
// over the rows that pass under it, and a pointer over a tile reaches that tile. Two books have
// stored covers (the newest, at the top): a large one is drawn from a copy of the tile's size, its file left as it was.
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { poll } from "../support/processes";
import { launcherBinary, launchServiceShell, type LaunchedShell } from "../support/serviceShell";
import { bundleTestPage, callPage } from "../support/testBundle";

const BOOKS = 300;
// A cover of many pixels, and one under twice the pixels of the largest tile (128 × 192).
const COVERS: [number, number][] = [
  [1600, 2400],
  [120, 180],
];

interface Hits {
  scrollTop: number;
  barOnTop: boolean;
  tiles: { key: string; hit: string | null }[];
}

describe.skipIf(!existsSync(launcherBinary))("the shelf scrolled in our binary", () => {
  let service: AccountService;
  let shell: LaunchedShell | undefined;
  let storedCovers: number[] = [];
  const script = <T>(body: string) => shell!.session.execute<T>(body);
  const page = <T>(name: string, ...args: unknown[]) =>
    callPage<T>(shell!.session, "shelfScrollPage", name, args, { serialise: true });
  const go = (path: string) =>
    script(
      `history.pushState(null, "", ${JSON.stringify(path)}); window.dispatchEvent(new Event("quorvel:navigation"));`,
    );

  beforeAll(async () => {
    const bundle = await bundleTestPage("tests/support/shelfScrollPage.ts", "ShelfScrollPage");
    service = await AccountService.start();
    shell = await launchServiceShell(service);
    await shell.session.setTimeouts({ script: 60_000 });
    await shell.session.execute(bundle);
    await page("seed", BOOKS);
    storedCovers = await page<number[]>("covers", BOOKS - COVERS.length, COVERS);
    // The shelf reads the stored books when it is shown.
    await go("/library/notes");
    await poll(async () => !(await script<boolean>('return !!document.querySelector(".library-page")')), {
      what: "the library to close",
    });
    await go("/library");
    await poll(
      async () =>
        (await script<number>('return document.querySelectorAll(".book-tile").length')) > 0 &&
        (await script<number>('return document.querySelector(".library-page").scrollHeight')) > 10_000,
      { what: "the whole shelf", timeoutMs: 60_000 },
    );
  });
  afterAll(async () => {
    await shell?.stop();
    shell?.home.remove();
    await service?.stop();
  });

  it("draws a large cover from a copy of the tile's size and a small one as stored", async () => {
    const ratio = await script<number>("return devicePixelRatio");
    const shown = [];
    for (const i of COVERS.keys())
      shown.push(
        await poll(
          () =>
            page<{ width: number; height: number } | null>(
              "tilePicture",
              `scroll-${BOOKS - COVERS.length + i}`,
            ),
          {
            what: `cover ${i}`,
            timeoutMs: 30_000,
          },
        ),
      );
    expect(shown[0]!.width).toBeLessThanOrEqual(128 * Math.max(1, ratio));
    expect(shown[0]!.width / shown[0]!.height).toBeCloseTo(1600 / 2400, 2);
    expect(shown[1]).toEqual({ width: 120, height: 180 });
    expect(await page<number[]>("storedCovers", BOOKS - COVERS.length, COVERS.length)).toEqual(storedCovers);
  });

  it("keeps the filter bar over the rows under it and each tile under the pointer", async () => {
    let last = 0;
    for (const by of [600, 1_700, 4_100]) {
      const hits = await page<Hits>("scrollAndHit", by);
      expect(hits.scrollTop).toBeGreaterThan(last);
      last = hits.scrollTop;
      expect(hits.barOnTop).toBe(true);
      expect(hits.tiles.length).toBeGreaterThan(0);
      for (const tile of hits.tiles) expect(tile.hit).toBe(tile.key);
    }
  });
});
