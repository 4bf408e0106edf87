// The PDF thumbnails tab in our binary: a 500-page PDF given at launch, its thumbnails scrolled by
// script to the end and back at a fixed step per frame, against the same scroll over an empty grid
// of the same height laid over the pane in the same page and run: p50 and p95 frame times, the most
// cells and canvases in the document against the visible rows (at most 8 rows more), and the web
// process's resident memory before and after the pass.
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { numberedPdf } from "../tests/support/pdfWriter";
import { poll } from "../tests/support/processes";
import { AppHome, appBinary, ShellApp } from "../tests/support/shell";
import { webProcessRssKb } from "./benchShell";

const PAGES = 500;
const STEP_PX = 250;

// Scrolls `target` (the pane, or the empty grid laid over it) down to the end and back, a step
// per frame, and answers the frame times and the most cells and canvases seen at once.
const SCROLL = `
  const [empty, step] = arguments;
  const pane = document.querySelector('[data-testid="pdf-thumbnails"]');
  let target = pane;
  if (empty) {
    target = document.createElement("div");
    target.style.cssText = "position: absolute; inset: 0; overflow-y: auto; z-index: 5; background: #fff";
    const filler = document.createElement("div");
    filler.style.height = pane.scrollHeight + "px";
    target.append(filler);
    pane.parentElement.style.position = "relative";
    pane.parentElement.append(target);
  }
  target.scrollTop = 0;
  const end = target.scrollHeight - target.clientHeight;
  const frames = [];
  let cells = 0, canvases = 0, direction = 1, last = 0;
  const tick = (now) => {
    if (last) frames.push(now - last);
    last = now;
    cells = Math.max(cells, pane.querySelectorAll(".reader-thumb").length);
    canvases = Math.max(canvases, pane.querySelectorAll("canvas").length);
    const next = target.scrollTop + direction * step;
    if (direction === 1 && next >= end) direction = -1;
    if (direction === -1 && target.scrollTop <= 0) {
      if (empty) target.remove();
      return done({ frames, cells, canvases, rows: Math.ceil(pane.clientHeight / 152) + 1, height: end });
    }
    target.scrollTop = Math.max(0, Math.min(end, next));
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);`;

interface Pass {
  frames: number[];
  cells: number;
  canvases: number;
  rows: number;
  height: number;
}

const percentile = (values: number[], p: number) =>
  [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))] ?? NaN;

describe.skipIf(!existsSync(appBinary))("PDF thumbnails in our binary", () => {
  const home = new AppHome();
  let app: ShellApp | undefined;
  afterAll(async () => {
    await app?.stop().catch(() => undefined);
    home.remove();
  });

  it("scrolls 500 pages of thumbnails against an empty grid", async () => {
    const file = join(home.root, "thumbs.pdf");
    writeFileSync(file, numberedPdf(PAGES));
    app = await ShellApp.launch(home, [file]);
    const s = app.session;
    await s.setTimeouts({ script: 300_000 });
    await poll(
      () =>
        s.evaluate<boolean>(
          `(document.querySelector(".reader-content vellis-view")?.renderer?.index ?? -1) >= 0`,
        ),
      { what: "the PDF open", timeoutMs: 120_000 },
    );
    await s.execute(
      `document.querySelector(".reader-header").dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
       document.querySelector('button[aria-label="Contents"]').click();`,
    );
    await poll(() => s.evaluate<boolean>(`!!document.querySelector(".reader-sidebar-tab")`), {
      what: "the side bar",
    });
    await s.execute(
      `[...document.querySelectorAll(".reader-sidebar-tab")].find((e) => e.textContent === "Thumbnails").click();`,
    );
    await poll(
      () =>
        s.evaluate<boolean>(
          `[...document.querySelectorAll(".reader-thumb canvas")].some((c) => c.width > 1)`,
        ),
      { what: "drawn thumbnails", timeoutMs: 60_000 },
    );
    const pid = app.driver.process.pid;
    const before = webProcessRssKb(pid);
    const thumbs = await s.executeAsync<Pass>(SCROLL, false, STEP_PX);
    const after = webProcessRssKb(pid);
    const empty = await s.executeAsync<Pass>(SCROLL, true, STEP_PX);
    const figures = {
      p50: percentile(thumbs.frames, 0.5),
      p95: percentile(thumbs.frames, 0.95),
      baseP50: percentile(empty.frames, 0.5),
      baseP95: percentile(empty.frames, 0.95),
    };
    console.log(
      `[bench] our binary, thumbnails of ${PAGES} pages (${thumbs.height} px, ${thumbs.frames.length} frames at ${STEP_PX} px): ` +
        `frame p50 ${figures.p50.toFixed(1)} ms vs empty grid ${figures.baseP50.toFixed(1)} ms (ratio ${(figures.p50 / figures.baseP50).toFixed(2)}), ` +
        `p95 ${figures.p95.toFixed(1)} ms vs ${figures.baseP95.toFixed(1)} ms (ratio ${(figures.p95 / figures.baseP95).toFixed(2)}); ` +
        `most cells ${thumbs.cells}, canvases ${thumbs.canvases} for ${thumbs.rows} visible rows; ` +
        `web process ${Math.round(before / 1024)} MB before, ${Math.round(after / 1024)} MB after (growth ${Math.round((after - before) / 1024)} MB)`,
    );
    expect(thumbs.cells).toBeLessThanOrEqual(thumbs.rows + 8);
    expect(thumbs.canvases).toBeLessThanOrEqual(thumbs.rows + 8);
  });
});
