// Sync benchmarks in Chromium, each against raw IndexedDB in the same page and run: draining 2,000
// tasks through `claimNextTask` + `finishTask` against raw reads, updates and deletes of those
// records, with the time of one claim at 2,000 and at 100 queued; merging a 5,000-book snapshot
// with `mergeShelf` against raw puts of its records, with the heap growth beside the JSON size.
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, it } from "vitest";
import { chromiumPath } from "../tests/support/chromium";
import { startSyncServer, type SyncServer } from "../tests/support/syncService";
import { bundleTestPage } from "../tests/support/testBundle";
import { median } from "./benchShell";

const webRoot = resolve(import.meta.dirname, "..");
const RUNS = 3;
const TASKS = 2_000;
const BOOKS = 5_000;
const results: string[] = [];
const report = (line: string) => {
  results.push(line);
  console.log(line);
};

let server: SyncServer;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  server = await startSyncServer();
  server.put("/index.html", "<!doctype html><title>sync bench</title>", "text/html");
  const bundle = await bundleTestPage("bench/syncPage.ts", "SyncBench", {
    "process.env.NODE_ENV": JSON.stringify("production"),
  });
  server.put("/bench.js", bundle, "text/javascript");
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--enable-precise-memory-info"],
  });
  page = await browser.newPage();
  await page.goto(server.url("/index.html"));
  await page.addScriptTag({ url: server.url("/bench.js") });
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
  mkdirSync(join(webRoot, "test-results"), { recursive: true });
  writeFileSync(join(webRoot, "test-results", "sync-bench.txt"), `${results.join("\n")}\n`);
});

const call = <T>(name: string, ...args: unknown[]) =>
  page.evaluate(
    ([n, a]) =>
      (window as unknown as { syncBench: Record<string, (...x: unknown[]) => Promise<unknown>> }).syncBench[
        n as string
      ]!(...(a as unknown[])),
    [name, args] as const,
  ) as Promise<T>;

describe("sync benchmarks in Chromium", () => {
  it("drains the queue", async () => {
    const ours: number[] = [];
    const raw: number[] = [];
    const at2000: number[] = [];
    const at100: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      const drained = await call<{ ms: number; perClaim: Record<number, number> }>("drain", TASKS);
      ours.push(drained.ms);
      at2000.push(drained.perClaim[TASKS]!);
      at100.push(drained.perClaim[100]!);
      raw.push(await call<number>("rawDrain", TASKS));
    }
    report(
      `Chromium: draining ${TASKS} tasks ${median(ours).toFixed(0)} ms, raw reads, updates and deletes ${median(raw).toFixed(0)} ms (x${(median(ours) / median(raw)).toFixed(2)}); one claim at ${TASKS} queued ${median(at2000).toFixed(2)} ms, at 100 queued ${median(at100).toFixed(2)} ms`,
    );
  });

  it("merges a snapshot", async () => {
    const ours: number[] = [];
    const raw: number[] = [];
    let json = 0;
    const heap: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      const merged = await call<{ ms: number; json: number; heapGrowth: number }>("merge", BOOKS);
      ours.push(merged.ms);
      json = merged.json;
      heap.push(merged.heapGrowth);
      raw.push(await call<number>("rawMerge", BOOKS));
    }
    report(
      `Chromium: mergeShelf of a ${BOOKS}-book snapshot ${median(ours).toFixed(0)} ms, raw puts of its records ${median(raw).toFixed(0)} ms (x${(median(ours) / median(raw)).toFixed(2)}); heap growth ${(median(heap) / 1048576).toFixed(1)} MiB beside ${(json / 1048576).toFixed(1)} MiB of page JSON`,
    );
  });
});
