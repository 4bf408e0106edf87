// Reading time in Chromium under a fake clock: the built application signed in through a fake of
// the shell whose request context points at the account-service stand-in. Reading with activity
// sends an interval every two minutes and the rest on closing; ten minutes without activity end
// the interval at that moment and nothing is counted until the reader is active again; an interval
// ended while offline stays unsent and goes when the window comes online.
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { installFakeShell, launchChromium } from "../support/chromium";
import { buildEpub } from "../support/epub";
import { poll } from "../support/processes";
import { goInside, waitForOpen } from "../support/readerRoad";
import { serviceBridge, signedInShell } from "../support/serviceBridge";
import { distDir, startStaticServer, type StaticServer } from "../support/staticServer";
import { createSyncService } from "../support/syncService";

const TITLE = "Clocked Book";
const INTERVALS = "/api/stat/reading/intervalDot";
const MINUTE = 60_000;

interface Sent {
  startTime: number;
  endTime: number;
}

let browser: Browser;
let server: StaticServer;
let service: AccountService;
let context: BrowserContext | undefined;
let epub: Buffer;

beforeAll(async () => {
  service = await AccountService.start();
  service.mount(createSyncService().handle);
  server = await startStaticServer({ root: process.env.QV_WEB_DIST ?? distDir });
  browser = await launchChromium();
  epub = Buffer.from(
    await buildEpub({
      title: TITLE,
      chapters: [{ id: "c1", title: "One", body: `<p>${"word ".repeat(60)}marker-1-1</p>` }],
    }),
  );
});
afterAll(async () => {
  await context?.close();
  await browser?.close();
  await server?.close();
  await service?.stop();
});

/** Every interval the stand-in was sent, in order. */
const sent = (): Sent[] => service.requestsTo(INTERVALS).flatMap((r) => JSON.parse(r.body) as Sent[]);

/** The account's stored book with this title: its hash, once imported. */
const storedHash = (page: Page) =>
  page.evaluate(
    ([database, title]) =>
      new Promise<string | undefined>((resolve) => {
        const open = indexedDB.open(database);
        open.onerror = () => resolve(undefined);
        open.onsuccess = () => {
          const db = open.result;
          if (!db.objectStoreNames.contains("books")) return (db.close(), resolve(undefined));
          const request = db.transaction("books").objectStore("books").getAll();
          request.onsuccess = () => {
            db.close();
            const books = request.result as { value: { hash: string; title: string } }[];
            resolve(books.find((b) => b.value.title === title)?.value.hash);
          };
          request.onerror = () => resolve(undefined);
        };
      }),
    [service.accountId, TITLE] as const,
  );

/**
 * The open book's stored intervals (ms) in any profile database. A request that is in flight while
 * the fake clock jumps minutes ahead times out, so what was counted is read from the store.
 */
const storedIntervals = (page: Page) =>
  page.evaluate(async () => {
    type Stored = { startTime: number; endTime: number; s1: number };
    for (const { name } of await indexedDB.databases()) {
      const found = await new Promise<Stored[] | null>((resolve) => {
        const open = indexedDB.open(name!);
        open.onerror = () => resolve(null);
        open.onsuccess = () => {
          const db = open.result;
          if (!db.objectStoreNames.contains("settings")) return (db.close(), resolve(null));
          const request = db.transaction("settings").objectStore("settings").getAll();
          request.onsuccess = () => {
            db.close();
            const records = request.result as { id: string; value?: { readingIntervals?: object } }[];
            const config = records.find(
              (r) => String(r.id).startsWith("config:") && r.value?.readingIntervals,
            );
            resolve(config ? (Object.values(config.value!.readingIntervals!).flat() as Stored[]) : null);
          };
        };
      });
      if (found) return found;
    }
    return [];
  });

