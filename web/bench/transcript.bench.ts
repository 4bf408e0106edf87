// The podcast transcript in our binary and in Chromium: 1,500 segments announced one by one, each
// merged in and the transcript made and drawn again, against drawing all of the same 1,500
// segments' lines once in a fresh list in the same page and run. Prints the mean update over the
// last 50 segments against the single drawing (ratio), each road's p95 and longest update, and how
// many updates took over 50 ms, and how many lines the transcript held in the document.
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
}

const bundle = () => bundleTestPage("bench/transcriptPage.tsx", "TranscriptBench");

async function measure(road: string, call: PageCall): Promise<void> {
  const onces: number[] = [];
  const runs: Updates[] = [];
  // One unmeasured drawing first, then the two kinds alternately.
  await call("once", SEGMENTS);
  for (let run = 0; run < RUNS; run += 1) {
    onces.push((await call<{ ms: number }>("once", SEGMENTS)).ms);
    await call("begin");
    for (let done = 0; done < SEGMENTS; done += STEP) await call("announce", STEP);
    runs.push(await call<Updates>("end", TAIL));
  }
  const update = median(runs.map((r) => r.lastMean));
  const once = median(onces);
  console.log(
    `[bench] ${road}, transcript of ${SEGMENTS} segments (${runs[0]!.lines} lines, ${Math.max(...runs.map((r) => r.drawn))} drawn): update per announced segment over the last ${TAIL} ${update.toFixed(2)} ms against drawing the lines once ${once.toFixed(2)} ms (ratio ${(update / once).toFixed(2)}); update p95 ${median(runs.map((r) => r.p95)).toFixed(2)} ms, longest ${Math.max(...runs.map((r) => r.longest)).toFixed(1)} ms (updates ${runs.map((r) => r.longestAt + 1).join("/")}), updates over 50 ms ${runs.map((r) => r.over50).join("/")}`,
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
