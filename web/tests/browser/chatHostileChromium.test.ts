// Hostile answers in Chromium: answers, cited passages and a stored message written by someone else
// pass through the assistant's session, stream reader and sanitiser as the panel shows them; no
// markup runs (`window.__pwned` stays unset), no remote image loads (the loopback beacon gets no
// request), no element able to run or fetch survives and links keep only http(s) targets.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { hostileAnswersRoad, startBeacon } from "../support/chatHostileCases";
import { launchChromium } from "../support/chromium";
import { bundleTestPage } from "../support/testBundle";

let browser: Browser;
let page: Page;
let beacon: Awaited<ReturnType<typeof startBeacon>>;

beforeAll(async () => {
  beacon = await startBeacon();
  const bundle = await bundleTestPage("tests/support/chatAnswerPage.tsx", "ChatAnswerPage");
  browser = await launchChromium();
  page = await browser.newPage();
  await page.setContent("<!doctype html><html><body></body></html>");
  await page.addScriptTag({ content: bundle });
});
afterAll(async () => {
  await browser?.close();
  await beacon?.close();
});

const call = <T>(name: string, ...args: unknown[]) =>
  page.evaluate(
    ([fn, rest]) =>
      (window as unknown as Record<string, Record<string, (...a: unknown[]) => Promise<unknown>>>)
        .chatAnswerPage![fn]!(...rest),
    [name, args] as const,
  ) as Promise<T>;

describe("hostile answers in Chromium", () => {
  it("runs nothing and loads nothing: in a chunk, split over chunks, in a passage, in a stored message", async () => {
    await hostileAnswersRoad(call, beacon.url);
    expect(beacon.hits).toEqual([]);
  });
});
