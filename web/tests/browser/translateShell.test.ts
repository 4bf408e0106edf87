// Selection translation in our binary: a reader whose language is English selects a Chinese
// sentence of an English book and gets the pop-up's translate item and the card with the
// stand-in's answer; an English sentence of the same book offers no translation.
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService, SELECTION_TRANSLATE_PATH, standInTranslation } from "../support/accountService";
import { buildEpub } from "../support/epub";
import { poll } from "../support/processes";
import {
  GUEST_SIGNING_KEY,
  launcherBinary,
  launchServiceShell,
  type LaunchedShell,
} from "../support/serviceShell";
import { AppHome } from "../support/shell";
import type { Point } from "../support/webdriver";

const ENGLISH = "The quick brown fox jumps over the lazy dog while the farmer watches.";
const CHINESE = "今天的天气非常好，我们一起去公园散步吧。";

const book = () =>
  buildEpub({
    title: "Mixed Book",
    chapters: [
      {
        id: "c1",
        title: "Chapter 1",
        body: [
          `<p id="en">${ENGLISH}</p>`,
          `<p id="zh">${CHINESE}</p>`,
          ...Array.from(
            { length: 12 },
            (_, i) => `<p>Another plain English paragraph number ${i} of the book.</p>`,
          ),
        ].join("\n"),
      },
    ],
  });

// The page points of the start and end of a paragraph's text (its first line's start, last line's end).
const paragraphPoints = (shell: LaunchedShell, id: string) =>
  shell.session.execute<{ start: Point; end: Point } | null>(
    `const view = document.querySelector("vellis-view");
     for (const content of view?.renderer?.getContents() ?? []) {
       const p = content.doc.getElementById(arguments[0]);
       const frame = content.doc.defaultView?.frameElement;
       if (!p || !frame) continue;
       const range = content.doc.createRange();
       range.selectNodeContents(p);
       const rects = [...range.getClientRects()].filter((r) => r.width > 0);
       const box = frame.getBoundingClientRect();
       const first = rects[0], last = rects[rects.length - 1];
       if (!first || first.left + box.left < 0 || last.right + box.left > innerWidth) return null;
       return {
         start: { x: box.left + first.left + 1, y: box.top + first.top + first.height / 2 },
         end: { x: box.left + last.right - 1, y: box.top + last.top + last.height / 2 },
       };
     }
     return null;`,
    id,
  );

const popupItems = (shell: LaunchedShell) =>
  shell.session.execute<string[] | null>(
    `const popup = document.querySelector('[data-testid="selection-popup"]');
     return popup ? [...popup.querySelectorAll("[data-item]")].map((b) => b.dataset.item) : null;`,
  );

describe.skipIf(!existsSync(launcherBinary))("selection translation in our binary", () => {
  let service: AccountService;
  let home: AppHome;
  let shell: LaunchedShell | undefined;

  beforeAll(async () => {
    service = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY });
    home = new AppHome();
  });
  afterAll(async () => {
    await shell?.stop().catch(() => undefined);
    home?.remove();
    await service?.stop();
  });

  it("offers a Chinese sentence of an English book to an English reader and shows the card, not an English one", async () => {
    const path = join(home.root, "Mixed Book.epub");
    writeFileSync(path, await book());
    shell = await launchServiceShell(service, home, {}, { books: [path] });
    const running = shell;
    const select = async (id: string) => {
      const points = await poll(() => paragraphPoints(running, id).then((p) => p ?? undefined), {
        what: `paragraph ${id} on the page`,
        timeoutMs: 60_000,
      });
      await running.session.drag(points.start, points.end);
      return poll(() => popupItems(running).then((items) => items ?? undefined), {
        what: `the pop-up over paragraph ${id}`,
        timeoutMs: 15_000,
      });
    };

    const english = await select("en");
    expect(english).toContain("copy");
    expect(english).not.toContain("translate");

    const chinese = await select("zh");
    expect(chinese).toContain("translate");
    await running.session.execute(
      `document.querySelector('[data-testid="selection-popup"] [data-item="translate"]').click();`,
    );
    const shown = await poll(
      async () =>
        (await running.session.execute<string | null>(
          `const card = document.querySelector('[data-testid="translation-card"]');
           return card?.dataset.state === "shown" ? card.textContent : null;`,
        )) ?? undefined,
      { what: "the translation card's answer", timeoutMs: 30_000 },
    );
    expect(shown).toContain(standInTranslation(CHINESE));
    const sent = service.requestsTo(SELECTION_TRANSLATE_PATH, "POST").map((r) => JSON.parse(r.body));
    expect(sent).toEqual([{ word: "", txt: CHINESE, fromLang: "zh", wordStartIndex: 0 }]);
  }, 240_000);
});
