// The reader page in Chromium over the built application with a fake of the shell's bridge: a
// generated EPUB imported through the library, opened, paged with the page arrows, closed and
// reopened at the same position; the same after a reload (the page gone without closing) and with
// the browser offline; a malformed address CFI leaves the book where it was; a title and author
// with markup stay text.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { installFakeShell, launchChromium, type FakeShell } from "../support/chromium";
import { numberedPdf } from "../support/pdfWriter";
import { buildEpub } from "../support/epub";
import { poll } from "../support/processes";
import { bookHash, goInside, readPosition, turnPages, waitForOpen } from "../support/readerRoad";
import { distDir, startStaticServer, type StaticServer } from "../support/staticServer";

const paragraphs = (chapter: number) =>
  Array.from(
    { length: 40 },
    (_, i) => `<p>Chapter ${chapter} paragraph ${i} ${"word ".repeat(30)}marker-${chapter}-${i}</p>`,
  ).join("\n");

let browser: Browser;
let server: StaticServer;
let epub: Buffer;

beforeAll(async () => {
  browser = await launchChromium();
  server = await startStaticServer({ root: process.env.QV_WEB_DIST ?? distDir });
  epub = Buffer.from(
    await buildEpub({
      title: "Road Book",
      chapters: [1, 2, 3].map((n) => ({ id: `c${n}`, title: `Chapter ${n}`, body: paragraphs(n) })),
    }),
  );
});
afterAll(async () => {
  await server?.close();
  await browser?.close();
});

/** Position records of the guest database, newest first. */
function savedPositions(page: Page): Promise<{ location: string | null; fraction: number }[]> {
  return page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open("AppFileSystem");
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const request = open.result.transaction("positions").objectStore("positions").getAll();
          request.onsuccess = () => {
            open.result.close();
            resolve(
              (
                request.result as {
                  value: { location: string | null; fraction: number; lastReadAt: number };
                }[]
              )
                .map((r) => r.value)
                .sort((a, b) => b.lastReadAt - a.lastReadAt),
            );
          };
          request.onerror = () => reject(request.error);
        };
      }),
  );
}

async function backToLibrary(page: Page): Promise<void> {
  await page.getByRole("button", { name: /back/i }).first().click();
  await page.waitForURL(/\/library/);
  // The library page is on screen and the reader's view gone (a quick way back before the library
  // committed would leave the route-loading overlay's timer running over the reader).
  await page.waitForFunction(
    () =>
      document.querySelector(".library-layout") &&
      !document.querySelector("vellis-view") &&
      !document.querySelector(".route-loading-overlay"),
    undefined,
    { timeout: 30_000 },
  );
}

/** Waits until the newest saved position is this CFI. */
function waitForSaved(page: Page, cfi: string) {
  return poll(async () => ((await savedPositions(page))[0]?.location === cfi ? true : undefined), {
    what: `the position record ${cfi}`,
    timeoutMs: 10_000,
  });
}

