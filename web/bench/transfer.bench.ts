// File-transfer benchmarks in our binary (WebKitGTK, the service launcher against the account
// stand-in with the file stand-in mounted and the object storage on a second origin over TLS) and
// in Chromium, each against raw fetch in the same page and run (medians of alternating runs): a
// 100 MB book uploaded through the transfer runner (MD5, direct upload, 20 pre-signed PUTs,
// binding) against one raw PUT of the same Blob to the same storage, with the MD5's time apart and
// the WebKit web process's peak resident memory above its start; the same file downloaded through
// `downloadFile` and the file system against a raw fetch and a raw IndexedDB put.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { join, resolve } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, it } from "vitest";
import { AccountService } from "../tests/support/accountService";
import { launchChromium } from "../tests/support/chromium";
import {
  createFileService,
  fileServiceMount,
  startObjectStorage,
  type FileService,
  type ObjectStorage,
} from "../tests/support/fileService";
import { launcherBinary, launchServiceShell, type LaunchedShell } from "../tests/support/serviceShell";
import { descendantsNamed } from "../tests/support/shell";
import { bundleTestPage, callPage } from "../tests/support/testBundle";
import { median, playwrightCall, type PageCall } from "./benchShell";

const webRoot = resolve(import.meta.dirname, "..");
const FILE_MB = 100;
const RUNS = Number(process.env.QV_BENCH_RUNS ?? 4);
let bundle: string;

const mib = (kb: number[]) => (median(kb) / 1024).toFixed(1);
const results: string[] = [];
const report = (line: string) => {
  results.push(line);
  console.log(line);
};

interface Peak {
  reset(): void;
  /** Peak resident growth since `reset`: all of it, and its anonymous part (file pages excluded). */
  growthKb(): number;
  anonKb(): number;
}

beforeAll(async () => {
  bundle = await bundleTestPage("bench/transferPage.ts", "TransferBench", {
    "process.env.NODE_ENV": JSON.stringify("production"),
  });
});
afterAll(() => {
  writeFileSync(join(webRoot, "test-results", "transfer-bench.txt"), `${results.join("\n")}\n`);
});

async function transferBench(
  engine: string,
  call: PageCall,
  files: FileService,
  serviceOrigin: string,
  storage: string,
  peak?: Peak,
): Promise<void> {
  const up = {
    ours: [] as number[],
    raw: [] as number[],
    chunks: [] as number[],
    puts: [] as number[],
    md5: [] as number[],
    peak: [] as number[],
    md5Peak: [] as number[],
    rawPeak: [] as number[],
    anon: [] as number[],
    md5Anon: [] as number[],
  };
  const down = {
    ours: [] as number[],
    raw: [] as number[],
    peak: [] as number[],
    rawPeak: [] as number[],
    anon: [] as number[],
    rawAnon: [] as number[],
  };
  for (let i = 0; i < RUNS; i++) {
    await call("prepare", serviceOrigin, FILE_MB);
    peak?.reset();
    up.md5.push(await call<number>("md5"));
    if (peak) {
      up.md5Peak.push(peak.growthKb());
      up.md5Anon.push(peak.anonKb());
    }
    for (const road of i % 2 === 0
      ? (["raw", "chunks", "ours"] as const)
      : (["ours", "chunks", "raw"] as const)) {
      peak?.reset();
      if (road === "chunks") {
        up.chunks.push(await call<number>("rawChunkedUpload", storage));
        if (peak) peak.anonKb();
      } else if (road === "ours") {
        const { ms, putMs } = await call<{ ms: number; putMs: number }>("upload");
        up.ours.push(ms);
        up.puts.push(putMs);
        if (peak) {
          up.peak.push(peak.growthKb());
          up.anon.push(peak.anonKb());
        }
      } else {
        up.raw.push(await call<number>("rawUpload", storage));
        if (peak) {
          up.rawPeak.push(peak.growthKb());
          peak.anonKb();
        }
      }
    }
    const url = files.addBook(`bench-${engine}-${i}`, Buffer.alloc(FILE_MB * 1024 * 1024, i + 1));
    for (const road of i % 2 === 0 ? (["ours", "raw"] as const) : (["raw", "ours"] as const)) {
      peak?.reset();
      if (road === "ours") {
        down.ours.push(await call<number>("download", url));
        if (peak) {
          down.peak.push(peak.growthKb());
          down.anon.push(peak.anonKb());
        }
      } else {
        down.raw.push(await call<number>("rawDownload", url));
        if (peak) {
          down.rawPeak.push(peak.growthKb());
          down.rawAnon.push(peak.anonKb());
        }
      }
    }
    await call("clean");
    files.forget();
  }
  const md5 = median(up.md5);
  const ours = median(up.ours);
  const raw = median(up.raw);
  report(
    `${engine}: ${FILE_MB} MB upload through runTransfer ${ours.toFixed(0)} ms (MD5 ${md5.toFixed(0)} ms of it) vs one raw PUT ${raw.toFixed(0)} ms: x${(ours / raw).toFixed(2)}, without the MD5 x${((ours - md5) / raw).toFixed(2)}`,
  );
  report(
    `${engine}: the same Blob as 20 raw PUTs of 5 MiB one after another ${median(up.chunks).toFixed(0)} ms: x${(median(up.chunks) / raw).toFixed(2)} of one raw PUT; the runner without its MD5 x${((ours - md5) / median(up.chunks)).toFixed(2)} of those PUTs, its own PUTs ${median(up.puts).toFixed(0)} ms`,
  );
  report(
    `${engine}: ${FILE_MB} MB download through downloadFile and the file system ${median(down.ours).toFixed(0)} ms vs raw fetch and IndexedDB put ${median(down.raw).toFixed(0)} ms: x${(median(down.ours) / median(down.raw)).toFixed(2)}`,
  );
  if (peak)
    report(
      `${engine}: web process peak anonymous memory above its start (file pages excluded): MD5 alone ${mib(up.md5Anon)} MiB, upload ${mib(up.anon)} MiB, download ${mib(down.anon)} MiB (raw fetch and put ${mib(down.rawAnon)} MiB)`,
    );
  if (peak)
    report(
      `${engine}: web process peak RSS above its start: MD5 alone ${mib(up.md5Peak)} MiB, upload ${mib(up.peak)} MiB (raw PUT ${mib(up.rawPeak)} MiB), download ${mib(down.peak)} MiB (raw fetch and put ${mib(down.rawPeak)} MiB); file ${FILE_MB} MiB, chunk 5 MiB`,
    );
}

