// Reading settings, contents, input and notes on the reader page in Chromium, over the built
// application with a fake of the shell's bridge: the panel restyles the book and its settings
// outlive a reload, a nested contents entry becomes current and centred, keys, wheel and the
// progress bar move through the book, note references open their pop-up (a back link does not),
// messages from a foreign frame change nothing, "auto" follows the colour scheme live, and a
// hostile book's labels and notes run nothing.
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { installFakeShell, launchChromium } from "../support/chromium";
import { poll } from "../support/processes";
import { buildReaderNavBook, NESTED_LABEL } from "../support/readerNavBook";
import { distDir, startStaticServer, type StaticServer } from "../support/staticServer";

let browser: Browser;
let server: StaticServer;
let book: Buffer;
let hostile: Buffer;

beforeAll(async () => {
  browser = await launchChromium();
  server = await startStaticServer({ root: process.env.QV_WEB_DIST ?? distDir });
  book = Buffer.from(await buildReaderNavBook());
  hostile = Buffer.from(await buildReaderNavBook({ hostile: true }));
});
afterAll(async () => {
  await server?.close();
  await browser?.close();
});

interface Position {
  cfi: string | null;
  word: string | null;
  fraction: number | null;
  section: number | null;
}

function readPosition(page: Page): Promise<Position> {
  return page.evaluate(() => {
    const view = document.querySelector("vellis-view") as
      | (HTMLElement & {
          lastLocation: {
            cfi: string;
            range: Range | null;
            fraction?: number;
            section: { current: number };
          } | null;
        })
      | null;
    const location = view?.lastLocation;
    const text = location?.range?.toString() ?? "";
    return {
      cfi: location?.cfi ?? null,
      word: /marker-\d+-\d+/.exec(text)?.[0] ?? null,
      fraction: location?.fraction ?? null,
      section: location?.section.current ?? null,
    };
  });
}

/** The paginator's page within the section. */
const pageIndex = (page: Page) =>
  page.evaluate(
    () =>
      (document.querySelector("vellis-view") as HTMLElement & { renderer: { page: number } }).renderer.page,
  );

/** Resolves once every message posted to the window before it has been dispatched. */
const messagesDrained = (page: Page) =>
  page.evaluate(
    () =>
      new Promise<void>((resolve) => {
        const fence = `fence-${Math.random()}`;
        const onMessage = (event: MessageEvent) => {
          if (event.data !== fence) return;
          window.removeEventListener("message", onMessage);
          resolve();
        };
        window.addEventListener("message", onMessage);
        window.postMessage(fence, "*");
      }),
  );

/** A computed style of the first element matching `selector` in the shown section document. */
function sectionStyle(page: Page, selector: string, property: string): Promise<string | null> {
  return page.evaluate(
    ([sel, prop]) => {
      const view = document.querySelector("vellis-view") as
        (HTMLElement & { renderer: { getContents(): { doc: Document }[] } | null }) | null;
      const doc = view?.renderer?.getContents()[0]?.doc;
      const element = doc?.querySelector(sel);
      return element ? doc!.defaultView!.getComputedStyle(element).getPropertyValue(prop) : null;
    },
    [selector, property] as const,
  );
}

function bookHash(page: Page, title: string): Promise<string | undefined> {
  return page.evaluate(
    (wanted) =>
      new Promise<string | undefined>((resolve) => {
        const open = indexedDB.open("AppFileSystem");
        open.onerror = () => resolve(undefined);
        open.onsuccess = () => {
          const db = open.result;
          if (!db.objectStoreNames.contains("books")) return resolve(undefined);
          const request = db.transaction("books").objectStore("books").getAll();
          request.onsuccess = () => {
            db.close();
            const books = request.result as { value: { hash: string; title: string } }[];
            resolve(books.find((b) => b.value.title === wanted)?.value.hash);
          };
          request.onerror = () => resolve(undefined);
        };
      }),
    title,
  );
}

const waitFor = <T>(what: string, probe: () => Promise<T | undefined | null | false>, timeoutMs = 15_000) =>
  poll(async () => (await probe()) || undefined, { what, timeoutMs }) as Promise<T>;

