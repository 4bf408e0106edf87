// The side bar's book search in our own binary (WebKitGTK under WebKitWebDriver, Xvfb): a single
// Latin letter does not search, two letters and one Han character do; hits come by section, the
// visible one is current, a click goes to its place, a current hit far down a long list is drawn
// and brought into view while the rest stay undrawn, and the chapter scope is kept for the book;
// the selection pop-up's search opens the tab with the selected words.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildEpub, type Chapter } from "../support/epub";
import { clickItem, marksBook, wordPoints } from "../support/marksPage";
import { go, importBook, waitFor } from "../support/readerShell";
import { AppHome, ShellApp } from "../support/shell";
import type { Session } from "../support/webdriver";

const TITLE = "Search Road";
const BACKSPACE = "\uE003";
const VIEW = `document.querySelector(".reader-content vellis-view")`;

// "zq" (a pair found nowhere else) twice in the first chapter and once in the third; "中" once in
// the second; "kv" 150 times in the second and once in the third, by the last "zq".
const KV_ROWS = 150;
const CHAPTERS: Chapter[] = [
  { id: "one", title: "First", body: "<h1>First</h1><p>Opening zq words.</p><p>More zq words here.</p>" },
  {
    id: "two",
    title: "Second",
    body: `<h1>Second</h1><p>A line with 中 in it.</p>${"<p>Filler kv row.</p>".repeat(KV_ROWS)}`,
  },
  {
    id: "three",
    title: "Third",
    body: `<h1>Third</h1>${"<p>Filler words.</p>".repeat(40)}<p>Last zq kv here.</p>`,
  },
];

let file: string;
let scratch: AppHome;
beforeAll(async () => {
  scratch = new AppHome();
  file = join(scratch.root, "search.epub");
  writeFileSync(file, await buildEpub({ title: TITLE, chapters: CHAPTERS }));
});
afterAll(() => scratch?.remove());

const click = (s: Session, css: string) =>
  s.execute(`document.querySelector(${JSON.stringify(css)}).click();`);

const sectionIndex = (s: Session) =>
  s.evaluate<number | null>(`${VIEW}?.renderer?.getContents()[0]?.index ?? null`);

interface Listing {
  labels: string[];
  hits: string[];
  current: string[];
}

const listing = (s: Session) =>
  s.evaluate<Listing>(`(() => {
    const pane = document.querySelector('[data-testid="reader-search"]');
    const texts = (css) => Array.from(pane?.querySelectorAll(css) ?? [], (e) => e.textContent.trim());
    return {
      labels: texts(".reader-search-label"),
      hits: texts(".reader-search-hit"),
      current: texts('.reader-search-hit[aria-current="page"]'),
    };
  })()`);

const storedScope = (s: Session) =>
  s.evaluate<string | null>(`new Promise((resolve) => {
    const open = indexedDB.open("AppFileSystem");
    open.onerror = () => resolve(null);
    open.onsuccess = () => {
      const request = open.result.transaction("settings").objectStore("settings").getAll();
      request.onsuccess = () => {
        open.result.close();
        const config = request.result.find((r) => String(r.id).startsWith("config:") && r.value?.searchConfig);
        resolve(config ? config.value.searchConfig.scope : null);
      };
    };
  })`);

async function importAndOpen(app: ShellApp): Promise<void> {
  const s = app.session;
  const hash = await importBook(app, file, TITLE);
  await go(s, `/reader?ids=${hash}`);
  await waitFor(
    "the book open",
    async () => (await sectionIndex(s)) !== null && (await s.evaluate(`!!${VIEW}?.lastLocation`)),
  );
}

