// The reader's settings, contents, input and notes in our own binary (WebKitGTK under
// WebKitWebDriver, Xvfb): a generated EPUB imported through the library, restyled from the
// "Fonts & Layout" panel with its settings surviving a restart, a nested contents entry made
// current and centred, keys, wheel and a progress drag moving through it, a note pop-up where a
// back link has none; a font size there and back through the slider leaves the first visible text
// and the saved position where they were; and the dark system theme reaching the reading area.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildReaderNavBook, NESTED_LABEL } from "../support/readerNavBook";
import { go, importBook, waitFor } from "../support/readerShell";
import { AppHome, ShellApp } from "../support/shell";
import type { Session } from "../support/webdriver";

// Slider keys as the slider reads them (its handler takes the key code).
const KEY_CODES = { ArrowRight: 39, ArrowLeft: 37, Home: 36, End: 35 } as const;
type SliderKey = keyof typeof KEY_CODES;
const VIEW = `document.querySelector(".reader-content vellis-view")`;
const DOC = `${VIEW}?.renderer?.getContents()[0]?.doc`;

let files: { book: string; vertical: string };
let scratch: AppHome;

beforeAll(async () => {
  scratch = new AppHome();
  files = { book: join(scratch.root, "nav.epub"), vertical: join(scratch.root, "vertical.epub") };
  writeFileSync(files.book, await buildReaderNavBook());
  writeFileSync(files.vertical, await buildReaderNavBook({ vertical: true }));
});
afterAll(() => scratch?.remove());

interface Position {
  cfi: string | null;
  start: string | null;
  word: string | null;
  page: number | null;
}

const position = (s: Session) =>
  s.evaluate<Position>(`(() => {
    const view = ${VIEW};
    const location = view?.lastLocation;
    const text = location?.range?.toString() ?? "";
    return {
      cfi: location?.cfi ?? null,
      start: text.trim().slice(0, 60) || null,
      word: (/marker-\\d+-\\d+/.exec(text) ?? [null])[0],
      page: view?.renderer?.page ?? null,
    };
  })()`);

/** The CFI of a range's start ("epubcfi(P,S,E)" → "epubcfi(PS)"); a point CFI is its own start. */
const startOf = (cfi: string | null) => {
  const range = /^epubcfi\(([^,]*),([^,]*),[^,]*\)$/.exec(cfi ?? "");
  return range ? `epubcfi(${range[1]}${range[2]})` : cfi;
};

const style = (s: Session, selector: string, property: string) =>
  s.evaluate<string | null>(`(() => {
    const doc = ${DOC};
    const element = doc?.querySelector(${JSON.stringify(selector)});
    return element ? doc.defaultView.getComputedStyle(element).getPropertyValue(${JSON.stringify(property)}) : null;
  })()`);

const click = (s: Session, css: string) =>
  s.execute(`document.querySelector(${JSON.stringify(css)}).click();`);

const savedLocation = (s: Session) =>
  s.evaluate<string | null>(`new Promise((resolve) => {
    const open = indexedDB.open("AppFileSystem");
    open.onerror = () => resolve(null);
    open.onsuccess = () => {
      const db = open.result;
      if (!db.objectStoreNames.contains("positions")) return resolve(null);
      const request = db.transaction("positions").objectStore("positions").getAll();
      request.onsuccess = () => {
        db.close();
        const newest = request.result.map((r) => r.value).sort((a, b) => b.lastReadAt - a.lastReadAt)[0];
        resolve(newest ? newest.location : null);
      };
    };
  })`);

async function openReader(app: ShellApp, hash: string): Promise<Position> {
  await go(app.session, `/reader?ids=${hash}`);
  return waitFor("the book open", async () => {
    // Right after a start, the start-up's own route can replace the address: go again.
    if ((await app.session.execute<string>("return location.pathname")) !== "/reader")
      await go(app.session, `/reader?ids=${hash}`);
    const now = await position(app.session);
    return now.word ? now : null;
  });
}

/** Opens "Fonts & Layout" (the header shows while hovered). */
async function openPanel(s: Session): Promise<void> {
  await s.execute(
    `document.querySelector(".reader-header").dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));`,
  );
  await click(s, 'button[aria-label="Fonts & Layout"]');
  await waitFor("the panel", () => s.evaluate(`!!document.querySelector('[data-testid="reader-settings"]')`));
}

