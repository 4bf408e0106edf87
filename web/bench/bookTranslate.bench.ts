// Book translation benchmarks in our binary (WebKitGTK) and in Chromium, each against a baseline
// in the same page and run: collecting the visible paragraphs of a 2,000-paragraph chapter (at its
// start, middle and end; records, marked text and CFIs) against `querySelectorAll` of its blocks
// filtered by `Range.intersectsNode` (p50, p95 and their ratios; p95 within a 16 ms frame), and
// storing one 50-paragraph answer into a 10,000-paragraph translation record against one raw `put`
// of that record (medians of alternating runs, their ratio, and the peak resident memory above its
// start of our binary's web process or Chromium's renderer during each road).
import { readFileSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { join, resolve } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium } from "../tests/support/chromium";
import { descendantsNamed } from "../tests/support/shell";
import { bundleTestPage } from "../tests/support/testBundle";
import { benchInOurBinary, median, playwrightCall, type PageCall } from "./benchShell";

const webRoot = resolve(import.meta.dirname, "..");
const PARAGRAPHS = 2_000;
const COLLECT_RUNS = 60;
const RECORD_PARAGRAPHS = 10_000;
const ANSWER = 50;
const STORE_RUNS = 7;
const FRAME_MS = 16;
let bundle: string;

const results: string[] = [];
const report = (line: string) => {
  results.push(line);
  console.log(line);
};
const ms = (value: number) => value.toFixed(2);
const x = (a: number, b: number) => `x${(a / b).toFixed(2)}`;

beforeAll(async () => {
  bundle = await bundleTestPage("bench/bookTranslatePage.ts", "BookTranslateBench");
});
afterAll(() => {
  writeFileSync(join(webRoot, "test-results", "book-translate-bench.txt"), `${results.join("\n")}\n`);
});

const status = (pid: number, field: string) =>
  Number(new RegExp(`${field}:\\s+(\\d+)`).exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? 0);

/** The peak resident growth (kB) of `pids` from `reset` to `read` (VmHWM, reset through clear_refs). */
function peakOf(pids: () => number[]) {
  let start = 0;
  return {
    reset() {
      start = pids().reduce((sum, pid) => sum + status(pid, "VmRSS"), 0);
      pids().forEach((pid) => writeFileSync(`/proc/${pid}/clear_refs`, "5"));
    },
    read: () => pids().reduce((sum, pid) => sum + status(pid, "VmHWM"), 0) - start,
  };
}

/**
 * The visible collection's p95 at its worst place, and the bare filter's p95 there: the frame
 * budget is judged when the baseline itself keeps within a frame (a machine too loaded for that
 * says nothing about the budget; the ratio still does).
 */
async function collectBench(engine: string, call: PageCall): Promise<{ ours: number; bare: number }> {
  const chapter = await call<{ paragraphs: number; blocks: number }>("setUpChapter", PARAGRAPHS);
  expect(chapter.paragraphs).toBe(PARAGRAPHS);
  let worst = { ours: 0, bare: 0 };
  for (const preload of [false, true])
    for (const [where, at] of [
      ["start", 0],
      ["middle", 0.5],
      ["end", 1],
    ] as const) {
      await call("collect", at, 5, preload); // warm-up
      const run = await call<{
        ours: { p50: number; p95: number };
        bare: { p50: number; p95: number };
        found: number;
        touched: number;
      }>("collect", at, COLLECT_RUNS, preload);
      expect(run.found).toBeGreaterThanOrEqual(6);
      if (!preload && run.ours.p95 > worst.ours) worst = { ours: run.ours.p95, bare: run.bare.p95 };
      report(
        `${engine}: collecting the visible paragraphs${preload ? " and the preload stretch" : ""} at the ${where} of ${chapter.blocks} blocks (${run.found} paragraphs, the bare filter ${run.touched}): p50 ${ms(run.ours.p50)} ms vs ${ms(run.bare.p50)} ms (${x(run.ours.p50, run.bare.p50)}), p95 ${ms(run.ours.p95)} ms vs ${ms(run.bare.p95)} ms (${x(run.ours.p95, run.bare.p95)})`,
      );
    }
  return worst;
}

