// Steps of the reader's roads in Chromium over the built application: where the view stands, the
// imported book's key, navigation inside the page and page turns with the page arrows.
import type { Page } from "playwright-core";
import { poll } from "./processes";

export interface Position {
  cfi: string | null;
  word: string | null;
}

/** The view's last CFI and the first marker word ("marker-N-N") of the visible range. */
export function readPosition(page: Page): Promise<Position> {
  return page.evaluate(() => {
    const view = document.querySelector("vellis-view") as
      (HTMLElement & { lastLocation: { cfi: string; range: Range | null } | null }) | null;
    const location = view?.lastLocation;
    const text = location?.range?.toString() ?? "";
    return { cfi: location?.cfi ?? null, word: /marker-\d+-\d+/.exec(text)?.[0] ?? null };
  });
}

export function waitForOpen(page: Page): Promise<Position> {
  return poll(
    async () => {
      const position = await readPosition(page);
      return position.cfi && position.word ? position : undefined;
    },
    { what: "the book open with a visible marker", timeoutMs: 30_000 },
  );
}

/** Turns `count` pages with the right arrow; a click that lands while a section is still being laid
 * out is dropped by the paginator, so an unanswered click is repeated. */
export async function turnPages(page: Page, count: number): Promise<Position> {
  let position = await readPosition(page);
  for (let i = 0; i < count; i++) {
    const before = position.cfi;
    position = await poll(
      async () => {
        await page.locator('.reader-page-arrow[aria-label="Next page"]').click();
        return poll(
          async () => {
            const next = await readPosition(page);
            return next.cfi !== before && next.word ? next : undefined;
          },
          { what: "the page to move", timeoutMs: 1_500 },
        ).catch(() => undefined);
      },
      { what: "the next page", timeoutMs: 15_000 },
    );
  }
  return position;
}

/** Navigates inside the page, as the application's own links do. */
export function goInside(page: Page, path: string): Promise<void> {
  return page.evaluate((target) => {
    history.pushState(null, "", target);
    window.dispatchEvent(new Event("quorvel:navigation"));
  }, path);
}

/** The hash of the guest library's book with this title, once it is stored. */
export function bookHash(page: Page, title: string): Promise<string | undefined> {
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