describe("book search in our binary", () => {
  it("searches valid terms by section, marks the visible hit, goes to a clicked one and keeps the chapter scope", async () => {
    const home = new AppHome();
    const app = await ShellApp.launch(home);
    try {
      const s = app.session;
      await app.session.setTimeouts({ script: 60_000 });
      await importAndOpen(app);
      await s.execute(
        `document.querySelector(".reader-header").dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));`,
      );
      await click(s, 'button[aria-label="Contents"]');
      await waitFor("the search tab", () =>
        s.evaluate(`(() => {
          const tab = Array.from(document.querySelectorAll('[role="tab"]')).find((t) => t.textContent === "Search");
          tab?.click();
          return !!document.querySelector('[data-testid="reader-search"] input');
        })()`),
      );
      const field = await s.find('[data-testid="reader-search"] input');
      expect(
        await s.evaluate(
          `document.activeElement === document.querySelector('[data-testid="reader-search"] input')`,
        ),
      ).toBe(true);

      await s.sendKeys(field, "zq");
      const found = await waitFor("the hits by section", async () => {
        const now = await listing(s);
        return now.hits.length === 3 ? now : null;
      });
      expect(found.labels).toEqual(["First", "Third"]);
      expect(found.hits.every((hit) => hit.includes("zq"))).toBe(true);
      const current = await waitFor("the visible hits current", async () => {
        const now = await listing(s);
        return now.current.length ? now.current : null;
      });
      expect(current).toEqual([found.hits[0], found.hits[1]]);

      // One letter cancels: the list empties and stays so.
      await s.sendKeys(field, BACKSPACE);
      await waitFor("the cancelled search", async () => (await listing(s)).hits.length === 0);

      await s.sendKeys(field, `${BACKSPACE}中`);
      await waitFor("the Han hit", async () => {
        const now = await listing(s);
        return now.hits.length === 1 && now.labels[0] === "Second";
      });

      await s.sendKeys(field, `${BACKSPACE}zq`);
      await waitFor("the hits again", async () => (await listing(s)).hits.length === 3);
      await s.execute(`document.querySelectorAll(".reader-search-hit")[2].click();`);
      await waitFor("the third section shown", async () => (await sectionIndex(s)) === 2);
      await waitFor(
        "the clicked hit current",
        async () => (await listing(s)).current.join() === found.hits[2],
      );

      // A long list: only the rows around the view are drawn, and the shown hit, the last of all,
      // is drawn and scrolled into view.
      await s.sendKeys(field, `${BACKSPACE}${BACKSPACE}kv`);
      const far = await waitFor("the shown hit at the end of the long list in view", () =>
        s.evaluate<{ listed: number; drawn: number; current: string } | null>(`(() => {
          const list = document.querySelector(".reader-search-results");
          const row = list?.querySelector('.reader-search-hit[aria-current="page"]');
          if (!row || Number(list.dataset.hits) !== ${KV_ROWS + 1}) return null;
          const box = row.getBoundingClientRect(), frame = list.getBoundingClientRect();
          if (box.top < frame.top || box.bottom > frame.bottom) return null;
          return {
            listed: Number(list.dataset.hits),
            drawn: list.querySelectorAll(".reader-search-hit").length,
            current: row.textContent,
          };
        })()`),
      );
      expect(far.listed).toBe(KV_ROWS + 1);
      expect(far.current).toContain("zq kv here");
      expect(far.drawn).toBeLessThan(60);

      await click(s, '[data-testid="reader-search-options"]');
      await waitFor("the chapter option", () =>
        s.evaluate(`(() => {
          const item = Array.from(document.querySelectorAll('[role="menuitem"]')).find(
            (i) => i.textContent.trim() === "Chapters",
          );
          item?.click();
          return !!item;
        })()`),
      );
      await waitFor("the section's hits only", async () => {
        const now = await listing(s);
        return now.hits.length === 1 && now.labels.length === 0 && now.current.length === 1;
      });
      await waitFor("the scope saved for the book", async () => (await storedScope(s)) === "section");
    } finally {
      await app.stop();
      home.remove();
    }
  });

  it("the selection pop-up's search opens the search tab with the selected words", async () => {
    const home = new AppHome();
    const book = join(home.root, "Selection Search.epub");
    writeFileSync(book, await marksBook("Selection Search"));
    const app = await ShellApp.launch(home, [book]);
    try {
      const s = app.session;
      const points = await waitFor("the book's words shown", () => wordPoints(app, 2, 3), 60_000);
      await s.drag(points.start, points.end);
      await clickItem(app, "search");
      const shown = await waitFor("the search tab with the selection", () =>
        s.evaluate<{ tab: string; term: string; hits: string[] } | null>(`(() => {
          const field = document.querySelector('[data-testid="reader-search"] input');
          const tab = document.querySelector('[role="tab"][aria-selected="true"]');
          const hits = Array.from(document.querySelectorAll(".reader-search-hit"), (e) => e.textContent);
          return field && tab && hits.length ? { tab: tab.textContent, term: field.value, hits } : null;
        })()`),
      );
      expect(shown.tab).toBe("Search");
      expect(shown.term).toBe(points.words);
      expect(shown.hits).toHaveLength(1);
      expect(shown.hits[0]).toContain(points.words);
    } finally {
      await app.stop();
      home.remove();
    }
  });
});
