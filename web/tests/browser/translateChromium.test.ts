// Selection translation in Chromium over the built application, for a reader whose browser speaks
// Chinese ("zh-CN"): an English word inside a Chinese book offers the translate item and is sent as
// an English word with its Chinese sentence; a Chinese sentence of the same book offers none.
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService, SELECTION_TRANSLATE_PATH, standInTranslation } from "../support/accountService";
import { installFakeShell, launchChromium } from "../support/chromium";
import { buildEpub } from "../support/epub";
import { poll } from "../support/processes";
import { bookHash, goInside, waitForOpen } from "../support/readerRoad";
import { serviceBridge } from "../support/serviceBridge";
import { distDir, startStaticServer, type StaticServer } from "../support/staticServer";

const TITLE = "中文小书";
const WORD = "serendipity";
const WITH_WORD = `我今天在书里学到了一个英文单词 ${WORD}，它的意思是意外的收获。`;
const CHINESE = "今天的天气非常好，我们一起去公园散步吧。";

let browser: Browser;
let server: StaticServer;
let service: AccountService;
let context: BrowserContext | undefined;
let epub: Buffer;

beforeAll(async () => {
  service = await AccountService.start();
  server = await startStaticServer({ root: process.env.QV_WEB_DIST ?? distDir });
  browser = await launchChromium();
  epub = Buffer.from(
    await buildEpub({
      title: TITLE,
      language: "zh",
      chapters: [
        {
          id: "c1",
          title: "第一章",
          body: [
            `<p id="word">${WITH_WORD}</p>`,
            `<p id="zh">${CHINESE}</p>`,
            ...Array.from(
              { length: 8 },
              (_, i) => `<p>这是这本书的第${i}段，讲的是一个小镇上的故事。marker-1-${i}</p>`,
            ),
          ].join("\n"),
        },
      ],
    }),
  );
});
afterAll(async () => {
  await context?.close();
  await browser?.close();
  await server?.close();
  await service?.stop();
});

/** Page points around a piece of a paragraph's text (the whole text when `part` is absent). */
const pointsOf = (page: Page, id: string, part?: string) =>
  page.evaluate(
    ([paragraphId, piece]) => {
      const view = document.querySelector("vellis-view") as
        (HTMLElement & { renderer: { getContents(): { doc: Document }[] } }) | null;
      for (const { doc } of view?.renderer.getContents() ?? []) {
        const p = doc.getElementById(paragraphId!);
        const frame = doc.defaultView?.frameElement;
        const text = p?.firstChild;
        if (!p || !frame || !text?.textContent) continue;
        const range = doc.createRange();
        const at = piece ? text.textContent.indexOf(piece) : 0;
        range.setStart(text, at);
        range.setEnd(text, piece ? at + piece.length : text.textContent.length);
        const rects = [...range.getClientRects()].filter((r) => r.width > 0);
        const box = frame.getBoundingClientRect();
        const first = rects[0];
        const last = rects[rects.length - 1];
        if (!first || !last || first.left + box.left < 0 || last.right + box.left > innerWidth) return null;
        return {
          start: { x: box.left + first.left + 1, y: box.top + first.top + first.height / 2 },
          end: { x: box.left + last.right - 1, y: box.top + last.top + last.height / 2 },
        };
      }
      return null;
    },
    [id, part] as const,
  );

const popupItems = (page: Page) =>
  page.evaluate(() => {
    const popup = document.querySelector('[data-testid="selection-popup"]');
    return popup
      ? [...popup.querySelectorAll<HTMLElement>("[data-item]")].map((b) => b.dataset.item ?? "")
      : null;
  });

/**
 * Drags over the piece of text and waits for the selection pop-up to offer the translate item or
 * not, as `offered` says (an earlier selection's pop-up says the opposite, so its items are not
 * taken for this one's).
 */
async function select(page: Page, offered: boolean, id: string, part?: string): Promise<string[]> {
  const points = await poll(() => pointsOf(page, id, part).then((p) => p ?? undefined), {
    what: `paragraph ${id} on the page`,
    timeoutMs: 30_000,
  });
  await page.mouse.move(points.start.x, points.start.y);
  await page.mouse.down();
  await page.mouse.move(points.end.x, points.end.y, { steps: 8 });
  await page.mouse.up();
  return poll(
    () =>
      popupItems(page).then((items) =>
        items?.includes("copy") && items.includes("translate") === offered ? items : undefined,
      ),
    {
      what: `the pop-up over paragraph ${id} ${offered ? "with" : "without"} the translate item`,
      timeoutMs: 15_000,
    },
  );
}

describe("selection translation in Chromium for a Chinese reader", () => {
  it("offers an English word of a Chinese book and sends it as English, not a Chinese sentence", async () => {
    context = await browser.newContext({
      ignoreHTTPSErrors: true,
      locale: "zh-CN",
      viewport: { width: 1200, height: 800 },
    });
    await installFakeShell(context, serviceBridge(service).handler);
    const page = await context.newPage();
    expect(await page.evaluate(() => navigator.language)).toBe("zh-CN");
    await page.goto(`${server.origin}/library`);
    await page
      .locator('input[type="file"]')
      .first()
      .setInputFiles({ name: "chinese.epub", mimeType: "application/epub+zip", buffer: epub });
    const hash = await poll(() => bookHash(page, TITLE), { what: "the imported book", timeoutMs: 30_000 });
    await goInside(page, `/reader?ids=${hash}`);
    await waitForOpen(page);

    await select(page, false, "zh");
    await select(page, true, "word", WORD);
    await page.locator('[data-testid="selection-popup"] [data-item="translate"]').click();
    const shown = await poll(
      () =>
        page.evaluate(() => {
          const card = document.querySelector<HTMLElement>('[data-testid="translation-card"]');
          return card?.dataset.state === "shown" ? card.textContent : undefined;
        }),
      { what: "the translation card's answer", timeoutMs: 30_000 },
    );
    expect(shown).toContain(standInTranslation(WORD));
    const sent = service.requestsTo(SELECTION_TRANSLATE_PATH, "POST").map((r) => JSON.parse(r.body));
    expect(sent).toEqual([
      { word: WORD, txt: WITH_WORD, fromLang: "en", wordStartIndex: WITH_WORD.indexOf(WORD) },
    ]);
  }, 180_000);
});
