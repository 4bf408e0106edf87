// Reopening a book in our binary: a fixed-layout book opened again and again from the library comes
// back at the spread it was left on, with its pages shown, every time.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, it } from "vitest";
import { buildEpub } from "../support/epub";
import { fxlSpec } from "../support/fxlEpub";
import { go, importBook, waitFor } from "../support/readerShell";
import { AppHome, ShellApp } from "../support/shell";
import type { Session } from "../support/webdriver";

const VIEW = `document.querySelector(".reader-content vellis-view")`;
const REOPENS = 8;

let home: AppHome;
let app: ShellApp;
let s: Session;

beforeAll(async () => {
  home = new AppHome();
  app = await ShellApp.launch(home);
  s = app.session;
  await s.setTimeouts({ script: 60_000 });
});

afterAll(async () => {
  await app?.stop();
  home?.remove();
});

/** The section the view reports and the sections whose pages it shows. */
const shown = (s: Session) =>
  s.evaluate<{ section: number | null; pages: number[] }>(`(() => {
    const view = ${VIEW};
    return {
      section: view?.lastLocation?.section?.current ?? null,
      pages: (view?.renderer?.getContents() ?? []).map((c) => c.index).sort(),
    };
  })()`);

describe("reopening a book in our binary", () => {
  it("opens a fixed-layout book at its saved spread on every reopen", async () => {
    const file = join(home.root, "fixed.epub");
    writeFileSync(file, await buildEpub({ ...fxlSpec({ pages: 8 }), title: "Fixed Reopen" }));
    const hash = await importBook(app, file, "Fixed Reopen");
    await go(s, `/reader?ids=${hash}`);
    await waitFor("the first page", async () => (await shown(s)).section === 0);
    // Two spreads on: the pair of sections 3 and 4.
    for (const section of [1, 3]) {
      await s.evaluate(`${VIEW}.next()`);
      await waitFor(`section ${section}`, async () => (await shown(s)).section === section);
    }
    // Each round turns a spread on or back, leaves and opens the book again: it must come back at
    // the turned spread with its pages shown (the pair 3 and 4, or 5 and 6).
    const showing = async (pair: number[]) => {
      const state = await shown(s);
      return pair.includes(state.section ?? -1) && state.pages.join() === pair.join() ? state : null;
    };
    for (let round = 0; round < REOPENS; round++) {
      await s.evaluate(`${VIEW}.${round % 2 ? "prev" : "next"}()`);
      const pair = round % 2 ? [3, 4] : [5, 6];
      await waitFor(`the spread of ${pair.join(" and ")}`, () => showing(pair));
      await go(s, "/library");
      // The library in place, the book's close still finishing behind it (its save, then forgetting it).
      await waitFor("the library", () =>
        s.evaluate(
          `!!document.querySelector(".library-layout") && !document.querySelector("vellis-view") && !document.querySelector(".route-loading-overlay")`,
        ),
      );
      await go(s, `/reader?ids=${hash}`);
      await waitFor(`reopen ${round + 1} at ${pair.join(" and ")}`, () => showing(pair), 15_000).catch(
        async (error: unknown) => {
          throw new Error(`${String(error)}: ${JSON.stringify(await shown(s))}`);
        },
      );
    }
  });
});
