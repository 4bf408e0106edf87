// PDF page parsing in Chromium: the built application signed in through a fake of the shell whose
// request context points at the account-service stand-in. An opened PDF submits its first window;
// the task parses nothing yet, and the page going away ("pagehide") cancels it with a keep-alive
// request that still reaches the service, carrying the request context's headers.
import type { Browser, BrowserContext } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { installFakeShell, launchChromium } from "../support/chromium";
import { PdfParseService } from "../support/pdfParseService";
import { numberedPdf } from "../support/pdfWriter";
import { poll } from "../support/processes";
import { goInside } from "../support/readerRoad";
import { serviceBridge, signedInShell } from "../support/serviceBridge";
import { distDir, startStaticServer, type StaticServer } from "../support/staticServer";
import { createSyncService } from "../support/syncService";

let browser: Browser;
let server: StaticServer;
let service: AccountService;
let parse: PdfParseService;
let context: BrowserContext | undefined;

beforeAll(async () => {
  service = await AccountService.start();
  service.mount(createSyncService().handle);
  parse = new PdfParseService((headers) => service.accepts(headers) === "account");
  parse.streamPages = false;
  service.mount(parse.mount());
  server = await startStaticServer({ root: process.env.QV_WEB_DIST ?? distDir });
  browser = await launchChromium();
});
afterAll(async () => {
  await context?.close();
  await browser?.close();
  await server?.close();
  await service?.stop();
});

/** The stored PDF's hash in any profile database, once it is imported. */
const storedPdf = async () => {
  const page = context!.pages()[0]!;
  return page.evaluate(async () => {
    for (const { name } of await indexedDB.databases()) {
      const hash = await new Promise<string | undefined>((resolve) => {
        const open = indexedDB.open(name!);
        open.onerror = () => resolve(undefined);
        open.onsuccess = () => {
          const db = open.result;
          if (!db.objectStoreNames.contains("books")) return (db.close(), resolve(undefined));
          const request = db.transaction("books").objectStore("books").getAll();
          request.onsuccess = () => {
            db.close();
            const books = request.result as { value: { hash: string; format?: string } }[];
            resolve(books.find((b) => b.value.format === "PDF")?.value.hash);
          };
          request.onerror = () => resolve(undefined);
        };
      });
      if (hash) return hash;
    }
    return undefined;
  });
};

describe("PDF page parsing in Chromium", () => {
  it("cancels an unparsed task on pagehide with a keep-alive request carrying the context headers", async () => {
    context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1200, height: 800 } });
    await installFakeShell(context, signedInShell(service, serviceBridge(service, { account: true })));
    // Which requests the page sends as keep-alive ones (the service cannot tell).
    await context.addInitScript(() => {
      const original = window.fetch.bind(window);
      window.fetch = (input, init) => {
        if (init?.keepalive) console.log(`keepalive-request ${String(input)}`);
        return original(input, init);
      };
    });
    const page = await context.newPage();
    const keepalive: string[] = [];
    page.on("console", (message) => {
      const text = message.text();
      if (text.startsWith("keepalive-request ")) keepalive.push(text.slice("keepalive-request ".length));
    });
    await page.goto(`${server.origin}/library`);
    await page
      .locator('input[type="file"]')
      .first()
      .setInputFiles({ name: "pages.pdf", mimeType: "application/pdf", buffer: Buffer.from(numberedPdf(5)) });
    const hash = await poll(storedPdf, { what: "the imported PDF", timeoutMs: 30_000 });
    await goInside(page, `/reader?ids=${hash}`);
    const task = await poll(async () => parse.answered[0], {
      what: "the first window's task",
      timeoutMs: 60_000,
    });
    expect(`${task.startPage}:${task.endPage}`).toBe("0:2");
    expect(parse.streamsOpened).toEqual([task.bookId]);
    // The page knows the task once the book's request for a page of its window asks for its status.
    await poll(
      async () => {
        await page.evaluate(() => {
          const view = document.querySelector("vellis-view") as
            (HTMLElement & { book: { getPdfTTSChunk(p: object): Promise<unknown> } }) | null;
          void view?.book.getPdfTTSChunk({ sectionIndex: 1, textOffset: 0 });
        });
        return parse.statusCalls.includes(task.taskId) ? true : undefined;
      },
      { what: "the task known to the page", timeoutMs: 30_000 },
    );
    expect(parse.cancels).toEqual([]);

    await page.goto("about:blank");
    const cancel = await poll(async () => parse.cancels[0], { what: "the cancel", timeoutMs: 30_000 });
    expect(cancel.taskId).toBe(task.taskId);
    expect(cancel.body).toBe("{}");
    expect(cancel.headers["content-type"]).toBe("application/json;charset=UTF-8");
    expect(cancel.headers["x-token"]).toBeTruthy();
    expect(cancel.headers["x-app-name"]).toBe("quorvelai");
    expect(keepalive.filter((url) => url.includes("/pdf-parses"))).toEqual([
      expect.stringMatching(new RegExp(`/api/reading/pdf-parses/${task.taskId}/cancel$`)),
    ]);
    expect(parse.cancels).toHaveLength(1);
  });
});