describe("reader navigation and settings in Chromium", () => {
  let context: BrowserContext | undefined;
  afterEach(async () => {
    await context?.close();
    context = undefined;
  });

  async function openBook(file: Buffer, title: string, colorScheme: "light" | "dark" = "light") {
    context = await browser.newContext({ viewport: { width: 1200, height: 800 }, colorScheme });
    await installFakeShell(context);
    const page = await context.newPage();
    await page.goto(`${server.origin}/library`);
    await page.locator('input[type="file"]').first().setInputFiles({
      name: "book.epub",
      mimeType: "application/epub+zip",
      buffer: file,
    });
    const hash = await waitFor("the imported book", () => bookHash(page, title), 30_000);
    await page.goto(`${server.origin}/reader?ids=${hash}`);
    await waitFor("the book open", async () => (await readPosition(page)).word, 30_000);
    return { page, hash };
  }

  const showToolbar = (page: Page) => page.locator(".reader-header").hover();

  it("restyles the book from the panel and keeps size, spacing and theme across a reload", async () => {
    const { page } = await openBook(book, "Navigation Book");
    expect(await sectionStyle(page, "p", "font-size")).toBe("16px");
    await showToolbar(page);
    await page.getByRole("button", { name: "Fonts & Layout" }).click();
    const panel = page.getByTestId("reader-settings");
    await panel.getByRole("slider", { name: "Font Size" }).focus();
    for (let i = 0; i < 4; i++) await page.keyboard.press("ArrowRight");
    await waitFor("the larger font", async () => (await sectionStyle(page, "p", "font-size")) === "20px");
    await panel.getByRole("button", { name: "More Settings" }).click();
    await panel.getByRole("slider", { name: "Line spacing" }).focus();
    for (let i = 0; i < 4; i++) await page.keyboard.press("ArrowRight");
    await waitFor("the wider lines", async () => (await sectionStyle(page, "p", "line-height")) === "40px");
    await panel.getByRole("button", { name: "Sepia" }).click();
    await waitFor(
      "the sepia page",
      async () => (await sectionStyle(page, "html", "background-color")) === "rgb(241, 232, 208)",
    );
    expect(await page.locator(".reader-grid-cell").getAttribute("data-theme")).toBe("sepia-light");

    // The settings record is written 400 ms after the last change.
    await waitFor("the saved settings", () =>
      page.evaluate(
        () =>
          new Promise<boolean>((resolve) => {
            const open = indexedDB.open("AppFileSystem");
            open.onsuccess = () => {
              const request = open.result.transaction("settings").objectStore("settings").get("lineHeight");
              request.onsuccess = () => {
                open.result.close();
                resolve((request.result as { value?: { value?: number } } | undefined)?.value?.value === 2);
              };
            };
          }),
      ),
    );
    await page.reload();
    await waitFor("the book open again", async () => (await readPosition(page)).word, 30_000);
    await waitFor("the kept size", async () => (await sectionStyle(page, "p", "font-size")) === "20px");
    expect(await sectionStyle(page, "p", "line-height")).toBe("40px");
    expect(await sectionStyle(page, "html", "background-color")).toBe("rgb(241, 232, 208)");
  });

  it("jumps to a nested contents entry, which is current and centred when the contents open again", async () => {
    const { page } = await openBook(book, "Navigation Book");
    await showToolbar(page);
    await page.getByRole("button", { name: "Contents" }).click();
    const tree = page.getByRole("tree", { name: "Contents" });
    await tree.getByRole("treeitem", { name: "Chapter 1", exact: true }).focus();
    await page.keyboard.press("End");
    await tree.getByRole("treeitem", { name: "Chapter 20", exact: true }).focus();
    await page.keyboard.press("ArrowRight");
    await tree.getByRole("treeitem", { name: NESTED_LABEL }).click();
    await waitFor("the nested section shown", async () => (await readPosition(page)).word === "marker-22-0");
    const current = tree.locator('[aria-current="page"]');
    await waitFor(
      "the nested row current",
      async () => (await current.locator(".reader-contents-label").textContent()) === NESTED_LABEL,
    );
    expect(await current.getAttribute("aria-level")).toBe("2");

    await page.getByRole("button", { name: "Contents" }).click();
    await waitFor("the side bar closed", async () => (await tree.count()) === 0);
    await showToolbar(page);
    await page.getByRole("button", { name: "Contents" }).click();
    const offset = await waitFor("the current row centred", () =>
      page.evaluate(() => {
        const list = document.querySelector('[role="tree"]') as HTMLElement | null;
        const row = list?.querySelector('[aria-current="page"]') as HTMLElement | null;
        if (!list || !row || list.scrollTop === 0) return null;
        const middle = list.scrollTop + list.clientHeight / 2;
        return {
          delta: Math.abs(row.offsetTop + row.offsetHeight / 2 - middle),
          rows: list.querySelectorAll('[role="treeitem"]').length,
        };
      }),
    );
    expect(offset.delta).toBeLessThan(2);
    expect(offset.rows).toBeLessThan(45);
  });

  it("turns pages with keys and the wheel, and a drag of the progress bar to the middle goes there", async () => {
    const { page } = await openBook(book, "Navigation Book");
    const start = await readPosition(page);
    await page.locator(".reader-content").click({ position: { x: 600, y: 300 } });
    // Right after the book opens a turn may still be refused: the key is pressed again until one goes.
    let turned = false;
    for (let attempt = 0; !turned && attempt < 5; attempt++) {
      await page.keyboard.press("ArrowRight");
      turned = await waitFor(
        "a page turned by key",
        async () => (await readPosition(page)).cfi !== start.cfi,
        3_000,
      ).catch(() => false);
    }
    expect(turned).toBe(true);
    // The place reached, once no turn is under way any more.
    const afterKey = await waitFor("the place the key reached", async () => {
      const a = await readPosition(page);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const b = await readPosition(page);
      return a.cfi === b.cfi ? b : null;
    });
    // A modifier the binding does not name turns nothing: the next plain key turns one page only.
    const keyPage = await pageIndex(page);
    await page.keyboard.press("Control+ArrowRight");
    await page.keyboard.press("ArrowRight");
    await waitFor("the plain key's turn", async () => (await readPosition(page)).cfi !== afterKey.cfi);
    expect(await pageIndex(page)).toBe(keyPage + 1);
    const beforeWheel = await readPosition(page);
    await page.mouse.move(600, 400);
    await page.mouse.wheel(0, 120);
    await waitFor("a page turned by wheel", async () => (await readPosition(page)).cfi !== beforeWheel.cfi);

    await showToolbar(page);
    const bar = page.getByTestId("reader-progress").getByRole("slider");
    await page.locator(".reader-footer").hover();
    const box = (await bar.boundingBox())!;
    await page.mouse.move(box.x + 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2, { steps: 4 });
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2, { steps: 4 });
    await page.mouse.up();
    const middle = await waitFor("the middle of the book", async () => {
      const now = await readPosition(page);
      return now.fraction !== null && Math.abs(now.fraction - 0.5) < 0.03 ? now : null;
    });
    expect(middle.section).toBeGreaterThan(15);
  });

  it("shows a note reference's note in a pop-up; its superscript back link goes back instead", async () => {
    const { page } = await openBook(book, "Navigation Book");
    await page.evaluate(() => {
      const view = document.querySelector("vellis-view") as HTMLElement & {
        goTo(t: string): Promise<unknown>;
      };
      return view.goTo("OEBPS/notes.xhtml");
    });
    await waitFor("the notes chapter", async () => (await readPosition(page)).word?.startsWith("marker-41-"));
    const click = (id: string) =>
      page.evaluate((target) => {
        const view = document.querySelector("vellis-view") as HTMLElement & {
          renderer: { getContents(): { doc: Document }[] };
        };
        const doc = view.renderer.getContents()[0]!.doc;
        doc
          .getElementById(target)!
          .dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
      }, id);
    const popupText = () =>
      page.evaluate(() => {
        const popup = document.querySelector('[data-testid="reader-footnote"]');
        const view = popup?.querySelector("vellis-view") as
          (HTMLElement & { renderer: { getContents(): { doc: Document }[] } | null }) | null;
        return view?.renderer?.getContents()[0]?.doc.body.textContent?.trim() ?? null;
      });
    await click("r2");
    expect(
      await waitFor(
        "the aside's note",
        async () => (await popupText())?.includes("Second note body") && (await popupText()),
      ),
    ).not.toContain("A claim");
    await page.mouse.click(600, 20);
    await waitFor("the pop-up closed", async () => (await page.getByTestId("reader-footnote").count()) === 0);
    await click("r1");
    await waitFor("the likely note", async () => (await popupText())?.includes("First note body"));
    await page.mouse.click(600, 20);
    await waitFor("the pop-up closed", async () => (await page.getByTestId("reader-footnote").count()) === 0);
    const historyIndex = () =>
      page.evaluate(
        () =>
          (document.querySelector("vellis-view") as HTMLElement & { history: { index: number } }).history
            .index,
      );
    const before = await historyIndex();
    await click("back1");
    await waitFor("the back link followed", async () => (await historyIndex()) !== before);
    expect(await page.getByTestId("reader-footnote").count()).toBe(0);
  });

  it("ignores frame input messages posted by a foreign frame", async () => {
    const { page, hash } = await openBook(book, "Navigation Book");
    const before = await readPosition(page);
    const firstPage = await pageIndex(page);
    const hovered = () =>
      page.evaluate(() => document.querySelector(".reader-grid-cell")?.getAttribute("data-toolbar"));
    const toolbar = await hovered();
    await page.evaluate((bookKey) => {
      const frame = document.createElement("iframe");
      frame.srcdoc = "<p>foreign</p>";
      document.body.append(frame);
      const messages = [
        {
          type: "iframe-keydown",
          bookKey,
          key: "ArrowRight",
          code: "ArrowRight",
          ctrlKey: false,
          shiftKey: false,
          altKey: false,
          metaKey: false,
        },
        {
          type: "iframe-single-click",
          bookKey,
          screenX: 600,
          screenY: 300,
          clientX: 600,
          clientY: 300,
          offsetX: 0,
          offsetY: 0,
        },
        {
          type: "iframe-wheel",
          bookKey,
          deltaMode: 0,
          deltaX: 0,
          deltaY: 200,
          deltaZ: 0,
          screenX: 0,
          screenY: 0,
          clientX: 0,
          clientY: 0,
          offsetX: 0,
          offsetY: 0,
        },
      ];
      return new Promise<void>((resolve) =>
        frame.addEventListener("load", () => {
          for (const message of messages) {
            frame.contentWindow!.parent.postMessage(message, "*");
            window.postMessage(message, "*");
          }
          resolve();
        }),
      );
    }, hash);
    await messagesDrained(page);
    expect((await readPosition(page)).cfi).toBe(before.cfi);
    expect(await hovered()).toBe(toolbar);
    // The page's own input still works: one real key turns exactly one page.
    await page.locator(".reader-content").click({ position: { x: 600, y: 300 } });
    await page.keyboard.press("ArrowRight");
    await waitFor("the real key's turn", async () => (await readPosition(page)).cfi !== before.cfi);
    expect(await pageIndex(page)).toBe(firstPage + 1);
  });

  it("follows the system's colour scheme live in auto mode", async () => {
    const { page } = await openBook(book, "Navigation Book", "light");
    const cell = page.locator(".reader-grid-cell");
    await waitFor(
      "the light reading area",
      async () => (await cell.getAttribute("data-theme")) === "default-light",
    );
    expect(await sectionStyle(page, "html", "background-color")).toBe("rgb(255, 255, 255)");
    await page.emulateMedia({ colorScheme: "dark" });
    await waitFor(
      "the dark reading area",
      async () => (await cell.getAttribute("data-theme")) === "default-dark",
    );
    await waitFor(
      "the dark page",
      async () => (await sectionStyle(page, "html", "background-color")) === "rgb(9, 9, 11)",
    );
    await page.emulateMedia({ colorScheme: "light" });
    await waitFor(
      "the light page again",
      async () => (await sectionStyle(page, "html", "background-color")) === "rgb(255, 255, 255)",
    );
  });

  it("runs nothing of a hostile book's contents labels, note references and notes", async () => {
    const { page } = await openBook(hostile, "Hostile Navigation");
    await showToolbar(page);
    await page.getByRole("button", { name: "Contents" }).click();
    const tree = page.getByRole("tree", { name: "Contents" });
    await tree.getByRole("treeitem").first().focus();
    await page.keyboard.press("End");
    await tree.getByRole("treeitem", { name: "Notes" }).hover();
    await page.keyboard.press("Enter");
    await waitFor("the notes chapter", async () => (await readPosition(page)).word?.startsWith("marker-41-"));
    for (const id of ["r2", "r1"]) {
      await page.evaluate((target) => {
        const view = document.querySelector("vellis-view") as HTMLElement & {
          renderer: { getContents(): { doc: Document }[] };
        };
        const doc = view.renderer.getContents()[0]!.doc;
        doc
          .getElementById(target)!
          .dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
      }, id);
      await waitFor("a note pop-up with its note", () =>
        page.evaluate(() => {
          const view = document.querySelector('[data-testid="reader-footnote"] vellis-view') as
            (HTMLElement & { renderer: { getContents(): { doc: Document }[] } | null }) | null;
          return /note body/.test(view?.renderer?.getContents()[0]?.doc.body.textContent ?? "");
        }),
      );
    }
    expect(await page.evaluate(() => (window as unknown as { __pwned?: unknown }).__pwned)).toBeUndefined();
    expect(await page.locator(".reader-contents img").count()).toBe(0);
  });
});
