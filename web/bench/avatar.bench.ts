// The account page's avatar confirm (decode, crop to 512 × 512, encode) of a 4,000 × 3,000 PNG and
// JPEG in our binary, against createImageBitmap, one drawImage and toBlob of the same file in the
// same page and run: median times and their ratio, and the web process's peak resident memory
// above its start during each kind's runs.
import { existsSync, readFileSync } from "node:fs";
import { afterAll, beforeAll, describe, it } from "vitest";
import { AccountService } from "../tests/support/accountService";
import { launcherBinary, launchServiceShell, type LaunchedShell } from "../tests/support/serviceShell";
import { descendantsNamed } from "../tests/support/shell";
import { bundleTestPage, callPage } from "../tests/support/testBundle";

const RUNS = 12;
// Alternating, each kind first as often as second.
const ORDER = ["crop", "baseline", "baseline", "crop"] as const;

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? NaN;

describe.skipIf(!existsSync(launcherBinary))("avatar crop in our binary", () => {
  let bundle: string;
  let service: AccountService;
  let shell: LaunchedShell;

  beforeAll(async () => {
    bundle = await bundleTestPage("bench/avatarPage.ts", "AvatarBench");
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
    callPage<T>(shell.session, "avatarBench", name, args);

  const rssKb = (): number =>
    descendantsNamed(shell.driver.process.pid, "WebKitWebProcess")
      .map((pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? 0))
      .reduce((a, b) => a + b, 0);

  it.each(["image/png", "image/jpeg"])("%s", async (type) => {
    await call("prepare", type);
    // One unmeasured run of each kind: first-use costs fall on neither.
    await call("once", "crop", type);
    await call("once", "baseline", type);
    const times: Record<string, number[]> = { crop: [], baseline: [] };
    const peaks: Record<string, number> = { crop: 0, baseline: 0 };
    for (let run = 0; run < RUNS; run++) {
      const kind = ORDER[run % ORDER.length]!;
      const before = rssKb();
      let peak = before;
      const sampler = setInterval(() => (peak = Math.max(peak, rssKb())), 10);
      try {
        times[kind]!.push(await call<number>("once", kind, type));
      } finally {
        clearInterval(sampler);
      }
      peaks[kind] = Math.max(peaks[kind]!, Math.max(peak, rssKb()) - before);
    }
    const crop = median(times.crop!);
    const base = median(times.baseline!);
    const mib = (kb: number) => (kb / 1024).toFixed(1);
    console.log(
      `[bench] our binary ${type} 4000×3000 → 512×512: crop ${crop.toFixed(1)} ms vs createImageBitmap+drawImage+toBlob ${base.toFixed(1)} ms (ratio ${(crop / base).toFixed(2)}); web-process peak RSS above start: crop ${mib(peaks.crop!)} MiB, baseline ${mib(peaks.baseline!)} MiB`,
    );
  });
});