/** Activity in the book's own frame, which the page's document never hears. */
const moveInFrame = (page: Page) =>
  page.evaluate(() => {
    const view = document.querySelector("vellis-view") as
      (HTMLElement & { renderer: { getContents(): { doc: Document }[] } }) | null;
    view!.renderer.getContents()[0]!.doc.dispatchEvent(new MouseEvent("mousemove", { bubbles: true }));
  });

/** A fresh signed-in page on a fake clock, the book imported and open; the clock is then paused. */
async function openBook(): Promise<Page> {
  await context?.close();
  context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1200, height: 800 } });
  await installFakeShell(context, signedInShell(service, serviceBridge(service, { account: true })));
  const page = await context.newPage();
  await page.clock.install();
  await page.goto(`${server.origin}/library`);
  await page
    .locator('input[type="file"]')
    .first()
    .setInputFiles({ name: "clocked.epub", mimeType: "application/epub+zip", buffer: epub });
  const hash = await poll(() => storedHash(page), { what: "the imported book", timeoutMs: 30_000 });
  await goInside(page, `/reader?ids=${hash}`);
  await waitForOpen(page);
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1_000));
  return page;
}

describe("reading time in Chromium under a fake clock", () => {
  it("counts 2 min 30 s of active reading, then nothing while idle until activity returns", async () => {
    service.statisticsCodes = [0];
    const before = service.requestsTo(INTERVALS).length;
    const page = await openBook();

    // Active for 2 min 30 s: the ticker sends the first two minutes on its own.
    for (const step of [MINUTE, MINUTE, MINUTE / 2]) {
      await page.clock.runFor(step);
      await moveInFrame(page);
    }
    await poll(() => service.requestsTo(INTERVALS).length > before, { what: "the two-minute interval" });
    const [first] = sent().slice(-1);
    expect(first!.endTime - first!.startTime).toBeGreaterThanOrEqual(119);
    expect(first!.endTime - first!.startTime).toBeLessThanOrEqual(122);
    const active = await page.evaluate(() => Date.now());

    // Fifteen minutes without activity: the interval ends ten minutes after the last activity.
    await page.clock.runFor(15 * MINUTE);
    const idleAt = active + 600 * 1000;
    await poll(async () => (await storedIntervals(page)).some((i) => i.endTime >= idleAt - 1000), {
      what: "the interval ended by idleness",
    });
    const resumed = await page.evaluate(() => Date.now());
    await moveInFrame(page);
    await page.clock.runFor(MINUTE / 2);
    await goInside(page, "/library");
    await poll(() => sent().some((i) => i.startTime >= Math.floor(resumed / 1000)), {
      what: "the interval after idleness sent",
    });

    const stored = await storedIntervals(page);
    const opened = stored[0]!.startTime;
    // Nothing counted between the moment idleness began and the return of activity.
    expect(stored.filter((i) => i.endTime > idleAt + 1000 && i.startTime < resumed)).toEqual([]);
    const counted = stored.reduce((sum, i) => sum + i.endTime - i.startTime, 0);
    expect(Math.abs(counted - (idleAt - opened + MINUTE / 2))).toBeLessThanOrEqual(2_000);
  });

  it("keeps an interval ended offline and sends it when the window comes online", async () => {
    service.statisticsCodes = [0];
    const page = await openBook();
    const before = service.requestsTo(INTERVALS).length;
    await context!.setOffline(true);
    await moveInFrame(page);
    await page.clock.runFor(2 * MINUTE);
    await poll(async () => (await storedIntervals(page)).some((i) => i.s1 === 0), {
      what: "the unsent interval stored",
    });
    expect(service.requestsTo(INTERVALS).length).toBe(before);

    await context!.setOffline(false);
    await poll(() => service.requestsTo(INTERVALS).length > before, { what: "the resend on online" });
    const resent = JSON.parse(service.requestsTo(INTERVALS)[before]!.body) as Sent[];
    expect(resent).toHaveLength(1);
    expect(resent[0]!.endTime - resent[0]!.startTime).toBeGreaterThanOrEqual(119);
  });
});
