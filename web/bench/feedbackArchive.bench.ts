// The feedback log archive in our binary: built from a native archive holding the log's full
// 50 MiB against one crypto.subtle AES-256-CTR pass over the same bytes, in the same page and run:
// median times and their ratio, and the web process's peak resident memory above idle for each.
import { existsSync, readFileSync } from "node:fs";
import { afterAll, beforeAll, describe, it } from "vitest";
import { AccountService } from "../tests/support/accountService";
import { launcherBinary, launchServiceShell, type LaunchedShell } from "../tests/support/serviceShell";
import { descendantsNamed } from "../tests/support/shell";
import { bundleTestPage, callPage } from "../tests/support/testBundle";

const RUNS = 4;
const ORDER = ["archive", "subtle", "subtle", "archive"] as const;
const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? NaN;

describe.skipIf(!existsSync(launcherBinary))("feedback log archive in our binary", () => {
  let service: AccountService;
  let shell: LaunchedShell;

  beforeAll(async () => {
    const bundle = await bundleTestPage("bench/feedbackArchivePage.ts", "FeedbackArchiveBench");
    service = await AccountService.start();
    shell = await launchServiceShell(service);
    await shell.session.setTimeouts({ script: 600_000 });
    await shell.session.execute(bundle);
  });
  afterAll(async () => {
    await shell?.stop();
    shell?.home.remove();
    await service?.stop();
  });

  const call = <T>(name: string, ...args: unknown[]): Promise<T> =>
    callPage<T>(shell.session, "feedbackArchiveBench", name, args);
  const rssKb = (): number =>
    descendantsNamed(shell.driver.process.pid, "WebKitWebProcess")
      .map((pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? 0))
      .reduce((a, b) => a + b, 0);

  it("archive of 50 MiB against one AES-256-CTR pass", async () => {
    const size = await call<number>("prepare");
    await call("once", "archive");
    await call("once", "subtle");
    const times: Record<string, number[]> = { archive: [], subtle: [] };
    const peaks: Record<string, number> = { archive: 0, subtle: 0 };
    for (let run = 0; run < RUNS; run++) {
      const kind = ORDER[run % ORDER.length]!;
      const idle = rssKb();
      let peak = idle;
      const sampler = setInterval(() => (peak = Math.max(peak, rssKb())), 10);
      try {
        times[kind]!.push(await call<number>("once", kind));
      } finally {
        clearInterval(sampler);
      }
      peaks[kind] = Math.max(peaks[kind]!, Math.max(peak, rssKb()) - idle);
    }
    const archive = median(times.archive!);
    const subtle = median(times.subtle!);
    const mib = (kb: number) => (kb / 1024).toFixed(1);
    console.log(
      `[bench] our binary feedback archive of a ${(size / 1_048_576).toFixed(1)} MiB native archive: ${archive.toFixed(0)} ms vs crypto.subtle AES-256-CTR ${subtle.toFixed(0)} ms (ratio ${(archive / subtle).toFixed(2)}); web-process peak RSS above idle: archive ${mib(peaks.archive!)} MiB, AES-CTR ${mib(peaks.subtle!)} MiB`,
    );
  });
});
