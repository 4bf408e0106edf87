// Sentence playback in Chromium, the same page as in our binary with its sentences from the
// synthesiser inside the page: the gap from one sentence's "ended" to the next one's "playing"
// over 200 sentences at rate 3 played by the streaming client against two pre-built elements
// played back to back, and how late words are reported against an animation-frame loop.
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, it } from "vitest";
import { chromiumPath } from "../tests/support/chromium";
import { bundleTestPage } from "../tests/support/testBundle";
import { playwrightCall, type PageCall } from "./benchShell";

interface Gaps {
  p50: number;
  p95: number;
  count: number;
  /** p50 of "ended" to the next play call, and of that call to "playing". */
  toPlay?: number;
  toPlaying?: number;
}
const COUNT = 200;
const RATE = 3;

describe("sentence playback in Chromium", () => {
  let browser: Browser;
  let page: Page;
  let call: PageCall;
  beforeAll(async () => {
    const script = await bundleTestPage("bench/readAloudPage.ts", "ReadAloudBench");
    browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--no-first-run",
        "--autoplay-policy=no-user-gesture-required",
      ],
    });
    page = await browser.newPage();
    await page.setContent("<!doctype html><html><body></body></html>");
    await page.addScriptTag({ content: script });
    call = playwrightCall(() => page, "readAloudBench");
  });
  afterAll(async () => {
    await browser?.close();
  });

  it("ended → playing", async () => {
    const fresh = await call<Gaps>("fresh", COUNT, RATE, true);
    const prebuilt = await call<Gaps>("prebuilt", COUNT, RATE);
    const ms = (g: Gaps) =>
      `p50 ${g.p50.toFixed(1)} ms (to play() ${g.toPlay?.toFixed(1)}, play() to "playing" ${g.toPlaying?.toFixed(1)}), p95 ${g.p95.toFixed(1)} ms over ${g.count}`;
    console.log(
      `[bench] Chromium, ${COUNT} sentences at rate ${RATE}: client (fresh element per sentence) ${ms(fresh)}; two pre-built elements back to back ${ms(prebuilt)}; p50 ratio ${(fresh.p50 / prebuilt.p50).toFixed(2)}`,
    );
  });

  it("word-highlight lag", async () => {
    const lag = await call<{ client: Gaps; frames: Gaps }>("wordLag", 40, true);
    const ms = (g: Gaps) => `p50 ${g.p50.toFixed(1)} ms, p95 ${g.p95.toFixed(1)} ms over ${g.count} words`;
    console.log(
      `[bench] Chromium, word reported past its start (media time, rate 1): client ticker ${ms(lag.client)}; animation-frame loop on the same element ${ms(lag.frames)}; p50 ratio ${(lag.client.p50 / lag.frames.p50).toFixed(2)}`,
    );
  });
});
