// The view's own search matcher and read-aloud segmenter in Chromium: searches through every
// section with results redrawn after a reload, and the visibility events of the sentence being
// read in left-to-right and right-to-left books.
import { rmSync } from "node:fs";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe } from "vitest";
import { launchChromium } from "../support/chromium";
import { startStaticServer, type StaticServer } from "../support/staticServer";
import { buildTestSite } from "../support/testBundle";
import { overtakeCases, searchCases, visibilityCases, type PageCall } from "../support/viewHooksCases";

let outDir: string;
let server: StaticServer;
let browser: Browser;
let context: BrowserContext;
let page: Page;

beforeAll(async () => {
  outDir = await buildTestSite("tests/support/viewHooksTestPage.html");
  server = await startStaticServer({ root: outDir });
  browser = await launchChromium();
  context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  page = await context.newPage();
  await page.goto(`${server.origin}/index.html`);
  await page.waitForSelector("html[data-ready]");
});

afterAll(async () => {
  await context?.close();
  await browser?.close();
  await server?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

const call: PageCall = (name, ...args) =>
  page.evaluate(
    ([n, a]) =>
      (window as unknown as { viewHooks: Record<string, (...v: unknown[]) => unknown> }).viewHooks[
        n as string
      ]!(...(a as unknown[])),
    [name, args] as const,
  ) as never;

describe("the view's search in Chromium", () => searchCases(call));
describe("read-aloud visibility in Chromium", () => visibilityCases(call));
describe("moves overtaken in Chromium", () => overtakeCases(call));
