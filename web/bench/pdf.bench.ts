// PDF benchmarks in our binary (WebKitGTK), each against a baseline of the same run (medians of
// five warm runs): a generated 300-page PDF from `open` to its first page rendered, against the
// bare renderer's getDocument, getPage(1) and render at the same scale; a pass through all pages
// and back, with the web process's resident memory growth, the most pages loaded at once and the
// object URLs left after `close`, then a second such pass, whose growth tells memory kept per page
// from the first pass's high-water mark; a pass through 40 pages at zoom 5, whose growth is held against
// six capped page canvases.
import { afterAll, beforeAll, expect, it } from "vitest";
import { MAX_CANVAS_PIXELS } from "../src/engine/pdf";
import { numberedPdf } from "../tests/support/pdfWriter";
import { AppHome, ShellApp } from "../tests/support/shell";
import { bundleTestPage } from "../tests/support/testBundle";
import { median, webProcessRssKb } from "./benchShell";

const RUNS = 5;
// Memory kept for each page passed would show again in full in a second pass (a third of a megabyte
// a page is a hundred megabytes); what a second pass may add is garbage not yet collected.
const SECOND_PASS_KB = 50 * 1024;
let home: AppHome;
let app: ShellApp;

beforeAll(async () => {
  const script = await bundleTestPage("bench/pdfPage.ts", "PdfBench");
  home = new AppHome();
  app = await ShellApp.launch(home);
  await app.session.setTimeouts({ script: 900_000 });
  await app.session.execute(script);
  await call("load", Buffer.from(numberedPdf(300)).toString("base64"));
});

afterAll(async () => {
  await app?.stop();
  home?.remove();
});

async function call<T>(name: string, ...args: unknown[]): Promise<T> {
  const answer = await app.session.executeAsync<{ value?: T; error?: string }>(
    `window.pdfBench[arguments[0]](...arguments[1]).then((value) => done({ value }), (error) => done({ error: String(error) }));`,
    name,
    args,
  );
  if (answer?.error !== undefined) throw new Error(answer.error);
  return answer!.value as T;
}

const rssKb = (): number => webProcessRssKb(app.driver.process.pid);

/**
 * The web process's resident memory once it stops falling: the frames of pages passed by are
 * garbage the script heap collects on its own time, seconds after the pass. Read every half
 * second until three readings in a row fall by less than 1 MB, for at most 20 seconds.
 */
async function settledRssKb(): Promise<number> {
  const end = Date.now() + 20_000;
  let last = rssKb();
  let steady = 0;
  while (steady < 3 && Date.now() < end) {
    await call("nextTick", 500);
    const now = rssKb();
    steady = last - now < 1024 ? steady + 1 : 0;
    last = Math.min(last, now);
  }
  return last;
}

it("opens a 300-page PDF to its first rendered page within 1.5 times the bare renderer", async () => {
  const { scale } = await call<{ ms: number; scale: number }>("openView");
  await call("bare", scale);
  const view: number[] = [];
  const bare: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    view.push((await call<{ ms: number }>("openView")).ms);
    bare.push((await call<{ ms: number }>("bare", scale)).ms);
  }
  const ratio = median(view) / median(bare);
  console.log(
    `open to first page: view ${median(view).toFixed(1)} ms, bare ${median(bare).toFixed(1)} ms (x${ratio.toFixed(2)})`,
  );
  expect(ratio).toBeLessThanOrEqual(1.5);
});

// The zoomed pass goes through the first 40 pages: each renders a capped 16 Mpx canvas.
it.each([
  ["fit", "", 0, 100 * 1024, false],
  ["fit with every page's paragraphs", "", 0, 100 * 1024, true],
  ["zoom 5", "5", 40, (6 * MAX_CANVAS_PIXELS * 4) / 1024, false],
])(
  "passes through the pages at %s with bounded memory and every URL released",
  async (name, zoom, pages, limitKb, paragraphs) => {
    await call("openView", zoom, paragraphs);
    // Both ends are read once the process has settled, so that neither holds garbage the other does not.
    const first = await settledRssKb();
    // In steps, each well inside one WebDriver request's time, then back to the first page.
    const total = pages || (await call<number>("pageCount"));
    let most = 0;
    const series: number[] = [];
    // The first 20 pages one by one: where the growth comes from before it flattens.
    const early: number[] = [];
    for (let index = 0; index < 20; index++) {
      most = Math.max(most, (await call<{ most: number }>("pass", index, index + 1)).most);
      early.push(Math.round((rssKb() - first) / 1024));
    }
    series.push(early[19]!);
    for (let from = 20; from < total; from += 20) {
      const step = await call<{ most: number }>("pass", from, Math.min(total, from + 20));
      most = Math.max(most, step.most);
      series.push(Math.round((rssKb() - first) / 1024));
    }
    most = Math.max(most, (await call<{ most: number }>("pass", 0, 1)).most);
    const after = rssKb();
    const settled = await settledRssKb();
    // A second pass tells memory kept per page passed (it would grow again by as much) from the
    // first pass's high-water mark of garbage and caches (it stays).
    let again = 0;
    // What of the pages passed by outlives them once the script heap has collected: only the
    // pages loaded at the end (the first and its neighbour) may.
    let kept: Record<string, { alive: number; of: number }> = {};
    if (!zoom) {
      for (let from = 0; from < total; from += 20) await call("pass", from, Math.min(total, from + 20));
      await call("pass", 0, 1);
      again = (await settledRssKb()) - settled;
      // Read last: the garbage made to start collections would count in the figures above.
      kept = await call<Record<string, { alive: number; of: number }>>("alive");
    }
    const urls = await call<{ createdBefore: number; created: number; revoked: number }>("close");
    console.log(
      `pass at ${name}: RSS ${first} kB after the first page, ${after} kB after the pass (+${after - first} kB), ` +
        `${settled} kB once settled (+${settled - first} kB, limit ${limitKb} kB); ` +
        `most pages loaded ${most}; object URLs created ${urls.created}, revoked ${urls.revoked}; ` +
        `growth every 20 pages ${series.join(", ")} MB (over the first 20 one by one ${early.join(", ")} MB)` +
        (zoom
          ? ""
          : `; a second pass through all pages then +${again} kB once settled (limit ${SECOND_PASS_KB} kB); ` +
            `alive after collections of the pages passed by: ` +
            Object.entries(kept)
              .map(([what, { alive, of }]) => `${what} ${alive}/${of}`)
              .join(", ")),
    );
    expect(kept.docs?.alive ?? 0).toBeLessThanOrEqual(6);
    expect(again).toBeLessThanOrEqual(SECOND_PASS_KB);
    expect(most).toBeLessThanOrEqual(6);
    expect(settled - first).toBeLessThanOrEqual(limitKb);
    expect(urls.revoked).toBe(urls.created);
  },
);
