// The account page's avatar confirm (decode, crop to 512 × 512, encode) of a 4,000 × 3,000 PNG and
// JPEG in our binary, against createImageBitmap, one drawImage and toBlob of the same file in the
// same page and run: median times and their ratio, and the web process's peak resident memory
// above its start during each kind's runs.
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { build } from "vite";
import { afterAll, beforeAll, describe, it } from "vitest";
import { AccountService } from "../tests/support/accountService";
import { launcherBinary, launchServiceShell, type LaunchedShell } from "../tests/support/serviceShell";
import { descendantsNamed } from "../tests/support/shell";

const webRoot = resolve(import.meta.dirname, "..");
const RUNS = 12;
// Alternating, each kind first as often as second.
const ORDER = ["crop", "baseline", "baseline", "crop"] as const;

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? NaN;

describe.skipIf(!existsSync(launcherBinary))("avatar crop in our binary", () => {
  let bundle: string;
  let service: AccountService;
  let shell: LaunchedShell;

  beforeAll(async () => {
    const outDir = mkdtempSync(join(tmpdir(), "avatar-bench-"));
    await build({
      configFile: false,
      root: webRoot,
      logLevel: "error",
      resolve: { alias: { "@": join(webRoot, "src") } },
      build: {
        outDir,
        target: "es2022",
        lib: {
          entry: join(webRoot, "bench/avatarPage.ts"),
          formats: ["iife"],
          name: "AvatarBench",
          fileName: () => "bench.js",
        },
      },
    });
    bundle = readFileSync(join(outDir, "bench.js"), "utf8");
    rmSync(outDir, { recursive: true, force: true });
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

  async function call<T>(name: string, ...args: unknown[]): Promise<T> {
    const answer = await shell.session.executeAsync<{ value?: T; error?: string }>(
      `window.avatarBench[arguments[0]](...arguments[1]).then((value) => done({ value }), (error) => done({ error: String(error) }));`,
      name,
      args,
    );
    if (answer?.error !== undefined) throw new Error(answer.error);
    return answer!.value as T;
  }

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
