// Hostile answers in Chromium: answers, cited passages and a stored message written by someone else
// pass through the assistant's session, stream reader and sanitiser as the panel shows them; no
// markup runs (`window.__pwned` stays unset), no remote image loads (the loopback beacon gets no
// request), no element able to run or fetch survives and links keep only http(s) targets.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { hostileAnswersRoad } from "../support/chatHostileCases";
import { launchChromium } from "../support/chromium";
import { bundleTestPage } from "../support/testBundle";

let browser: Browser;
let page: Page;
let beacon: Server;
let beaconUrl = "";
const beaconHits: string[] = [];

beforeAll(async () => {
  beacon = createServer((request, response) => {
    beaconHits.push(request.url ?? "");
    response.end();
  });
  await new Promise<void>((resolve) => beacon.listen(0, "127.0.0.1", resolve));
  beaconUrl = `http://127.0.0.1:${(beacon.address() as AddressInfo).port}`;
  const bundle = await bundleTestPage("tests/support/chatAnswerPage.tsx", "ChatAnswerPage");
  browser = await launchChromium();
  page = await browser.newPage();
  await page.setContent("<!doctype html><html><body></body></html>");
  await page.addScriptTag({ content: bundle });
});
afterAll(async () => {
  await browser?.close();
  await new Promise((resolve) => beacon?.close(resolve));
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
    await hostileAnswersRoad(call, beaconUrl);
    expect(beaconHits).toEqual([]);
  });
});
