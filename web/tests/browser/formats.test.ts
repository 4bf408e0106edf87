// MOBI 6, KF8, FB2 and comic books in Chromium: each opened in a `vellis-view` on the engine's test
// page to its first "relocate", and hostile payloads written into each format left inert.
import { rmSync } from "node:fs";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium, recordViolations } from "../support/chromium";
import { CANARY } from "../support/hostileEpub";
import { cbzFile, hostileFormatBooks } from "../support/formatFixtures";
import { startStaticServer, type StaticServer } from "../support/staticServer";
import { buildTestSite } from "../support/testBundle";

type EngineTest = Record<string, (...args: never[]) => unknown>;

let outDir: string;
let server: StaticServer;
let browser: Browser;

beforeAll(async () => {
  outDir = await buildTestSite("tests/support/engineTestPage.html");
  server = await startStaticServer({ root: outDir });
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

async function openPage(): Promise<{ context: BrowserContext; page: Page }> {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  await recordViolations(context);
  const page = await context.newPage();
  await page.goto(`${server.origin}/index.html`);
  await page.waitForSelector("html[data-ready]");
  return { context, page };
}

const call = <T>(page: Page, name: string, ...args: unknown[]): Promise<T> =>
  page.evaluate(
    ([n, a]) => (window as unknown as { engineTest: EngineTest }).engineTest[n as string]!(...(a as never[])),
    [name, args] as const,
  ) as Promise<T>;

const open = (page: Page, bytes: Uint8Array, name: string) =>
  call<{ location: { section: { current: number; total: number }; text: string; fraction?: number } }>(
    page,
    "open",
    Buffer.from(bytes).toString("base64"),
    name,
  );

describe("format books in Chromium", () => {
  let context: BrowserContext;
  let page: Page;
  beforeAll(async () => {
    ({ context, page } = await openPage());
  });
  afterAll(async () => {
    await context?.close();
  });

  it.each(hostileFormatBooks())(
    "opens a hostile %s book to its first relocate and runs nothing of it",
    async (_, name, build) => {
      const state = await open(page, await build(), name);
      expect(state.location.section.current).toBe(0);
      expect(state.location.text).toContain("Hostile book");
      // Progress through the book is told for every format.
      expect(state.location.fraction).toBeGreaterThanOrEqual(0);
      const frame = await call<{ scripts: number; policy: string; policyFirst: boolean }>(page, "frameInfo");
      expect(frame.scripts).toBe(0);
      expect(frame.policy).toContain("script-src 'none'");
      for (const id of ["handler", "js"]) await call(page, "click", id).catch(() => undefined);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      expect(
        await page.evaluate((n) => (window as unknown as Record<string, unknown>)[n], CANARY),
      ).toBeUndefined();
      expect(page.url()).toBe(`${server.origin}/index.html`);
    },
  );

  it("opens a comic book to its first relocate", async () => {
    const state = await open(page, await cbzFile(["page2.png", "PAGE01.PNG"]), "book.cbz");
    expect(state.location.section).toMatchObject({ current: 0, total: 2 });
    expect(state.location.fraction).toBeGreaterThan(0);
  });
});
