// The assistant's streaming answer, in Chromium and in our binary: a 10,000-character Markdown answer
// with 40 citations in 500 chunks, streamed as one burst and 20 ms apart, against rendering the
// final answer once in the same page and run (render and commit time summed over the updates, its
// ratio, elapsed time, the longest task in Chromium and the longest gap between frames); in
// Chromium also the heap after a forced collection with 20 such answers shown against the empty
// conversation, beside their text's size.
import { existsSync } from "node:fs";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium } from "../tests/support/chromium";
import { launcherBinary } from "../tests/support/serviceShell";
import { bundleTestPage } from "../tests/support/testBundle";
import { ANSWER, answerEvents, CHUNKS, CITATIONS, LONG_LAST_ANSWER } from "./chatAnswer";
import { benchInOurBinary, median, playwrightCall, type PageCall } from "./benchShell";

const ROUNDS = 5;
const SPACED_RUNS = 2;
const GAP_MS = 20;
const MB = 1024 * 1024;

interface Run {
  elapsed: number;
  busy: number;
  longestFrameGap?: number;
  longestTask?: number | null;
  citations: number;
  text: string;
  final?: unknown;
}

const bundle = () => bundleTestPage("tests/support/chatAnswerPage.tsx", "ChatAnswerPage");

async function measure(call: PageCall, where: string): Promise<void> {
  const events = answerEvents();
  // One unmeasured run of each.
  const first = await call<Run>("streamAnswer", events, 0);
  await call<Run>("renderOnce", first.final);
  const burst: Run[] = [];
  const once: Run[] = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    burst.push(await call<Run>("streamAnswer", events, 0));
    once.push(await call<Run>("renderOnce", first.final));
  }
  // Spaced runs, taken in turn with the same stream whose open block is rendered whole each time.
  const spaced: Run[] = [];
  const spacedWhole: Run[] = [];
  for (let run = 0; run < SPACED_RUNS; run += 1) {
    spaced.push(await call<Run>("streamAnswer", events, GAP_MS));
    spacedWhole.push(await call<Run>("streamAnswer", events, GAP_MS, true));
  }
  await call("clear");
  const m = (runs: Run[], key: "elapsed" | "busy") => median(runs.map((r) => r[key]));
  const most = (runs: Run[], key: "longestFrameGap" | "longestTask") =>
    Math.max(...runs.map((r) => r[key] ?? 0));
  const hasTasks = burst[0]!.longestTask !== null && burst[0]!.longestTask !== undefined;
  const line = (name: string, runs: Run[]) =>
    `${name}: render ${m(runs, "busy").toFixed(1)} ms (ratio ${(m(runs, "busy") / m(once, "busy")).toFixed(2)}), elapsed ${m(runs, "elapsed").toFixed(0)} ms, longest frame gap ${most(runs, "longestFrameGap").toFixed(0)} ms${hasTasks ? `, longest task ${most(runs, "longestTask").toFixed(0)} ms` : ""}`;
  console.log(
    `[bench] ${where}, a ${ANSWER.length}-character answer with ${CITATIONS} citations in ${CHUNKS} chunks against the final answer rendered once (render ${m(once, "busy").toFixed(1)} ms, elapsed ${m(once, "elapsed").toFixed(1)} ms): ${line("one burst", burst)}; ${line(`${GAP_MS} ms apart`, spaced)}; ${line("the open block rendered whole instead", spacedWhole)} (shown in pieces against whole: ${(m(spaced, "busy") / m(spacedWhole, "busy")).toFixed(2)})`,
  );
  // The same with the answer whose last paragraph holds over 4,000 characters: that block stays
  // open for the last part of the stream.
  const longEvents = answerEvents(LONG_LAST_ANSWER);
  const longFirst = await call<Run>("streamAnswer", longEvents, 0);
  const longOnce: Run[] = [];
  for (let round = 0; round < ROUNDS; round += 1)
    longOnce.push(await call<Run>("renderOnce", longFirst.final));
  const longSpaced: Run[] = [];
  const longWhole: Run[] = [];
  for (let run = 0; run < SPACED_RUNS; run += 1) {
    longSpaced.push(await call<Run>("streamAnswer", longEvents, GAP_MS));
    longWhole.push(await call<Run>("streamAnswer", longEvents, GAP_MS, true));
  }
  await call("clear");
  const longLine = (name: string, runs: Run[]) =>
    `${name}: render ${m(runs, "busy").toFixed(1)} ms (ratio ${(m(runs, "busy") / m(longOnce, "busy")).toFixed(2)}), longest frame gap ${most(runs, "longestFrameGap").toFixed(0)} ms${hasTasks ? `, longest task ${most(runs, "longestTask").toFixed(0)} ms` : ""}`;
  console.log(
    `[bench] ${where}, the answer with a long last paragraph (render once ${m(longOnce, "busy").toFixed(1)} ms), ${GAP_MS} ms apart: ${longLine("shown in pieces", longSpaced)}; ${longLine("the open block rendered whole", longWhole)} (pieces against whole: ${(m(longSpaced, "busy") / m(longWhole, "busy")).toFixed(2)})`,
  );
  // Every run showed the whole answer with its citations numbered.
  for (const run of [...burst, ...spaced, ...spacedWhole, ...once, ...longOnce, ...longSpaced, ...longWhole])
    expect(run.citations).toBe(CITATIONS);
}

describe("streaming answer in Chromium", () => {
  let browser: Browser;
  let page: Page;
  beforeAll(async () => {
    const script = await bundle();
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 400, height: 900 } });
    await page.setContent("<!doctype html><html><body></body></html>");
    await page.addScriptTag({ content: script });
  });
  afterAll(async () => {
    await browser?.close();
  });

  it("renders as it streams against once", async () => {
    await measure(
      playwrightCall(() => page, "chatAnswerPage"),
      "Chromium",
    );
  });

  it("keeps only the answers after 20 of them", async () => {
    const call = playwrightCall(() => page, "chatAnswerPage");
    const cdp = await page.context().newCDPSession(page);
    const heap = async () => {
      await cdp.send("HeapProfiler.collectGarbage");
      return ((await cdp.send("Runtime.getHeapUsage")) as { usedSize: number }).usedSize;
    };
    const events = answerEvents();
    await call("streamMany", events, 2);
    await call("mountEmpty");
    const before = await heap();
    const { answers } = await call<{ answers: number }>("streamMany", events, 20);
    const after = await heap();
    await call("clear");
    const growth = after - before;
    // Each answer is held as its raw text and its rendered text (UTF-16), plus the sources.
    const text = 20 * ANSWER.length * 2;
    console.log(
      `[bench] Chromium, 20 streamed answers shown: heap after collection ${(before / MB).toFixed(2)} → ${(after / MB).toFixed(2)} MB (growth ${(growth / MB).toFixed(2)} MB, ${(growth / text).toFixed(1)}× their text's ${(text / MB).toFixed(2)} MB)`,
    );
    expect(answers).toBe(20);
  });
});

describe.skipIf(!existsSync(launcherBinary))("streaming answer in our binary", () => {
  const { call } = benchInOurBinary(bundle, "chatAnswerPage");
  it("renders as it streams against once", async () => {
    await measure(call, "our binary");
  });
});
