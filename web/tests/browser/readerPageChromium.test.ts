// The reader page in Chromium, over the whole application built with a handle on its page bus.
// Reopening in place: the translation injection's refresh event closes and reopens the view with
// the same book and settings at its last place; a request during a reopen runs once after it, and
// another book's request changes nothing. The section label stands over the visible text's edges,
// measured from the renderer, and follows them when the window narrows.
import { rmSync } from "node:fs";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { installFakeShell, launchChromium } from "../support/chromium";
import { buildEpub } from "../support/epub";
import { poll } from "../support/processes";
import { bookHash, goInside, readPosition, turnPages, waitForOpen } from "../support/readerRoad";
import { buildReaderTestSite } from "../support/readerTestSite";
import { startStaticServer, type StaticServer } from "../support/staticServer";

const INJECTION_REFRESH = "full-book-translate-section-injection-refresh";
const VIEW_RELOADED = "vellis-view-reloaded";

let site: string;
let browser: Browser;
let server: StaticServer;
let context: BrowserContext | undefined;
let epub: Buffer;

beforeAll(async () => {
  site = await buildReaderTestSite();
  server = await startStaticServer({ root: site });
  browser = await launchChromium();
  epub = Buffer.from(
    await buildEpub({
      title: "Reopen Book",
      chapters: [1, 2].map((n) => ({
        id: `c${n}`,
        title: `Chapter ${n}`,
        body: Array.from(
          { length: 40 },
          (_, i) => `<p>Chapter ${n} paragraph ${i} ${"word ".repeat(30)}marker-${n}-${i}</p>`,
        ).join("\n"),
      })),
    }),
  );
});
afterAll(async () => {
  await context?.close();
  await browser?.close();
  await server?.close();
  if (site) rmSync(site, { recursive: true, force: true });
});

type ReaderTest = {
  dispatch(name: string, detail: unknown): Promise<void>;
  hear(name: string): void;
  heard(): { name: string; detail: unknown }[];
};
const bus = <T>(page: Page, method: keyof ReaderTest, ...args: unknown[]) =>
  page.evaluate(
    ([name, rest]) =>
      (window as unknown as { readerTest: Record<string, (...a: unknown[]) => unknown> }).readerTest[
        name as string
      ]!(...(rest as unknown[])),
    [method, args] as const,
  ) as Promise<T>;

/** A new page with the book imported and open in the reader; answers the page and the book's key. */
async function openBook(): Promise<{ page: Page; hash: string }> {
  await context?.close();
  context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  await installFakeShell(context);
  const page = await context.newPage();
  await page.goto(`${server.origin}/library`);
  await page
    .locator('input[type="file"]')
    .first()
    .setInputFiles({ name: "reopen.epub", mimeType: "application/epub+zip", buffer: epub });
  const hash = await poll(() => bookHash(page, "Reopen Book"), {
    what: "the imported book",
    timeoutMs: 30_000,
  });
  await goInside(page, `/reader?ids=${hash}`);
  await waitForOpen(page);
  return { page, hash };
}

describe("reopen in place", () => {
  it("the injection refresh reopens the view at its last place, once more for a request during it", async () => {
    const { page, hash } = await openBook();
    const paged = await turnPages(page, 3);
    // The renderer the view has now is marked: a reopen gives the view a new one.
    await page.evaluate(() => {
      const view = document.querySelector("vellis-view") as HTMLElement & { renderer: object };
      Object.assign(view.renderer, { beforeReopen: true });
    });
    await bus(page, "hear", VIEW_RELOADED);

    await bus(page, "dispatch", INJECTION_REFRESH, { bookKey: `${hash}-other` });
    expect(await bus(page, "heard")).toEqual([]);

    // The second request arrives while the first reopen runs.
    await page.evaluate(
      ([name, key]) => {
        const { readerTest } = window as unknown as { readerTest: ReaderTest };
        return Promise.all([
          readerTest.dispatch(name, { bookKey: key }),
          readerTest.dispatch(name, { bookKey: key }),
        ]);
      },
      [INJECTION_REFRESH, hash] as const,
    );
    expect(await bus(page, "heard")).toEqual([
      { name: VIEW_RELOADED, detail: { bookKey: hash } },
      { name: VIEW_RELOADED, detail: { bookKey: hash } },
    ]);
    const after = await poll(
      async () => {
        const position = await readPosition(page);
        return position.cfi && position.word ? position : undefined;
      },
      { what: "the reopened view's place" },
    );
    expect(after).toEqual(paged);
    expect(
      await page.evaluate(() => {
        const views = document.querySelectorAll("vellis-view");
        const renderer = (views[0] as HTMLElement & { renderer: { beforeReopen?: boolean } }).renderer;
        return { views: views.length, marked: renderer.beforeReopen === true };
      }),
    ).toEqual({ views: 1, marked: false });
    expect(await page.locator(".reader-error-view").count()).toBe(0);
  });
});

/** The visible text's left and right edge and the section label's, in the page's coordinates. */
function edges(page: Page) {
  return page.evaluate(() => {
    const view = document.querySelector("vellis-view") as HTMLElement & {
      lastLocation: { range: Range | null } | null;
    };
    const range = view.lastLocation?.range;
    const frame = range?.startContainer.ownerDocument?.defaultView?.frameElement;
    const text = range?.getBoundingClientRect();
    const offset = frame?.getBoundingClientRect().left ?? 0;
    const label = document.querySelector(".reader-section-label")!.getBoundingClientRect();
    return {
      text: { left: offset + (text?.left ?? 0), right: offset + (text?.right ?? 0) },
      label: { left: label.left, right: label.right },
    };
  });
}

describe("content edges", () => {
  it.each([
    ["at opening", 1200],
    ["after the window narrowed", 900],
  ])("the section label stands over the visible text (%s)", async (_when, width) => {
    const { page } = await openBook();
    if (width !== 1200) {
      const before = await edges(page);
      await page.setViewportSize({ width, height: 800 });
      await poll(async () => ((await edges(page)).label.right !== before.label.right ? true : undefined), {
        what: "the label to follow the text",
      });
    }
    const measured = await poll(
      async () => {
        const now = await edges(page);
        return Math.abs(now.label.left - now.text.left) <= 2 ? now : undefined;
      },
      { what: "the label's left edge on the text's" },
    );
    // Lines end ragged before the column's edge, never past it.
    expect(measured.label.right).toBeGreaterThanOrEqual(measured.text.right - 1);
    expect(measured.label.right - measured.text.right).toBeLessThan(80);
    expect(measured.label.left).toBeGreaterThan(40);
  });
});
