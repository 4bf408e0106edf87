// The podcast transcript in our binary and in Chromium: 1,500 segments announced one by one, each
// merged in and the transcript made and drawn again, against drawing all of the same 1,500
// segments' lines once in a fresh list in the same page and run. Prints the mean update over the
// last 50 segments against the single drawing (ratio), each road's p95 and longest update, and how
// many updates took over 50 ms (with the phase each spent its time in), and how many lines the
// transcript held in the document; beside them, as many tasks of a fixed millisecond of work.
import { existsSync } from "node:fs";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, it } from "vitest";
import { launchChromium } from "../tests/support/chromium";
import { launcherBinary } from "../tests/support/serviceShell";
import { bundleTestPage } from "../tests/support/testBundle";
import { benchInOurBinary, median, playwrightCall, type PageCall } from "./benchShell";

const SEGMENTS = 1_500;
const TAIL = 50;
// Announcements per call into the page.
const STEP = 100;
const RUNS = 3;

interface Updates {
  lines: number;
  drawn: number;
  lastMean: number;
  p95: number;
  longest: number;
  longestAt: number;
  over50: number;
  slow: string;
}

const bundle = () => bundleTestPage("bench/transcriptPage.tsx", "TranscriptBench");

async function measure(road: string, call: PageCall): Promise<void> {
  const onces: number[] = [];
  const runs: Updates[] = [];
  const controls: { median: number; over50: number; longest: number }[] = [];
  // A scrolled box shown first, as the application has shown many before a podcast plays: our
  // binary's web process pays once for its first one (an update of 130-310 ms in the first run,
  // where the transcript first overflows, none with this box shown before). Then one unmeasured
  // drawing, then the two kinds alternately.
  await call("scrolledOnce");
  await call("once", SEGMENTS);
  for (let run = 0; run < RUNS; run += 1) {
    onces.push((await call<{ ms: number }>("once", SEGMENTS)).ms);
    await call("begin");
    for (let done = 0; done < SEGMENTS; done += STEP) await call("announce", STEP);
    runs.push(await call<Updates>("end", TAIL));
    controls.push(await call<{ median: number; over50: number; longest: number }>("control", SEGMENTS));
  }
  const update = median(runs.map((r) => r.lastMean));
  const once = median(onces);
  console.log(
    `[bench] ${road}, transcript of ${SEGMENTS} segments (${runs[0]!.lines} lines, ${Math.max(...runs.map((r) => r.drawn))} drawn): update per announced segment over the last ${TAIL} ${update.toFixed(2)} ms against drawing the lines once ${once.toFixed(2)} ms (ratio ${(update / once).toFixed(2)}); update p95 ${median(runs.map((r) => r.p95)).toFixed(2)} ms, longest ${Math.max(...runs.map((r) => r.longest)).toFixed(1)} ms (updates ${runs.map((r) => r.longestAt + 1).join("/")}), updates over 50 ms ${runs.map((r) => r.over50).join("/")}`,
  );
  console.log(
    `[bench] ${road}, updates over 50 ms by phase (merge/lines/render/layout ms): ${runs.map((r) => r.slow || "none").join(" | ")}; the same number of fixed ~1 ms tasks: median ${median(controls.map((c) => c.median)).toFixed(2)} ms, over 50 ms ${controls.map((c) => c.over50).join("/")}, longest ${Math.max(...controls.map((c) => c.longest)).toFixed(0)} ms`,
  );
}

describe.skipIf(!existsSync(launcherBinary))("podcast transcript in our binary", () => {
  const { call } = benchInOurBinary(bundle, "transcriptBench");
  it("updates per announced segment", async () => {
    await measure("our binary", call);
  });
});

describe("podcast transcript in Chromium", () => {
  let browser: Browser;
  let call: PageCall;
  beforeAll(async () => {
    const script = await bundle();
    browser = await launchChromium();
    const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
    await page.setContent("<!doctype html><html><body></body></html>");
    await page.addScriptTag({ content: script });
    call = playwrightCall(() => page, "transcriptBench");
  });
  afterAll(async () => {
    await browser?.close();
  });
  it("updates per announced segment", async () => {
    await measure("Chromium", call);
  });
});
