// The podcast player's hand-over in our binary and in Chromium: from a segment's `ended` to the
// next one's `playing` over 50 short segments, against two prepared audio elements played back to
// back in the same page and run (p50, p95 and their ratio), and the most audio elements alive at
// once; then the player over 300 segments: the most elements alive, and in Chromium the heap after
// a collection at its start and at its end.
import { existsSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import type { Browser, CDPSession } from "playwright-core";
import { afterAll, beforeAll, describe, it } from "vitest";
import { launchChromium } from "../tests/support/chromium";
import { createPodcastService, toneWav } from "../tests/support/podcastService";
import { launcherBinary } from "../tests/support/serviceShell";
import { bundleTestPage } from "../tests/support/testBundle";
import { benchInOurBinaryWithService, playwrightCall, type PageCall } from "./benchShell";

const SEGMENTS = 50;
const SEGMENT_MS = 250;
const ORDER = ["player", "baseline", "baseline", "player"] as const;

interface Result {
  p50: number;
  p95: number;
  count: number;
  most?: number;
}

describe.skipIf(!existsSync(launcherBinary))("podcast hand-over in our binary", () => {
  const bench = benchInOurBinaryWithService(
    () => bundleTestPage("bench/podcastPage.ts", "PodcastBench"),
    "podcastBench",
  );
  beforeAll(() => {
    const podcasts = createPodcastService(() => bench.service.origin);
    podcasts.add({
      podcastId: "bench",
      bookId: "b",
      title: "bench",
      state: "SUCCESS",
      ready: SEGMENTS,
      segmentMs: Array.from({ length: SEGMENTS }, () => SEGMENT_MS),
    });
    bench.service.mount(podcasts.handle);
  });

  it("ended to the next playing", async () => {
    await handOver("our binary", bench.call, bench.service.origin);
  });
});

const LONG = 300;

async function handOver(road: string, call: PageCall, origin: string): Promise<void> {
  const runs: Record<string, Result[]> = { player: [], baseline: [] };
  for (const kind of ORDER) runs[kind]!.push(await call<Result>(kind, origin, SEGMENTS, SEGMENT_MS));
  const mean = (list: Result[], key: "p50" | "p95") => list.reduce((sum, r) => sum + r[key], 0) / list.length;
  const p = (kind: string, key: "p50" | "p95") => mean(runs[kind]!, key);
  const most = Math.max(...runs.player!.map((r) => r.most ?? 0));
  console.log(
    `[bench] ${road}, ${SEGMENTS} segments of ${SEGMENT_MS} ms: player p50 ${p("player", "p50").toFixed(1)} ms, p95 ${p("player", "p95").toFixed(1)} ms; two prepared elements p50 ${p("baseline", "p50").toFixed(1)} ms, p95 ${p("baseline", "p95").toFixed(1)} ms (ratio p50 ${(p("player", "p50") / p("baseline", "p50")).toFixed(2)}, p95 ${(p("player", "p95") / p("baseline", "p95")).toFixed(2)}); at most ${most} audio elements alive`,
  );
}

describe("podcast hand-over in Chromium", () => {
  let browser: Browser;
  let server: Server;
  let origin = "";
  let call: PageCall;
  let cdp: CDPSession;
  beforeAll(async () => {
    // The segments from a server of this test, all of the same length.
    const wav = toneWav(SEGMENT_MS, [0]);
    server = createServer((request, response) => {
      if (!/^\/podcast-audio\/bench\/\d+\.wav$/.test(request.url ?? "")) {
        response
          .writeHead(200, { "Content-Type": "text/html" })
          .end("<!doctype html><html><body></body></html>");
        return;
      }
      response.writeHead(200, { "Content-Type": "audio/wav", "Content-Length": wav.length }).end(wav);
    });
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    browser = await launchChromium(["--autoplay-policy=no-user-gesture-required"]);
    const page = await browser.newPage();
    await page.goto(`${origin}/`);
    await page.addScriptTag({ content: await bundleTestPage("bench/podcastPage.ts", "PodcastBench") });
    cdp = await page.context().newCDPSession(page);
    call = playwrightCall(() => page, "podcastBench");
  });
  afterAll(async () => {
    await browser?.close();
    await new Promise<void>((resolve) => (server ? server.close(() => resolve()) : resolve()));
  });

  it("ended to the next playing", async () => {
    await handOver("Chromium", call, origin);
  });

  it(`over ${LONG} segments`, async () => {
    const heap = async () => {
      await cdp.send("HeapProfiler.collectGarbage");
      return (await cdp.send("Runtime.getHeapUsage")).usedSize / 1_048_576;
    };
    await call("player", origin, 20, SEGMENT_MS);
    const before = await heap();
    const long = call<Result>("player", origin, LONG, SEGMENT_MS);
    const samples: number[] = [];
    let settled = false;
    void long.finally(() => (settled = true));
    while (!settled) {
      samples.push(await heap());
      await new Promise((resolve) => setTimeout(resolve, 5_000));
    }
    const result = await long;
    const after = await heap();
    console.log(
      `[bench] Chromium, ${LONG} segments of ${SEGMENT_MS} ms: at most ${result.most} audio elements alive; heap after a collection ${before.toFixed(2)} MB before, ${samples.map((mb) => mb.toFixed(2)).join("/")} MB while playing, ${after.toFixed(2)} MB after`,
    );
  });
});
