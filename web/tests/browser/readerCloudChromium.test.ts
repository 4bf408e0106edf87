// A book that exists only on the service opens in the reader: the built application in Chromium,
// signed in through a fake of the shell whose request context points at the account-service
// stand-in, with the shelf (sync) and file stand-ins on its origin and the object storage beside
// it. The shelf brings the book's entry; its first download fails and the retry brings the file.
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { installFakeShell, launchChromium } from "../support/chromium";
import { buildEpub } from "../support/epub";
import {
  createFileService,
  fileServiceMount,
  startObjectStorage,
  type FileService,
  type ObjectStorage,
} from "../support/fileService";
import { poll } from "../support/processes";
import { serviceBridge, signedInShell } from "../support/serviceBridge";
import { distDir, startStaticServer, type StaticServer } from "../support/staticServer";
import { createSyncService, type SyncService } from "../support/syncService";

const BOOK_ID = "cloud-book-1";

let browser: Browser;
let server: StaticServer;
let service: AccountService;
let sync: SyncService;
let files: FileService;
let storage: ObjectStorage;
let context: BrowserContext | undefined;
const fileAnswers: string[] = [];

beforeAll(async () => {
  service = await AccountService.start();
  files = createFileService({ storageOrigin: () => storage.origin });
  // Every answer the storage gave for a book file (method and status), in order.
  const storageOf = files.storage;
  files.storage = async (method, path, ...rest) => {
    const answer = await storageOf(method, path, ...rest);
    if (path.startsWith("/files/")) fileAnswers.push(`${method} ${answer.status}`);
    return answer;
  };
  storage = await startObjectStorage(files, service.tls);
  service.mount(fileServiceMount(files));
  sync = createSyncService();
  service.mount(sync.handle);
  server = await startStaticServer({ root: process.env.QV_WEB_DIST ?? distDir });
  browser = await launchChromium();
});
afterAll(async () => {
  await context?.close();
  await browser?.close();
  await server?.close();
  await storage?.close();
  await service?.stop();
});

/** The page signed in as the stand-in's account: the shell's summary, session and request context. */
async function signedInPage(): Promise<Page> {
  context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1200, height: 800 } });
  const bridge = serviceBridge(service, { account: true });
  await installFakeShell(context, signedInShell(service, bridge));
  return context.newPage();
}

/** Whether the account's database holds the service's entry of the book. */
function shelfHolds(page: Page, database: string, bookId: string): Promise<boolean> {
  return page.evaluate(
    ([name, id]) =>
      new Promise<boolean>((resolve) => {
        const open = indexedDB.open(name);
        open.onerror = () => resolve(false);
        open.onsuccess = () => {
          const db = open.result;
          if (!db.objectStoreNames.contains("books")) {
            db.close();
            return resolve(false);
          }
          const request = db.transaction("books").objectStore("books").getAll();
          request.onsuccess = () => {
            db.close();
            resolve((request.result as { value: { bookId?: string } }[]).some((b) => b.value.bookId === id));
          };
          request.onerror = () => resolve(false);
        };
      }),
    [database, bookId] as const,
  );
}

describe("a cloud-only book in Chromium", () => {
  it("downloads after a failed first attempt and opens at the reader route", async () => {
    const epub = Buffer.from(
      await buildEpub({
        title: "Cloud Book",
        chapters: [1, 2].map((n) => ({
          id: `c${n}`,
          title: `Chapter ${n}`,
          body: `<p>Cloud chapter ${n} ${"word ".repeat(40)}cloud-marker-${n}</p>`,
        })),
      }),
    );
    const entry = { title: "Cloud Book", author: "Ann", sourceFileType: "epub", sourceFileMd5: "c10ud" };
    const bookFile = files.addBook(BOOK_ID, epub, entry, "application/epub+zip");
    sync.addBooks([{ bookId: BOOK_ID, ...entry, bookFile } as { bookId: string; title: string }]);
    files.fault("download", { kind: "status", status: 403 });

    const page = await signedInPage();
    await page.goto(`${server.origin}/library`);
    await poll(() => shelfHolds(page, service.accountId, BOOK_ID), {
      what: "the shelf entry pulled",
      timeoutMs: 30_000,
    });
    await page.evaluate((target) => {
      history.pushState(null, "", target);
      window.dispatchEvent(new Event("quorvel:navigation"));
    }, `/reader?ids=${BOOK_ID}`);

    const opened = await poll(
      () =>
        page.evaluate(() => {
          const view = document.querySelector("vellis-view") as
            (HTMLElement & { lastLocation: { cfi: string; range: Range | null } | null }) | null;
          const text = view?.lastLocation?.range?.toString() ?? "";
          return /cloud-marker-\d/.test(text) ? (view?.lastLocation?.cfi ?? null) : null;
        }),
      { what: "the cloud book open", timeoutMs: 60_000 },
    );
    expect(opened).toMatch(/^epubcfi\(/);
    expect(new URL(page.url()).pathname).toBe("/reader");
    expect(await page.locator(".reader-error-view").count()).toBe(0);
    // The armed failure was spent on the first attempt; a later one brought the file.
    const downloads = fileAnswers.filter((answer) => answer.startsWith("GET "));
    expect(downloads).toEqual(["GET 403", "GET 200"]);
    expect(files.leaks).toEqual([]);
  });
});
