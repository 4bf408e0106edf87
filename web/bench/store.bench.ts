// Store benchmarks in our binary (WebKitGTK) and in Chromium, each against raw IndexedDB in the
// same page and run (medians of alternating runs in fresh databases): one `applyChanges` of
// 500 changes against raw puts of the same 500 records in one transaction; writing and reading a
// 100 MB book file through the file system against a raw put and get of the same Blob, with the
// WebKit web process's peak resident memory during each road (its peak is reset before each).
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
const RUNS = 5;
const APPLY_RUNS = 15;
const CHANGES = 500;
const FILE_MB = 100;
let bundle: string;

const ratio = (a: number, b: number) => (a / b).toFixed(2);
const results: string[] = [];
const report = (line: string) => {
  results.push(line);
  console.log(line);
};

beforeAll(async () => {
  bundle = await bundleTestPage("bench/storePage.ts", "StoreBench");
});

afterAll(() => {
  writeFileSync(join(webRoot, "test-results", "store-bench.txt"), `${results.join("\n")}\n`);
});

// Paired runs (ours, then raw, in the same page moments apart); the median of the per-run ratios
// is what the bound holds, as it cancels the machine's load drifting between runs.
async function applyBench(engine: string, call: PageCall): Promise<number> {
  await call("applyOnce", CHANGES); // warm-up
  const ours: number[] = [];
  const raw: number[] = [];
  const ratios: number[] = [];
  const withTasks: number[] = [];
  for (let i = 0; i < APPLY_RUNS; i++) {
    const run = await call<{ ours: number; raw: number; rawWithTasks: number }>("applyOnce", CHANGES);
    ours.push(run.ours);
    raw.push(run.raw);
    ratios.push(run.ours / run.raw);
    withTasks.push(run.ours / run.rawWithTasks);
  }
  report(
    `${engine}: applyChanges of ${CHANGES} changes ${median(ours).toFixed(1)} ms, raw puts of the entity records ${median(raw).toFixed(1)} ms (median ratio x${median(ratios).toFixed(2)}); against raw puts of the entity and task records x${median(withTasks).toFixed(2)}`,
  );
  return median(ratios);
}

async function fileBench(engine: string, call: PageCall, peakKb?: { reset: () => void; read: () => number }) {
  const times = {
    ours: { write: [] as number[], read: [] as number[] },
    raw: { write: [] as number[], read: [] as number[] },
  };
  const peaks = { ours: [] as number[], raw: [] as number[] };
  for (let i = 0; i < RUNS; i++) {
    for (const road of i % 2 === 0 ? (["raw", "ours"] as const) : (["ours", "raw"] as const)) {
      peakKb?.reset();
      times[road].write.push(await call<number>("writeFile", road, FILE_MB));
      const read = await call<{ ms: number; size: number }>("readFile", road);
      expect(read.size).toBe(FILE_MB * 1024 * 1024);
      times[road].read.push(read.ms);
      if (peakKb) peaks[road].push(peakKb.read());
      await call("dropFiles", road);
    }
  }
  const m = (xs: number[]) => median(xs);
  report(
    `${engine}: ${FILE_MB} MB file write ${m(times.ours.write).toFixed(0)} ms vs raw put ${m(times.raw.write).toFixed(0)} ms (x${ratio(m(times.ours.write), m(times.raw.write))}); read ${m(times.ours.read).toFixed(0)} ms vs raw get ${m(times.raw.read).toFixed(0)} ms (x${ratio(m(times.ours.read), m(times.raw.read))})`,
  );
  if (peakKb)
    report(
      `${engine}: web process peak RSS ${m(peaks.ours)} kB through the file system, ${m(peaks.raw)} kB raw (x${ratio(m(peaks.ours), m(peaks.raw))})`,
    );
}

describe("WebKitGTK (our binary)", () => {
  const ours = benchInOurBinary(async () => bundle, "storeBench");
  const call = ours.call;
  const webProcesses = () => descendantsNamed(ours.shell.driver.process.pid, "WebKitWebProcess");
  const peak = {
    // Writing 5 to clear_refs resets the peak resident size (VmHWM) to the current one.
    reset: () => webProcesses().forEach((pid) => writeFileSync(`/proc/${pid}/clear_refs`, "5")),
    read: () =>
      webProcesses().reduce(
        (sum, pid) =>
          sum + Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? 0),
        0,
      ),
  };

  it("applies 500 changes within three times raw puts", async () => {
    expect(await applyBench("WebKitGTK", call)).toBeLessThan(3);
  });

  it("writes and reads a 100 MB book file like a raw put and get", async () => {
    await fileBench("WebKitGTK", call, peak);
  });
});

describe("Chromium", () => {
  let browser: Browser;
  let page: Page;
  let server: Server;
  const call = playwrightCall(() => page, "storeBench");

  beforeAll(async () => {
    server = createServer((_request, response) =>
      response
        .writeHead(200, { "content-type": "text/html" })
        .end("<!doctype html><title>store bench</title>"),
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

  it("applies 500 changes within three times raw puts", async () => {
    expect(await applyBench("Chromium", call)).toBeLessThan(3);
  });

  it("writes and reads a 100 MB book file like a raw put and get", async () => {
    await fileBench("Chromium", call);
  });
});
