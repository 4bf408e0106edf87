// File-transfer benchmarks in our binary (WebKitGTK, the service launcher against the account
// stand-in with the file stand-in mounted and the object storage on a second origin over TLS) and
// in Chromium, each against raw fetch in the same page and run (medians of alternating runs): a
// 100 MB book uploaded through the transfer runner (MD5, direct upload, 20 pre-signed PUTs,
// binding) against one raw PUT of the same Blob to the same storage, with the MD5's time apart; the
// same file downloaded through `downloadFile` and the file system against a raw fetch and a raw
// IndexedDB put; for each road the peak memory above its start of WebKit's web process or
// Chromium's renderer (and Chromium's page heap), where the upload must stay within a few chunks.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { join, resolve } from "node:path";
import type { Browser, CDPSession, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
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
const CHUNK_KB = 5 * 1024;
const RUNS = Number(process.env.QV_BENCH_RUNS ?? 4);
let bundle: string;

const mib = (kb: number[]) => (median(kb) / 1024).toFixed(1);
const results: string[] = [];
const report = (line: string) => {
  results.push(line);
  console.log(line);
};

/** Growth above the start of a measurement, in kB. */
interface Growth {
  /** Peak resident memory, file pages included. */
  rss: number;
  /** Peak anonymous resident memory (file pages excluded), sampled. */
  anon: number;
  /** Peak JavaScript heap with its array buffers' backing stores, sampled (Chromium only). */
  heap?: number;
}

interface Peak {
  reset(): Promise<void>;
  read(): Promise<Growth>;
}

const status = (pid: number, field: string) => {
  try {
    return Number(
      new RegExp(`${field}:\\s+(\\d+)`).exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? 0,
    );
  } catch {
    return 0;
  }
};

interface PageHeap {
  /** The page's JavaScript heap with its array buffers' backing stores, in bytes. */
  read(): Promise<number>;
  /** A full collection, so that a measurement starts from what is live. */
  collect(): Promise<void>;
}

/**
 * The peak growth of the processes `pids` names, and of the page's heap where `heap` reads it.
 * Writing 5 to clear_refs resets the peak resident size (VmHWM) to the current one;
 * the anonymous part and the heap have no peak of their own and are sampled.
 */
function processPeak(pids: () => number[], heap?: PageHeap): Peak {
  const sum = (field: string) => pids().reduce((total, pid) => total + status(pid, field), 0);
  let start = 0;
  let anonStart = 0;
  let anonMax = 0;
  let heapStart = 0;
  let heapMax = 0;
  let sampler: ReturnType<typeof setInterval> | undefined;
  let heapSampler: ReturnType<typeof setInterval> | undefined;
  let heapBusy = false;
  const sampleHeap = async () => {
    if (!heap || heapBusy) return;
    heapBusy = true;
    try {
      heapMax = Math.max(heapMax, await heap.read());
    } finally {
      heapBusy = false;
    }
  };
  const stop = () => {
    clearInterval(sampler);
    clearInterval(heapSampler);
  };
  // The last road's garbage, freed while the next one runs, would hide what that one takes: every
  // measurement starts once the resident size has held still for a second (or after 15 s).
  const settle = async () => {
    let last = sum("VmRSS");
    for (let steady = 0, tries = 0; steady < 4 && tries < 60; tries++) {
      await new Promise((resolve) => setTimeout(resolve, 250));
      const now = sum("VmRSS");
      steady = Math.abs(now - last) < 1024 ? steady + 1 : 0;
      last = now;
    }
  };
  return {
    async reset() {
      stop();
      await heap?.collect();
      await settle();
      if (heap) heapStart = heapMax = await heap.read();
      start = sum("VmRSS");
      pids().forEach((pid) => writeFileSync(`/proc/${pid}/clear_refs`, "5"));
      anonStart = anonMax = sum("RssAnon");
      sampler = setInterval(() => (anonMax = Math.max(anonMax, sum("RssAnon"))), 10);
      if (heap) heapSampler = setInterval(() => void sampleHeap(), 20);
    },
    async read() {
      stop();
      const growth: Growth = {
        rss: sum("VmHWM") - start,
        anon: Math.max(anonMax, sum("RssAnon")) - anonStart,
      };
      if (heap) {
        await sampleHeap();
        growth.heap = (Math.max(heapMax, await heap.read()) - heapStart) / 1024;
      }
      return growth;
    },
  };
}

beforeAll(async () => {
  bundle = await bundleTestPage("bench/transferPage.ts", "TransferBench", {
    "process.env.NODE_ENV": JSON.stringify("production"),
  });
});
afterAll(() => {
  mkdirSync(join(webRoot, "test-results"), { recursive: true });
  writeFileSync(join(webRoot, "test-results", "transfer-bench.txt"), `${results.join("\n")}\n`);
});

type Road = "md5" | "ours" | "raw" | "chunks" | "download" | "rawDownload";

async function transferBench(
  engine: string,
  call: PageCall,
  files: FileService,
  serviceOrigin: string,
  storage: string,
  peak: Peak,
): Promise<void> {
  const ms: Record<Road | "puts", number[]> = {
    md5: [],
    ours: [],
    raw: [],
    chunks: [],
    puts: [],
    download: [],
    rawDownload: [],
  };
  const memory = Object.fromEntries(
    Object.keys(ms).map((road) => [road, { rss: [], anon: [], heap: [] }]),
  ) as unknown as Record<Road, { rss: number[]; anon: number[]; heap: number[] }>;
  const measured = async (road: Road, work: () => Promise<number>) => {
    await peak.reset();
    ms[road].push(await work());
    const growth = await peak.read();
    memory[road].rss.push(growth.rss);
    memory[road].anon.push(growth.anon);
    if (growth.heap !== undefined) memory[road].heap.push(growth.heap);
  };
  for (let i = 0; i < RUNS; i++) {
    await call("prepare", serviceOrigin, FILE_MB);
    await measured("md5", () => call<number>("md5"));
    for (const road of i % 2 === 0
      ? (["raw", "chunks", "ours"] as const)
      : (["ours", "chunks", "raw"] as const)) {
      if (road === "chunks") await measured(road, () => call<number>("rawChunkedUpload", storage));
      else if (road === "raw") await measured(road, () => call<number>("rawUpload", storage));
      else
        await measured(road, async () => {
          const { ms: total, putMs } = await call<{ ms: number; putMs: number }>("upload");
          ms.puts.push(putMs);
          return total;
        });
    }
    const url = files.addBook(`bench-${engine}-${i}`, Buffer.alloc(FILE_MB * 1024 * 1024, i + 1));
    for (const road of i % 2 === 0
      ? (["download", "rawDownload"] as const)
      : (["rawDownload", "download"] as const))
      await measured(road, () => call<number>(road, url));
    await call("clean");
    files.forget();
  }
  const md5 = median(ms.md5);
  const ours = median(ms.ours);
  const raw = median(ms.raw);
  const range = (values: number[]) =>
    `${(Math.min(...values) / 1024).toFixed(1)}-${(Math.max(...values) / 1024).toFixed(1)}`;
  const figure = (road: Road, kind: keyof Growth) =>
    `${mib(memory[road][kind])} MiB (${range(memory[road][kind])})`;
  report(
    `${engine}: ${FILE_MB} MB upload through runTransfer ${ours.toFixed(0)} ms (MD5 ${md5.toFixed(0)} ms of it) vs one raw PUT ${raw.toFixed(0)} ms: x${(ours / raw).toFixed(2)}, without the MD5 x${((ours - md5) / raw).toFixed(2)}`,
  );
  report(
    `${engine}: the same Blob as 20 raw PUTs of 5 MiB one after another ${median(ms.chunks).toFixed(0)} ms: x${(median(ms.chunks) / raw).toFixed(2)} of one raw PUT; the runner without its MD5 x${((ours - md5) / median(ms.chunks)).toFixed(2)} of those PUTs, its own PUTs ${median(ms.puts).toFixed(0)} ms`,
  );
  report(
    `${engine}: ${FILE_MB} MB download through downloadFile and the file system ${median(ms.download).toFixed(0)} ms vs raw fetch and IndexedDB put ${median(ms.rawDownload).toFixed(0)} ms: x${(median(ms.download) / median(ms.rawDownload)).toFixed(2)}`,
  );
  const owner = engine === "Chromium" ? "renderer" : "web process";
  const kinds: [keyof Growth, string][] = [
    ["rss", "peak RSS"],
    ["anon", "peak anonymous memory (file pages excluded)"],
  ];
  if (memory.md5.heap.length) kinds.push(["heap", "peak JavaScript heap with array buffers"]);
  for (const [kind, label] of kinds)
    report(
      `${engine}: ${owner} ${label} above its start, median (range) of ${RUNS}: MD5 alone ${figure("md5", kind)}, upload ${figure("ours", kind)}, raw PUT ${figure("raw", kind)}, 20 raw PUTs ${figure("chunks", kind)}, download ${figure("download", kind)}, raw fetch and put ${figure("rawDownload", kind)}; file ${FILE_MB} MiB, chunk 5 MiB`,
    );
  // The upload holds a few chunks, never the file: at most four above the raw PUT's growth.
  expect(median(memory.ours.rss) - median(memory.raw.rss)).toBeLessThan(4 * CHUNK_KB);
}

describe.skipIf(!existsSync(launcherBinary))("WebKitGTK (our binary)", () => {
  let service: AccountService;
  let files: FileService;
  let storage: ObjectStorage;
  let shell: LaunchedShell;
  const call: PageCall = <T>(name: string, ...args: unknown[]) =>
    callPage<T>(shell.session, "transferBench", name, args);
  const peak = processPeak(() => descendantsNamed(shell.driver.process.pid, "WebKitWebProcess"));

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
  let cdp: CDPSession;
  const call = playwrightCall(() => page, "transferBench");
  const renderers = () =>
    descendantsNamed(process.pid, "/chromium").filter((pid) =>
      readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("--type=renderer"),
    );
  const peak = processPeak(renderers, {
    read: async () => {
      const heap = await cdp.send("Runtime.getHeapUsage");
      return heap.usedSize + heap.embedderHeapUsedSize + heap.backingStorageSize;
    },
    collect: async () => {
      await cdp.send("HeapProfiler.collectGarbage");
    },
  });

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
    cdp = await page.context().newCDPSession(page);
  });
  afterAll(async () => {
    await browser?.close();
    await storage?.close();
    server?.closeAllConnections();
    await new Promise<void>((r) => (server ? server.close(() => r()) : r()));
  });

  it("uploads and downloads a 100 MB book", async () => {
    const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    await transferBench("Chromium", call, files, origin, storage.origin, peak);
  });
});
