// Service-access benchmarks, each against plain `fetch` in the same page and the same run:
// - a small JSON GET through the authenticated fetch with a cached request context against a
//   plain fetch of the same URL (p50 and p95 of alternating runs), in Chromium and in our binary;
// - a 64 MiB octet-stream body read through the authenticated fetch against a plain fetch: the
//   page's peak JavaScript heap in Chromium, the web process's peak resident memory in our binary.
import { chromium, type Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../tests/support/accountService";
import { chromiumPath, installFakeShell } from "../tests/support/chromium";
import { serviceBridge } from "../tests/support/serviceBridge";
import { launcherBinary, launchServiceShell, type LaunchedShell } from "../tests/support/serviceShell";
import { startStaticServer, type StaticServer } from "../tests/support/staticServer";
import { bundleTestPage, callPage } from "../tests/support/testBundle";
import { existsSync } from "node:fs";
import { webProcessRssKb } from "./benchShell";

const RUNS = 60;
const WARM = 6;
const BATCH = 10;
// Streaming runs in the order through, direct, direct, through, through, direct: the heap and the
// resident memory only grow over a page's life, so each kind goes first as often as last.
const ORDER = ["through", "direct", "direct", "through", "through", "direct"] as const;
const BODY = 64 * 1024 * 1024;
const CHUNK = 256 * 1024;
let bundle: string;
let service: AccountService;

function percentile(values: number[], p: number): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))] ?? NaN;
}

const median = (values: number[]) => percentile(values, 50);

function report(where: string, result: { through: number[]; direct: number[] }) {
  const row = (p: number) => {
    const through = percentile(result.through, p);
    const direct = percentile(result.direct, p);
    return `p${p} ${through.toFixed(2)} ms vs ${direct.toFixed(2)} ms (ratio ${(through / direct).toFixed(2)})`;
  };
  console.log(`[bench] ${where} GET, authenticated vs plain fetch: ${row(50)}; ${row(95)}`);
}

beforeAll(async () => {
  bundle = await bundleTestPage("bench/servicesPage.ts", "ServicesBench");
  service = await AccountService.start({ preflightMaxAgeSeconds: 600 });
  service.script("/api/bench/ping", { envelope: { code: 0, data: { ok: true } } });
  const block = Buffer.alloc(CHUNK, 7);
  service.script("/api/bench/body", {
    handle: (_request, response) => {
      response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(BODY) });
      let sent = 0;
      const more = () => {
        while (sent < BODY) {
          sent += CHUNK;
          if (!response.write(block)) return void response.once("drain", more);
        }
        response.end();
      };
      more();
    },
  });
});

afterAll(async () => {
  await service?.stop();
});

describe("in Chromium", () => {
  let browser: Browser;
  let server: StaticServer;

  beforeAll(async () => {
    server = await startStaticServer({
      pages: { "/bench.html": '<!doctype html><script src="/bench.js"></script>', "/bench.js": bundle },
    });
    browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--enable-precise-memory-info",
        "--js-flags=--expose-gc",
        `--ignore-certificate-errors-spki-list=${service.tls.spkiHash}`,
      ],
    });
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });

  it("GET latency and streaming heap", async () => {
    const context = await browser.newContext();
    await installFakeShell(context, serviceBridge(service).handler);
    const page = await context.newPage();
    await page.goto(`${server.origin}/bench.html`);
    const latency = await page.evaluate(
      ([path, url, runs, warm, batch]) =>
        (
          window as unknown as {
            servicesBench: { latency: (...a: unknown[]) => Promise<{ through: number[]; direct: number[] }> };
          }
        ).servicesBench.latency(path, url, runs, warm, batch),
      ["/api/bench/ping", service.url("/api/bench/ping"), RUNS, WARM, BATCH] as const,
    );
    report("Chromium", latency);
    type Heap = { bytes: number; start: number; peak: number };
    const heap = async (kind: string, target: string) =>
      page.evaluate(
        ([k, t]) =>
          (
            window as unknown as { servicesBench: { streamHeap: (...a: unknown[]) => Promise<Heap> } }
          ).servicesBench.streamHeap(k, t),
        [kind, target] as const,
      );
    const growth: Record<string, number[]> = { through: [], direct: [] };
    const peaks: Record<string, number[]> = { through: [], direct: [] };
    for (const kind of ORDER) {
      const target = kind === "through" ? "/api/bench/body" : service.url("/api/bench/body");
      const result = await heap(kind, target);
      expect(result.bytes).toBe(BODY);
      growth[kind]!.push(result.peak - result.start);
      peaks[kind]!.push(result.peak);
    }
    const [through, direct] = [median(peaks.through!), median(peaks.direct!)];
    const mib = (value: number) => (value / 1048576).toFixed(1);
    console.log(
      `[bench] Chromium 64 MiB body, median peak JS heap: authenticated ${mib(through)} MiB vs plain ${mib(direct)} MiB (ratio ${(through / direct).toFixed(2)}); above its start ${mib(median(growth.through!))} vs ${mib(median(growth.direct!))} MiB`,
    );
    await context.close();
  });
});

describe.skipIf(!existsSync(launcherBinary))("in our binary", () => {
  let shell: LaunchedShell;

  beforeAll(async () => {
    shell = await launchServiceShell(service);
    await shell.session.setTimeouts({ script: 600_000 });
    await shell.session.execute(bundle);
  });
  afterAll(async () => {
    await shell?.stop();
    shell?.home.remove();
  });

  const call = <T>(name: string, ...args: unknown[]): Promise<T> =>
    callPage<T>(shell.session, "servicesBench", name, args);

  const rssKb = (): number => webProcessRssKb(shell.driver.process.pid);

  // The web processes' peak resident memory while `work` runs, sampled every 10 ms.
  async function peakRss(work: () => Promise<unknown>): Promise<{ before: number; peak: number }> {
    const before = rssKb();
    let peak = before;
    const sampler = setInterval(() => (peak = Math.max(peak, rssKb())), 10);
    try {
      await work();
    } finally {
      clearInterval(sampler);
    }
    return { before, peak: Math.max(peak, rssKb()) };
  }

  it("GET latency and streaming memory", async () => {
    const latency = await call<{ through: number[]; direct: number[] }>(
      "latency",
      "/api/bench/ping",
      service.url("/api/bench/ping"),
      RUNS,
      WARM,
      BATCH,
    );
    report("our binary", latency);
    const growth: Record<string, number[]> = { through: [], direct: [] };
    for (const kind of ORDER) {
      const target = kind === "through" ? "/api/bench/body" : service.url("/api/bench/body");
      const result = await peakRss(() => call("streamHeap", kind, target));
      growth[kind]!.push(result.peak - result.before);
    }
    const through = median(growth.through!);
    const direct = median(growth.direct!);
    const mib = (kb: number) => (kb / 1024).toFixed(1);
    console.log(
      `[bench] our binary 64 MiB body, median web-process peak RSS above its start: authenticated ${mib(through)} MiB vs plain ${mib(direct)} MiB (ratio ${(through / direct).toFixed(2)})`,
    );
  });
});
