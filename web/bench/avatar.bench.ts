// The account page's avatar confirm (decode, crop to 512 × 512, encode) of a 4,000 × 3,000 PNG and
// JPEG in our binary, against createImageBitmap, one drawImage and toBlob of the same file in the
// same page and run: median times and their ratio, and the web process's peak resident memory
// above its start during each kind's runs.
import { existsSync } from "node:fs";
import { describe, it } from "vitest";
import { launcherBinary } from "../tests/support/serviceShell";
import { bundleTestPage } from "../tests/support/testBundle";
import { benchInOurBinaryWithService, median } from "./benchShell";

const RUNS = 12;
// Alternating, each kind first as often as second.
const ORDER = ["crop", "baseline", "baseline", "crop"] as const;

describe.skipIf(!existsSync(launcherBinary))("avatar crop in our binary", () => {
  const { call, rssKb } = benchInOurBinaryWithService(
    () => bundleTestPage("bench/avatarPage.ts", "AvatarBench"),
    "avatarBench",
  );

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