/** Presses a key `count` times on the panel's slider named `label`, a frame apart (as a person would). */
const pressSlider = (s: Session, label: string, key: SliderKey, count = 1) =>
  s.evaluate(`(async () => {
    const handle = document.querySelector('[data-testid="reader-settings"] [role="slider"][aria-label="${label}"]');
    handle.focus();
    for (let i = 0; i < ${count}; i++) {
      const event = new KeyboardEvent("keydown", { key: "${key}", bubbles: true, cancelable: true });
      Object.defineProperty(event, "keyCode", { get: () => ${KEY_CODES[key]} });
      Object.defineProperty(event, "which", { get: () => ${KEY_CODES[key]} });
      handle.dispatchEvent(event);
      await new Promise((resolve) => requestAnimationFrame(resolve));
    }
  })()`);

async function launch(home: AppHome): Promise<ShellApp> {
  const app = await ShellApp.launch(home);
  await app.session.setTimeouts({ script: 60_000 });
  return app;
}

describe("reader navigation and settings in our binary", () => {
  it("restyles from the panel and keeps it across a restart; contents, keys, wheel, progress and notes move through the book", async () => {
    const home = new AppHome();
    let app: ShellApp | undefined;
    try {
      app = await launch(home);
      const s = app.session;
      const hash = await importBook(app, files.book, "Navigation Book");
      await openReader(app, hash);
      await openPanel(s);
      await pressSlider(s, "Font Size", "ArrowRight", 6);
      await waitFor("the larger font", async () => (await style(s, "p", "font-size")) === "22px");
      await click(s, '[data-testid="reader-settings"] button[aria-expanded="false"]');
      await pressSlider(s, "Line spacing", "ArrowRight", 4);
      await waitFor("the wider lines", async () => (await style(s, "p", "line-height")) === "44px");
      await click(s, '[data-testid="reader-settings"] button[aria-label="Sepia"]');
      await waitFor(
        "the sepia page",
        async () => (await style(s, "html", "background-color")) === "rgb(241, 232, 208)",
      );
      // Settings and the book config are written 400 ms after the last change.
      await waitFor(
        "the saved settings",
        () =>
          s.evaluate(`new Promise((resolve) => {
          const open = indexedDB.open("AppFileSystem");
          open.onsuccess = () => {
            const store = open.result.transaction("settings").objectStore("settings");
            const size = store.get("defaultFontSize");
            const lines = store.get("lineHeight");
            lines.onsuccess = () => {
              open.result.close();
              resolve(size.result?.value?.value === 22 && lines.result?.value?.value === 2);
            };
          };
        })`),
        // A loaded machine with several browsers running can take long over the debounced writes.
        60_000,
      );
      // Quit as a reader does, through the window: the web processes write the local cache (the
      // reader theme) out on their way, which ending them early would lose.
      await s.execute('document.querySelector(".desktop-close").click();');
      await app.waitForExit();
      await app.stop();
      app = undefined;

      app = await launch(home);
      const t = app.session;
      await openReader(app, hash);
      await waitFor("the kept size", async () => (await style(t, "p", "font-size")) === "22px");
      expect(await style(t, "p", "line-height")).toBe("44px");
      await waitFor(
        "the kept sepia page",
        async () => (await style(t, "html", "background-color")) === "rgb(241, 232, 208)",
      );

      // Contents: a nested entry becomes the current row, centred once the contents open again.
      await t.execute(
        `document.querySelector(".reader-header").dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));`,
      );
      await click(t, 'button[aria-label="Contents"]');
      await waitFor("chapter 20's row", () =>
        t.evaluate(`!!document.querySelector('[role="treeitem"][aria-level="1"][aria-posinset="20"]')`),
      );
      await t.execute(
        `document.querySelector('[role="treeitem"][aria-level="1"][aria-posinset="20"]').dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true }));`,
      );
      await waitFor("the nested rows", () =>
        t.evaluate(
          `[...document.querySelectorAll('[role="treeitem"]')].some((row) => row.textContent.includes(${JSON.stringify(NESTED_LABEL)}))`,
        ),
      );
      await t.execute(
        `[...document.querySelectorAll('[role="treeitem"]')].find((row) => row.querySelector(".reader-contents-label").textContent === ${JSON.stringify(NESTED_LABEL)}).click();`,
      );
      await waitFor("the nested section", async () => (await position(t)).word?.startsWith("marker-22-"));
      await waitFor("the nested row current", () =>
        t.evaluate(
          `document.querySelector('[aria-current="page"] .reader-contents-label')?.textContent === ${JSON.stringify(NESTED_LABEL)}`,
        ),
      );
      await click(t, 'button[aria-label="Contents"]');
      await waitFor("the side bar closed", () => t.evaluate(`!document.querySelector('[role="tree"]')`));
      await t.execute(
        `document.querySelector(".reader-header").dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));`,
      );
      await click(t, 'button[aria-label="Contents"]');
      const delta = await waitFor("the current row centred", () =>
        t.evaluate<number | null>(`(() => {
          const list = document.querySelector('[role="tree"]');
          const row = list && list.querySelector('[aria-current="page"]');
          if (!list || !row || list.scrollTop === 0) return null;
          return Math.abs(row.offsetTop + row.offsetHeight / 2 - (list.scrollTop + list.clientHeight / 2));
        })()`),
      );
      expect(delta).toBeLessThan(2);
      await click(t, 'button[aria-label="Contents"]');

      // Keys (the page's own and the book document's) and the wheel turn pages.
      const before = await position(t);
      await t.execute(
        `document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true, cancelable: true }));`,
      );
      const afterKey = await waitFor("a turn by key", async () => {
        const now = await position(t);
        return now.cfi !== before.cfi ? now : null;
      });
      await t.execute(
        `${DOC}.body.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowLeft", bubbles: true, cancelable: true }));`,
      );
      await waitFor("a turn back by the book's key", async () => (await position(t)).cfi === before.cfi);
      await t.execute(`${DOC}.body.dispatchEvent(new WheelEvent("wheel", { deltaY: 120, bubbles: true }));`);
      await waitFor("a turn by wheel", async () => (await position(t)).cfi === afterKey.cfi);

      // A drag of the progress bar to its middle goes to the middle of the book.
      await t.execute(`(() => {
        const bar = document.querySelector('[data-testid="reader-progress"] [role="slider"]');
        const rect = bar.getBoundingClientRect();
        const y = rect.top + rect.height / 2;
        const at = (type, x) => bar.dispatchEvent(new PointerEvent(type, { bubbles: true, clientX: x, clientY: y, pointerId: 1 }));
        at("pointerdown", rect.left + 1);
        at("pointermove", rect.left + rect.width * 0.25);
        at("pointermove", rect.left + rect.width * 0.5);
        at("pointerup", rect.left + rect.width * 0.5);
      })()`);
      const fraction = await waitFor("the middle of the book", async () => {
        const value = await t.evaluate<number | null>(`${VIEW}?.lastLocation?.fraction ?? null`);
        return value !== null && Math.abs(value - 0.5) < 0.03 ? value : null;
      });
      expect(fraction).toBeGreaterThan(0.45);

      // A note reference opens its pop-up; the superscript back link of the note does not.
      await t.evaluate(`${VIEW}.goTo("OEBPS/notes.xhtml")`);
      await waitFor("the notes chapter", async () => (await position(t)).word?.startsWith("marker-41-"));
      await t.execute(
        `${DOC}.getElementById("r1").dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));`,
      );
      await waitFor("the note pop-up", () =>
        t.evaluate(
          `/First note body/.test(document.querySelector('[data-testid="reader-footnote"] vellis-view')?.renderer?.getContents()[0]?.doc.body.textContent ?? "")`,
        ),
      );
      await t.execute(
        `document.querySelector(".reader-header").dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));`,
      );
      await waitFor("the pop-up closed", () =>
        t.evaluate(`!document.querySelector('[data-testid="reader-footnote"]')`),
      );
      const history = await t.evaluate<number>(`${VIEW}.history.index`);
      await t.execute(
        `${DOC}.getElementById("back1").dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));`,
      );
      await waitFor(
        "the back link followed",
        async () => (await t.evaluate<number>(`${VIEW}.history.index`)) !== history,
      );
      expect(await t.evaluate(`!!document.querySelector('[data-testid="reader-footnote"]')`)).toBe(false);
      expect(await t.evaluate(`window.__pwned ?? null`)).toBeNull();
    } finally {
      await app?.stop();
      home.remove();
    }
  });

  // The panel's first three tiles are the page modes, in this order.
  const MODES = [
    ["single", 0],
    ["double", 1],
    ["scrolled", 2],
  ] as const;
  // Slider keys from 16 px: eight right to 24, Home to 12, End to 48; and back to 16.
  const SIZES: [number, [SliderKey, number], [SliderKey, number]][] = [
    [24, ["ArrowRight", 8], ["ArrowLeft", 8]],
    [12, ["Home", 1], ["ArrowRight", 4]],
    [48, ["End", 1], ["ArrowLeft", 32]],
  ];

  it("keeps the first visible text and the saved position when the font size goes there and back", async () => {
    const home = new AppHome();
    let app: ShellApp | undefined;
    try {
      app = await launch(home);
      const s = app.session;
      const cases: [string, string][] = [
        ...MODES.flatMap(([mode]) => SIZES.map(([size]) => [mode, String(size)] as [string, string])),
        ["vertical-rl", "24"],
      ];
      const results: Record<string, boolean> = {};
      for (const [file, title] of [
        [files.book, "Navigation Book"],
        [files.vertical, "Vertical Navigation"],
      ] as const) {
        const hash = await importBook(app, file, title);
        await openReader(app, hash);
        await openPanel(s);
        const modes = file === files.vertical ? MODES.slice(0, 1) : MODES;
        for (const [mode, tile] of modes) {
          await s.execute(
            `[...document.querySelectorAll('[data-testid="reader-settings"] [role="radio"]')][${tile}].click();`,
          );
          for (const [size, there, back] of file === files.vertical ? SIZES.slice(0, 1) : SIZES) {
            // Mid-way through a long section: chapter 10, then a few pages or screens on.
            // A move right after a section change is refused for a moment: go until there.
            await waitFor("chapter 10", async () => {
              await s.evaluate(`${VIEW}.goTo("OEBPS/c10.xhtml")`);
              return (await position(s)).word?.startsWith("marker-10-");
            });
            for (let i = 0; i < 3; i++) {
              const now = await position(s);
              // The turn is awaited through the place it reaches, not through the call's answer.
              await s.execute(`${VIEW}.next();`);
              await waitFor("the next page", async () => (await position(s)).cfi !== now.cfi);
            }
            const start = await waitFor("a settled place", async () => {
              const a = await position(s);
              const saved = await savedLocation(s);
              return saved === a.cfi ? a : null;
            });
            await pressSlider(s, "Font Size", there[0], there[1]);
            await waitFor(`${size} px`, async () => (await style(s, "p", "font-size")) === `${size}px`);
            await pressSlider(s, "Font Size", back[0], back[1]);
            await waitFor("16 px again", async () => (await style(s, "p", "font-size")) === "16px");
            const end = await waitFor("the place after the change", async () => {
              const a = await position(s);
              const b = await position(s);
              return a.cfi && a.cfi === b.cfi ? a : null;
            });
            const saved = await waitFor("the saved place", () => savedLocation(s));
            const name = file === files.vertical ? "vertical-rl" : mode;
            results[`${name} ${size}`] =
              end.start === start.start && startOf(end.cfi) === startOf(start.cfi) && saved === start.cfi;
          }
        }
      }
      expect(results).toEqual(Object.fromEntries(cases.map(([mode, size]) => [`${mode} ${size}`, true])));
    } finally {
      await app?.stop();
      home.remove();
    }
  });

  it("shows the dark reader theme under a dark GTK theme in auto mode", async () => {
    const home = new AppHome();
    const env = home.env;
    home.env = () => ({ ...env.call(home), GTK_THEME: "Adwaita:dark" });
    let app: ShellApp | undefined;
    try {
      app = await launch(home);
      const hash = await importBook(app, files.book, "Navigation Book");
      await openReader(app, hash);
      await waitFor("the dark reading area", () =>
        app!.session.evaluate(
          `document.querySelector(".reader-grid-cell")?.getAttribute("data-theme") === "default-dark"`,
        ),
      );
      await waitFor(
        "the dark page",
        async () => (await style(app!.session, "html", "background-color")) === "rgb(9, 9, 11)",
      );
    } finally {
      await app?.stop();
      home.remove();
    }
  });
});
