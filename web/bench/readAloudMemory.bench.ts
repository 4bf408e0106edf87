// A long read-aloud session's memory: 2,000 short sentences at rate 3 played by the streaming
// client (media elements from data URLs, batches of 50), sampled at 2,000 against the same run's
// sample at 100; and a control run whose buffer keeps every sentence. In our binary the web
// process's resident memory (read once it has held still), in Chromium the heap after a forced
// collection; in both the live media elements and the audio the buffer holds.
import { existsSync } from "node:fs";
import { chromium, type Browser, type CDPSession, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { chromiumPath } from "../tests/support/chromium";
import { launcherBinary } from "../tests/support/serviceShell";
import { bundleTestPage } from "../tests/support/testBundle";
import { benchInOurBinary, playwrightCall, type PageCall } from "./benchShell";

const TOTAL = Number(process.env.QV_BENCH_SENTENCES ?? 2_000);
const EARLY = 100;
const RATE = 3;
const STEP = 100;
const MB = 1024;

interface Stats {
  ends: number;
  buffered: number;
  bufferedAudioChars: number;
  liveAudioElements: number;
  elementsMade: number;
}
interface Sample extends Stats {
  memoryKb: number;
}

const bundle = () => bundleTestPage("bench/readAloudMemoryPage.ts", "ReadAloudMemory");

/** One session: its samples at EARLY and at TOTAL sentences. */
async function session(call: PageCall, trim: boolean, memoryKb: () => Promise<number>) {
  await call("start", TOTAL, RATE, trim);
  const samples: Sample[] = [];
  for (const at of [EARLY, TOTAL]) {
    // Calls of at most 100 sentences, each well within the driver's request time.
    let stats: Stats = { ends: 0 } as Stats;
    for (let step = 0; stats.ends < at; step = stats.ends)
      stats = await call<Stats>("playUntil", Math.min(at, step + STEP));
    samples.push({ ...stats, memoryKb: await memoryKb() });
  }
  await call("stop");
  return samples as [Sample, Sample];
}

const line = (where: string, unit: string, trimmed: [Sample, Sample], control: [Sample, Sample]) => {
  const run = ([a, b]: [Sample, Sample]) =>
    `${unit} ${(a.memoryKb / MB).toFixed(1)} → ${(b.memoryKb / MB).toFixed(1)} MB (ratio ${(b.memoryKb / a.memoryKb).toFixed(3)}), ` +
    `buffered sentences ${a.buffered} → ${b.buffered} (audio ${(a.bufferedAudioChars / 1e6).toFixed(2)} → ${(b.bufferedAudioChars / 1e6).toFixed(2)} M chars), ` +
    `live media elements ${a.liveAudioElements} → ${b.liveAudioElements} (${b.elementsMade} made in the page so far)`;
  return `[bench] ${where}, ${TOTAL} short sentences at rate ${RATE}, at ${EARLY} → at ${TOTAL}: trimmed ${run(trimmed)}; control without trimming ${run(control)}`;
};

const check = (trimmed: [Sample, Sample], control: [Sample, Sample]) => {
  expect(trimmed[1].buffered).toBeLessThanOrEqual(4 * 50);
  expect(trimmed[1].liveAudioElements).toBeLessThanOrEqual(3);
  expect(control[1].buffered).toBe(TOTAL);
};

describe.skipIf(!existsSync(launcherBinary))("read-aloud memory in our binary", () => {
  const { call, rssKb } = benchInOurBinary(bundle, "readAloudMemory", { serialise: true });
  // The resident size once three reads 250 ms apart lie within 1 MB (at most 10 s).
  const settled = async () => {
    const reads = [rssKb()];
    for (const until = Date.now() + 10_000; Date.now() < until;) {
      await new Promise((r) => setTimeout(r, 250));
      reads.push(rssKb());
      const last = reads.slice(-3);
      if (last.length === 3 && Math.max(...last) - Math.min(...last) < MB) break;
    }
    return reads[reads.length - 1]!;
  };

  it("web process memory at 2,000 sentences against 100", async () => {
    const trimmed = await session(call, true, settled);
    const control = await session(call, false, settled);
    console.log(line("our binary", "web process resident", trimmed, control));
    check(trimmed, control);
  });
});

describe("read-aloud memory in Chromium", () => {
  let browser: Browser;
  let page: Page;
  let cdp: CDPSession;
  beforeAll(async () => {
    const script = await bundle();
    browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--no-first-run",
        "--autoplay-policy=no-user-gesture-required",
      ],
    });
    page = await browser.newPage();
    await page.setContent("<!doctype html><html><body></body></html>");
    await page.addScriptTag({ content: script });
    cdp = await page.context().newCDPSession(page);
  });
  afterAll(async () => {
    await browser?.close();
  });

  it("heap after collection at 2,000 sentences against 100", async () => {
    const heapKb = async () => {
      await cdp.send("HeapProfiler.collectGarbage");
      return ((await cdp.send("Runtime.getHeapUsage")) as { usedSize: number }).usedSize / 1024;
    };
    const call = playwrightCall(() => page, "readAloudMemory");
    const trimmed = await session(call, true, heapKb);
    const control = await session(call, false, heapKb);
    console.log(line("Chromium", "heap after collection", trimmed, control));
    check(trimmed, control);
  });
});