describe.skipIf(!existsSync(launcherBinary))("WebKitGTK (our binary)", () => {
  let service: AccountService;
  let files: FileService;
  let storage: ObjectStorage;
  let shell: LaunchedShell;
  const call: PageCall = <T>(name: string, ...args: unknown[]) =>
    callPage<T>(shell.session, "transferBench", name, args);
  const webProcesses = () => descendantsNamed(shell.driver.process.pid, "WebKitWebProcess");
  const status = (pid: number, field: string) =>
    Number(new RegExp(`${field}:\\s+(\\d+)`).exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? 0);
  let start = 0;
  let anonStart = 0;
  let anonMax = 0;
  let sampler: ReturnType<typeof setInterval> | undefined;
  const anon = () => webProcesses().reduce((sum, pid) => sum + status(pid, "RssAnon"), 0);
  const peak: Peak = {
    // Writing 5 to clear_refs resets the peak resident size (VmHWM) to the current one; the
    // anonymous part has no peak of its own and is sampled.
    reset: () => {
      start = webProcesses().reduce((sum, pid) => sum + status(pid, "VmRSS"), 0);
      webProcesses().forEach((pid) => writeFileSync(`/proc/${pid}/clear_refs`, "5"));
      anonStart = anonMax = anon();
      clearInterval(sampler);
      sampler = setInterval(() => (anonMax = Math.max(anonMax, anon())), 10);
    },
    growthKb: () => webProcesses().reduce((sum, pid) => sum + status(pid, "VmHWM"), 0) - start,
    anonKb: () => {
      clearInterval(sampler);
      return Math.max(anonMax, anon()) - anonStart;
    },
  };

  beforeAll(async () => {
    service = await AccountService.start();
    files = createFileService({ storageOrigin: () => storage.origin });
    storage = await startObjectStorage(files, service.tls);
    service.mount(fileServiceMount(files));
    shell = await launchServiceShell(service);
    await shell.session.setTimeouts({ script: 900_000 });
    await shell.session.execute(bundle);
  });
  afterAll(async () => {
    await shell?.stop();
    shell?.home.remove();
    await storage?.close();
    await service?.stop();
  });

  it("uploads and downloads a 100 MB book", async () => {
    await transferBench("WebKitGTK", call, files, service.origin, storage.origin, peak);
  });
});

describe("Chromium", () => {
  let browser: Browser;
  let page: Page;
  let server: Server;
  let files: FileService;
  let storage: ObjectStorage;
  const call = playwrightCall(() => page, "transferBench");

  beforeAll(async () => {
    files = createFileService({ storageOrigin: () => storage.origin });
    storage = await startObjectStorage(files);
    const mounted = fileServiceMount(files);
    server = createServer((request, response) => {
      const chunks: Buffer[] = [];
      request.on("data", (chunk: Buffer) => chunks.push(chunk));
      request.on("end", () => {
        if (mounted(request, response, Buffer.concat(chunks).toString("utf8"))) return;
        response
          .writeHead(200, { "content-type": "text/html" })
          .end("<!doctype html><title>transfer bench</title>");
      });
    });
    await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
    browser = await launchChromium();
    page = await browser.newPage();
    page.on("pageerror", (error) => console.log(`[page] ${error.message}`));
    await page.goto(`http://127.0.0.1:${(server.address() as AddressInfo).port}/`);
    await page.addScriptTag({ content: bundle });
  });
  afterAll(async () => {
    await browser?.close();
    await storage?.close();
    server?.closeAllConnections();
    await new Promise<void>((r) => (server ? server.close(() => r()) : r()));
  });

  it("uploads and downloads a 100 MB book", async () => {
    const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    await transferBench("Chromium", call, files, origin, storage.origin);
  });
});
