// The sync benchmarks of sync.bench.ts in our binary (WebKitGTK), with the same page in the
// application's own page and each against raw IndexedDB in the same run: draining 2,000 tasks
// through `claimNextTask` + `finishTask` against raw reads, updates and deletes, with the time of
// one claim at 2,000 and at 100 queued; merging a 5,000-book snapshot against raw puts, with the
// web process's peak resident memory above its start (WebKit has no heap figure for pages) beside
// the JSON size.
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { afterAll, describe, it } from "vitest";
import { appBinary } from "../tests/support/shell";
import { bundleTestPage } from "../tests/support/testBundle";
import { benchInOurBinary, median } from "./benchShell";

const webRoot = resolve(import.meta.dirname, "..");
const RUNS = 3;
const TASKS = 2_000;
const BOOKS = 5_000;
const results: string[] = [];
const report = (line: string) => {
  results.push(line);
  console.log(line);
};

describe.skipIf(!existsSync(appBinary))("sync benchmarks in our binary", () => {
  const { call, rssKb } = benchInOurBinary(
    () =>
      bundleTestPage("bench/syncPage.ts", "SyncBench", {
        "process.env.NODE_ENV": JSON.stringify("production"),
      }),
    "syncBench",
  );
  afterAll(() => {
    mkdirSync(join(webRoot, "test-results"), { recursive: true });
    writeFileSync(join(webRoot, "test-results", "sync-webkit-bench.txt"), `${results.join("\n")}\n`);
  });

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
      `WebKitGTK: draining ${TASKS} tasks ${median(ours).toFixed(0)} ms, raw reads, updates and deletes ${median(raw).toFixed(0)} ms (x${(median(ours) / median(raw)).toFixed(2)}); one claim at ${TASKS} queued ${median(at2000).toFixed(2)} ms, at 100 queued ${median(at100).toFixed(2)} ms`,
    );
  });

  it("merges a snapshot", async () => {
    const ours: number[] = [];
    const raw: number[] = [];
    const peaks: number[] = [];
    let json = 0;
    for (let run = 0; run < RUNS; run++) {
      const before = rssKb();
      let peak = before;
      const sampler = setInterval(() => (peak = Math.max(peak, rssKb())), 10);
      try {
        const merged = await call<{ ms: number; json: number }>("merge", BOOKS);
        ours.push(merged.ms);
        json = merged.json;
      } finally {
        clearInterval(sampler);
      }
      peaks.push(Math.max(peak, rssKb()) - before);
      raw.push(await call<number>("rawMerge", BOOKS));
    }
    report(
      `WebKitGTK: mergeShelf of a ${BOOKS}-book snapshot ${median(ours).toFixed(0)} ms, raw puts of its records ${median(raw).toFixed(0)} ms (x${(median(ours) / median(raw)).toFixed(2)}); web-process peak RSS above start ${(median(peaks) / 1024).toFixed(1)} MiB beside ${(json / 1048576).toFixed(1)} MiB of page JSON`,
    );
  });
});