describe("the reader page in Chromium", () => {
  let context: BrowserContext | undefined;
  afterEach(async () => {
    await context?.close();
    context = undefined;
  });

  let shell: FakeShell;
  async function importBook(
    file = { name: "road.epub", mimeType: "application/epub+zip", buffer: epub },
    title = "Road Book",
  ): Promise<{ page: Page; hash: string }> {
    context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    shell = await installFakeShell(context);
    const page = await context.newPage();
    await page.goto(`${server.origin}/library`);
    await page.locator('input[type="file"]').first().setInputFiles(file);
    const hash = await poll(() => bookHash(page, title), { what: "the imported book", timeoutMs: 30_000 });
    return { page, hash };
  }

  it.each([
    ["online", false],
    ["offline", true],
  ])("keeps the place across close, reopen and reload (%s)", async (_name, offline) => {
    const { page, hash } = await importBook();
    await goInside(page, `/reader?ids=${hash}`);
    await waitForOpen(page);
    if (offline) {
      // The page's modules are loaded now; offline, the browser reports navigator.onLine false.
      await backToLibrary(page);
      await context!.setOffline(true);
      await goInside(page, `/reader?ids=${hash}`);
      await waitForOpen(page);
      expect(await page.evaluate(() => navigator.onLine)).toBe(false);
    }
    const paged = await turnPages(page, 3);
    await waitForSaved(page, paged.cfi!);

    await backToLibrary(page);
    await goInside(page, `/reader?ids=${hash}`);
    expect(await waitForOpen(page)).toEqual(paged);

    const later = await turnPages(page, 2);
    await waitForSaved(page, later.cfi!);
    await context!.setOffline(false);
    await page.reload();
    expect(await waitForOpen(page)).toEqual(later);
  });

  it("leaving by another route right after a page turn keeps that page", async () => {
    const { page, hash } = await importBook();
    await goInside(page, `/reader?ids=${hash}`);
    await waitForOpen(page);
    const paged = await turnPages(page, 2);
    // Well inside the one-second debounce: only the closing can save it.
    await goInside(page, "/library");
    await page.waitForFunction(
      () => document.querySelector(".library-layout") && !document.querySelector("vellis-view"),
    );
    await waitForSaved(page, paged.cfi!);
    await goInside(page, `/reader?ids=${hash}`);
    expect(await waitForOpen(page)).toEqual(paged);
  });

  it("a title and an author with markup reach the header, the document title and the usage record as text", async () => {
    const title = `Marked <img src="x" onerror="top.__pwned=1"> Title`;
    const author = `<b onmouseover="top.__pwned=1">Mallory</b> & Co`;
    const xml = (text: string) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
    const marked = await buildEpub({
      title,
      metadata: `<dc:creator>${xml(author)}</dc:creator>`,
      chapters: [1, 2].map((n) => ({ id: `c${n}`, title: `Chapter ${n}`, body: paragraphs(n) })),
    });
    const { page, hash } = await importBook(
      { name: "marked.epub", mimeType: "application/epub+zip", buffer: Buffer.from(marked) },
      title,
    );
    const usage: { properties?: Record<string, unknown> }[] = [];
    await context!.route("**/analytics/events", async (route) => {
      usage.push(route.request().postDataJSON() as (typeof usage)[number]);
      await route.fulfill({ status: 200, contentType: "application/json", body: "{}" });
    });
    await goInside(page, `/reader?ids=${hash}`);
    await waitForOpen(page);
    await poll(async () => ((await page.title()) === title ? true : undefined), {
      what: "the document title",
    });
    expect(await page.locator(".reader-title").textContent()).toBe(title);
    expect(await page.locator(".reader-header img, .reader-header b").count()).toBe(0);
    const record = await poll(
      () => usage.find((event) => event.properties?.id === "show_reader_bookInfo")?.properties,
      { what: "the book's usage record" },
    );
    expect(record).toMatchObject({ book: title, author });
    expect(await page.evaluate(() => (window as unknown as { __pwned?: unknown }).__pwned)).toBeUndefined();
  });

  it.each([
    ["malformed", "epubcfi(/6/4!/4["],
    ["foreign", "javascript:alert(1)"],
    ["1 MB", `epubcfi(/6/4!${"/4".repeat(500_000)})`],
  ])(
    "a %s address CFI is dropped and the book stays at its place",
    async (_name, cfi) => {
      const { page, hash } = await importBook();
      await goInside(page, `/reader?ids=${hash}`);
      await waitForOpen(page);
      const paged = await turnPages(page, 2);
      await waitForSaved(page, paged.cfi!);
      await goInside(page, "/library");
      await goInside(page, `/reader?ids=${hash}&cfi=${encodeURIComponent(cfi)}`);
      if (cfi.length < 100_000) expect(await waitForOpen(page)).toEqual(paged);
      // A megabyte in the address slows every step of the page that reads or sends it (the referrer
      // of each request among them). On a loaded machine the book then shows the saved place on a
      // page that may begin a little earlier: the address moved nothing if the saved place's first
      // marker is in view.
      else {
        let shown = "";
        await poll(
          async () => {
            shown = await page.evaluate(() => {
              const view = document.querySelector("vellis-view") as
                (HTMLElement & { lastLocation: { range: Range | null } | null }) | null;
              return view?.lastLocation?.range?.toString() ?? "";
            });
            return new RegExp(`\\b${paged.word}\\b`).test(shown) ? true : undefined;
          },
          { what: `the saved place's ${paged.word} in view`, timeoutMs: 150_000 },
        ).catch((error: unknown) => {
          throw new Error(`${String(error)}; in view: ${/marker-\d+-\d+/g.exec(shown)?.[0] ?? "nothing"}`);
        });
      }
      expect(await page.locator(".reader-error-view").count()).toBe(0);
    },
    240_000,
  );

  const PASSWORD = "s3cret-Pdf-Pass";
  const qpdf = "/usr/bin/qpdf";
  function lockedPdf(): Buffer {
    const dir = mkdtempSync(join(tmpdir(), "qv-reader-pdf-"));
    try {
      writeFileSync(join(dir, "plain.pdf"), numberedPdf(3));
      execFileSync(qpdf, [
        "--encrypt",
        PASSWORD,
        "owner-x",
        "256",
        "--",
        join(dir, "plain.pdf"),
        join(dir, "locked.pdf"),
      ]);
      return readFileSync(join(dir, "locked.pdf"));
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }

  /** Everything the page keeps: local storage and every IndexedDB record, as text. */
  function storedText(page: Page): Promise<string> {
    return page.evaluate(async () => {
      const parts: string[] = [JSON.stringify({ ...localStorage })];
      for (const { name } of await indexedDB.databases()) {
        if (!name) continue;
        const db = await new Promise<IDBDatabase>((resolve, reject) => {
          const open = indexedDB.open(name);
          open.onsuccess = () => resolve(open.result);
          open.onerror = () => reject(open.error);
        });
        for (const store of Array.from(db.objectStoreNames)) {
          const all = await new Promise<unknown[]>((resolve) => {
            const request = db.transaction(store).objectStore(store).getAll();
            request.onsuccess = () => resolve(request.result);
            request.onerror = () => resolve([]);
          });
          parts.push(JSON.stringify(all, (_k, v: unknown) => (v instanceof Blob ? `blob:${v.size}` : v)));
        }
        db.close();
      }
      return parts.join("\n");
    });
  }

  it.skipIf(!existsSync(qpdf))(
    "a password PDF opens after one wrong try and its password is kept nowhere",
    async () => {
      const { page, hash } = await importBook(
        { name: "locked.pdf", mimeType: "application/pdf", buffer: lockedPdf() },
        "locked",
      );
      await goInside(page, `/reader?ids=${hash}`);
      const field = page.getByPlaceholder("Enter the PDF password");
      await field.fill("wrong");
      await page.getByRole("button", { name: "Confirm" }).click();
      await page.getByText("Incorrect password. Try again.").waitFor({ timeout: 20_000 });
      await field.fill(PASSWORD);
      await field.press("Enter");
      await poll(async () => ((await readPosition(page)).cfi ? true : undefined), {
        what: "the PDF open",
        timeoutMs: 30_000,
      });
      await poll(async () => ((await savedPositions(page)).length ? true : undefined), {
        what: "a saved position",
        timeoutMs: 10_000,
      }).catch(() => undefined);
      const stored = await storedText(page);
      expect(stored).toContain('"pdfEncrypted":true');
      expect(stored).not.toContain(PASSWORD);
      expect(JSON.stringify(shell.log)).not.toContain(PASSWORD);
      expect(JSON.stringify(shell.calls)).not.toContain(PASSWORD);
    },
  );

  it.skipIf(!existsSync(qpdf))("cancelling the password returns to the library", async () => {
    const { page, hash } = await importBook(
      { name: "locked.pdf", mimeType: "application/pdf", buffer: lockedPdf() },
      "locked",
    );
    await goInside(page, `/reader?ids=${hash}`);
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.waitForURL(/\/library$/);
  });

  it("a corrupt file shows the error view, whose retry and back work", async () => {
    const { page, hash } = await importBook();
    // The stored file loses its bytes: what is left is no book.
    await page.evaluate(
      () =>
        new Promise<void>((resolve, reject) => {
          const open = indexedDB.open("AppFileSystem");
          open.onsuccess = () => {
            const tx = open.result.transaction("files", "readwrite");
            const store = tx.objectStore("files");
            const request = store.getAll();
            request.onsuccess = () => {
              for (const record of request.result as { path: string }[])
                if (record.path.endsWith(".epub"))
                  store.put({ path: record.path, content: new Blob(["not a book at all"]) });
            };
            tx.oncomplete = () => resolve();
            tx.onerror = () => reject(tx.error);
          };
        }),
    );
    await goInside(page, `/reader?ids=${hash}`);
    const message = page.getByText("This book is corrupted and cannot be opened.");
    await message.waitFor({ timeout: 30_000 });
    await page.getByRole("button", { name: "Retry" }).click();
    await message.waitFor({ timeout: 30_000 });
    await page.getByRole("button", { name: "Back to Shelf" }).click();
    await page.waitForURL(/\/library$/);
  });
});