function withinFrame(worst: { ours: number; bare: number }) {
  if (worst.bare <= FRAME_MS) expect(worst.ours).toBeLessThanOrEqual(FRAME_MS);
  else
    report(
      `  (the bare filter's p95 ${ms(worst.bare)} ms is over a frame itself: the machine is too loaded to judge the frame budget)`,
    );
  expect(worst.ours).toBeLessThanOrEqual(worst.bare * 2);
}

async function storeBench(engine: string, call: PageCall, peak: ReturnType<typeof peakOf>) {
  const record = await call<{ paragraphs: number; json: number }>("setUpRecord", RECORD_PARAGRAPHS);
  expect(record.paragraphs).toBe(RECORD_PARAGRAPHS);
  await call("storeAnswer", ANSWER); // warm-up
  await call("rawPut");
  const times = { ours: [] as number[], raw: [] as number[] };
  const peaks = { ours: [] as number[], raw: [] as number[] };
  for (let run = 0; run < STORE_RUNS; run++)
    for (const road of run % 2 === 0 ? (["ours", "raw"] as const) : (["raw", "ours"] as const)) {
      peak.reset();
      times[road].push(await call<number>(road === "ours" ? "storeAnswer" : "rawPut", ANSWER));
      peaks[road].push(peak.read());
    }
  expect(await call<number>("recordSize")).toBe(RECORD_PARAGRAPHS + ANSWER * (STORE_RUNS + 1));
  const m = { ours: median(times.ours), raw: median(times.raw) };
  report(
    `${engine}: storing a ${ANSWER}-paragraph answer into a ${RECORD_PARAGRAPHS}-paragraph record (${(record.json / 1_048_576).toFixed(1)} MB as JSON): ${ms(m.ours)} ms vs one raw put ${ms(m.raw)} ms (${x(m.ours, m.raw)}); peak memory growth ${median(peaks.ours)} kB vs ${median(peaks.raw)} kB`,
  );
}

describe("WebKitGTK (our binary)", () => {
  const ours = benchInOurBinary(async () => bundle, "bookTranslateBench");
  const peak = peakOf(() => descendantsNamed(ours.shell.driver.process.pid, "WebKitWebProcess"));

  it("collects the visible paragraphs of a 2,000-paragraph chapter within a frame", async () => {
    withinFrame(await collectBench("WebKitGTK", ours.call));
  });

  it("stores a 50-paragraph answer into a 10,000-paragraph record", async () => {
    await storeBench("WebKitGTK", ours.call, peak);
  });
});

describe("Chromium", () => {
  let browser: Browser;
  let page: Page;
  let server: Server;
  const call = playwrightCall(() => page, "bookTranslateBench");
  const peak = peakOf(() =>
    descendantsNamed(process.pid, "/chromium").filter((pid) =>
      readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("--type=renderer"),
    ),
  );

  beforeAll(async () => {
    server = createServer((_request, response) =>
      response.writeHead(200, { "content-type": "text/html" }).end("<!doctype html><title>bench</title>"),
    );
    await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
    const address = server.address();
    browser = await launchChromium();
    page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}/`);
    await page.addScriptTag({ content: bundle });
  });
  afterAll(async () => {
    await browser?.close();
    server?.closeAllConnections();
    await new Promise<void>((r) => (server ? server.close(() => r()) : r()));
  });

  it("collects the visible paragraphs of a 2,000-paragraph chapter within a frame", async () => {
    withinFrame(await collectBench("Chromium", call));
  });

  it("stores a 50-paragraph answer into a 10,000-paragraph record", async () => {
    await storeBench("Chromium", call, peak);
  });
});
