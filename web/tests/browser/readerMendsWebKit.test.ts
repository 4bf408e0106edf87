// The reader in our own binary under real pointer and key input (WebKitWebDriver actions): keys
// bound to the reader go to the page, not to a header button that has the focus; the font-size
// slider, a theme dot and the side bar's tabs take real clicks; the side bar keeps a book's tab and
// its width; note references to rear notes in another file show their pop-ups; an SVG section shows
// as its page, ruby text keeps its own size, and a section that cannot be shown gives the error view;
// a move asked for while a PDF opens takes over from its position's and ends on its page.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildEpub } from "../support/epub";
import { fxlSpec } from "../support/fxlEpub";
import { numberedPdf } from "../support/pdfWriter";
import { go, importBook, waitFor } from "../support/readerShell";
import { AppHome, ShellApp } from "../support/shell";
import type { Session } from "../support/webdriver";

const VIEW = `document.querySelector(".reader-content vellis-view")`;
const DOC = `${VIEW}?.renderer?.getContents()[0]?.doc`;

const words = (chapter: number, count: number) =>
  Array.from(
    { length: count },
    (_, i) => `<p>Chapter ${chapter} paragraph ${i} ${"word ".repeat(30)}marker-${chapter}-${i}</p>`,
  ).join("\n");

// Note references as books make them: to a list item of a rear-notes section and to a rear-note
// aside, both in a notes file of their own.
const mendsBook = () =>
  buildEpub({
    title: "Mends Book",
    chapters: [
      ...[1, 2, 3].map((n) => ({ id: `c${n}`, title: `Chapter ${n}`, body: words(n, 40) })),
      {
        id: "poem",
        title: "Poem",
        body: `<p>April is the cruellest month<a id="ref-li" epub:type="noteref" href="notes.xhtml#note-li">1</a>,
breeding lilacs out of the dead land<a id="ref-aside" epub:type="noteref" href="notes.xhtml#note-aside">2</a>.</p>
${words(5, 3)}`,
      },
      {
        id: "notes",
        title: "Notes",
        body: `<section epub:type="rearnotes"><h2>Notes</h2><ol>
<li id="note-li" epub:type="rearnote"><p>The list note of the poem.</p></li></ol>
<aside id="note-aside" epub:type="rearnote"><p>The aside note of the poem.</p></aside></section>`,
      },
    ],
  });

const SVG_PAGE = `<?xml version="1.0"?>
<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 600 800">
<rect width="600" height="800" fill="#3060a0"/><image xlink:href="http://127.0.0.1:9/remote.png" width="10" height="10"/></svg>`;

// A picture page that is an SVG document, then a chapter with ruby.
const pictureBook = () =>
  buildEpub({
    title: "Picture Book",
    chapters: [
      {
        id: "picture",
        title: "Picture",
        href: "picture.svg",
        mediaType: "image/svg+xml",
        body: "",
        raw: SVG_PAGE,
      },
      {
        id: "ruby",
        title: "Ruby",
        body: `<p id="ruby-line"><ruby>漢<rt id="ruby-text">kan</rt></ruby>字 ${"word ".repeat(20)}marker-9-0</p>`,
      },
    ],
  });

// A section whose document is no page at all.
const brokenBook = () =>
  buildEpub({
    title: "Broken Book",
    chapters: [
      {
        id: "odd",
        title: "Odd",
        body: "",
        raw: `<?xml version="1.0"?><notes xmlns="urn:x-notes"><note>Not a page</note></notes>`,
      },
    ],
  });

interface Box {
  x: number;
  y: number;
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The box of the first element for `css` in the page (its centre as x and y), or null. */
const boxOf = (s: Session, css: string) =>
  s.evaluate<Box | null>(`(() => {
    const element = document.querySelector(${JSON.stringify(css)});
    if (!element) return null;
    const r = element.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2, left: r.left, top: r.top, width: r.width, height: r.height };
  })()`);

/** The centre of an element of the book's document, in the page's coordinates. */
const bookPoint = (s: Session, id: string) =>
  s.evaluate<{ x: number; y: number } | null>(`(() => {
    const doc = ${DOC};
    const element = doc?.getElementById(${JSON.stringify(id)});
    if (!element) return null;
    const frame = doc.defaultView.frameElement.getBoundingClientRect();
    const r = element.getBoundingClientRect();
    return { x: frame.left + r.left + r.width / 2, y: frame.top + r.top + r.height / 2 };
  })()`);

const cfi = (s: Session) => s.evaluate<string | null>(`${VIEW}?.lastLocation?.cfi ?? null`);

/** What a real click at the element's centre would hit: true when it is the element itself. */
const hits = (s: Session, css: string) =>
  s.evaluate<boolean>(`(() => {
    const element = document.querySelector(${JSON.stringify(css)});
    const r = element.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!hit && (hit === element || element.contains(hit));
  })()`);

async function clickOn(s: Session, css: string): Promise<void> {
  const box = await waitFor(`${css} on the page`, () => boxOf(s, css));
  await s.pointer(box);
}

/** Shows the header (the pointer over it) and clicks one of its buttons for real. */
async function clickHeader(s: Session, label: string): Promise<void> {
  const header = await waitFor("the header", () => boxOf(s, ".reader-header"));
  await s.pointer({ x: header.x, y: header.y });
  await clickOn(s, `.reader-header button[aria-label="${label}"]`);
}

const sideBarOpen = (s: Session) => s.evaluate<boolean>(`!!document.querySelector(".reader-sidebar.open")`);

let home: AppHome;
let app: ShellApp;
let s: Session;
let hash: string;

// The library in place (the book before closed, no route loading) before another book opens.
const libraryShown = () =>
  waitFor("the library", () =>
    s.evaluate(
      `!!document.querySelector(".library-layout") && !document.querySelector("vellis-view") && !document.querySelector(".route-loading-overlay")`,
    ),
  );

async function openReader(): Promise<void> {
  await go(s, `/reader?ids=${hash}`);
  await waitFor("the reader", () => s.evaluate(`!!document.querySelector(".reader-content vellis-view")`));
  await waitFor("the book open", async () =>
    /marker-/.test(await s.evaluate<string>(`${VIEW}?.lastLocation?.range?.toString() ?? ""`)),
  );
}

beforeAll(async () => {
  home = new AppHome();
  const file = join(home.root, "mends.epub");
  writeFileSync(file, await mendsBook());
  app = await ShellApp.launch(home);
  s = app.session;
  await s.setTimeouts({ script: 60_000 });
  hash = await importBook(app, file, "Mends Book");
  await openReader();
});

afterAll(async () => {
  await app?.stop();
  home?.remove();
});

describe("the reader under real input in our binary", () => {
  // Each header button clicked for real (once, or twice to close again), then a real Space: the page
  // turns and the button, which keeps the focus, is not activated again.
  const shownBy: Record<string, () => Promise<boolean>> = {
    Contents: () => sideBarOpen(s),
    "Fonts & Layout": () => s.evaluate(`!!document.querySelector('[data-testid="reader-settings"]')`),
  };
  it.each([
    ["Contents", 2],
    ["Contents", 1],
    ["Fonts & Layout", 2],
    ["Fonts & Layout", 1],
  ])(
    "turns the page with Space after a real click on %s (%i clicks), without clicking it again",
    async (label, clicks) => {
      const shown = shownBy[label]!;
      for (let i = 0; i < clicks; i++) await clickHeader(s, label);
      const open = clicks === 1;
      await waitFor(`${label} ${open ? "open" : "closed"}`, async () => (await shown()) === open);
      const before = await cfi(s);
      await s.pressKeys([" "]);
      await waitFor("the page turned", async () => (await cfi(s)) !== before);
      // The button's own activation would toggle its panel in the moment after the key.
      await s.evaluate("new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))");
      expect(await shown()).toBe(open);
      if (open) await clickHeader(s, label);
      await waitFor(`${label} closed`, async () => !(await shown()));
    },
  );

  it("takes clicks on the side bar's tabs above the footer and keeps the book's tab and width", async () => {
    await clickHeader(s, "Contents");
    await waitFor("the side bar open", () => sideBarOpen(s));
    const tab = '.reader-sidebar [role="tab"]:nth-of-type(3)';
    expect(await hits(s, tab)).toBe(true);
    await clickOn(s, tab);
    await waitFor("the bookmarks tab", () =>
      s.evaluate(`document.querySelector('${tab}').getAttribute("aria-selected") === "true"`),
    );
    // The new tab shows (and is kept) after the content's fade.
    await waitFor("the bookmarks pane", () =>
      s.evaluate(`!!document.querySelector(".reader-sidebar-content:not(.fading)")`),
    );
    // A drag of the bar's edge to 30 % of the window.
    const edge = await waitFor("the drag bar", () => boxOf(s, ".reader-sidebar-drag"));
    const width = await s.evaluate<number>("window.innerWidth");
    await s.pointer(edge, { x: width * 0.3, y: edge.y });
    await waitFor("the wider bar", async () => {
      const bar = await boxOf(s, ".reader-sidebar");
      return bar && Math.abs(bar.width - width * 0.3) < 4;
    });
    // Kept in the book's config: the book opened again shows its tab (font and layout settings are global).
    await go(s, "/library");
    await libraryShown();
    await openReader();
    await clickHeader(s, "Contents");
    await waitFor("the side bar open", () => sideBarOpen(s));
    expect(await s.evaluate(`document.querySelector('${tab}').getAttribute("aria-selected")`)).toBe("true");
    await clickHeader(s, "Contents");
    await waitFor("the side bar closed", async () => !(await sideBarOpen(s)));
  });

  it.each([
    ["a list item of rear notes in another file", "ref-li", "The list note of the poem."],
    ["a rear-note aside in another file", "ref-aside", "The aside note of the poem."],
  ])("shows the pop-up of a note reference to %s", async (_, id, text) => {
    await s.evaluate(`${VIEW}.goTo("OEBPS/poem.xhtml")`);
    const link = await waitFor("the note reference", () => bookPoint(s, id));
    await s.pointer(link);
    await waitFor("the note pop-up", () =>
      s.evaluate(
        `(document.querySelector('[data-testid="reader-footnote"] vellis-view')?.renderer?.getContents()[0]?.doc.body.textContent ?? "").includes(${JSON.stringify(text)})`,
      ),
    );
    // A press in the page outside the pop-up (the header's middle, where nothing is) closes it.
    await s.pointer({ x: (await s.evaluate<number>("window.innerWidth")) / 2, y: 24 });
    await waitFor("the pop-up closed", () =>
      s.evaluate(`!document.querySelector('[data-testid="reader-footnote"]')`),
    );
  });

  it("sizes the font with a real click on the slider, its value off the label, and repaints the band with the theme", async () => {
    await clickHeader(s, "Fonts & Layout");
    const panel = '[data-testid="reader-settings"]';
    await waitFor("the panel", () => boxOf(s, panel));
    const slider = `${panel} .reader-settings-size-slider`;
    const box = (await waitFor("the size slider", () => boxOf(s, slider)))!;
    expect(box.width).toBeGreaterThan(150);
    // 12..48: three quarters along is 39.
    await s.pointer({ x: box.left + box.width * 0.75, y: box.y });
    await waitFor("39 px", () =>
      s.evaluate(
        `(() => { const p = ${DOC}?.querySelector("p"); return p && p.ownerDocument.defaultView.getComputedStyle(p).fontSize === "39px"; })()`,
      ),
    );
    // The value stands over the thumb and below the section's label, also with the focus on the thumb.
    const value = await s.evaluate<{ text: string; off: number; gap: number }>(`(() => {
      const value = document.querySelector('${panel} .reader-settings-size-value');
      const handle = document.querySelector('${slider} [role="slider"]');
      const label = value.closest("section").querySelector("h4");
      const v = value.getBoundingClientRect();
      const h = handle.getBoundingClientRect();
      return { text: value.textContent, off: Math.abs(v.left + v.width / 2 - (h.left + h.width / 2)), gap: v.top - label.getBoundingClientRect().bottom };
    })()`);
    expect(value.text).toBe("39");
    expect(value.off).toBeLessThan(3);
    expect(value.gap).toBeGreaterThanOrEqual(0);
    expect(await s.evaluate(`!document.querySelector('${panel} [role="tooltip"]')`)).toBe(true);
    await clickOn(s, `${panel} button[aria-label="Sepia"]`);
    await waitFor("the sepia band", () =>
      s.evaluate(`(() => {
        const band = ${VIEW}?.renderer?.shadowRoot?.getElementById("background")?.firstElementChild;
        return !!band && getComputedStyle(band).backgroundColor === "rgb(241, 232, 208)";
      })()`),
    );
  });

  it("shows an SVG section as its page and keeps ruby text at its own size", async () => {
    const file = join(home.root, "picture.epub");
    writeFileSync(file, await pictureBook());
    const picture = await importBook(app, file, "Picture Book");
    await libraryShown();
    await go(s, `/reader?ids=${picture}`);
    await waitFor("the picture shown", () =>
      s.evaluate(`(() => {
        const img = ${DOC}?.querySelector("img");
        return !!img && img.complete && img.naturalWidth > 0 && img.getBoundingClientRect().height > 100;
      })()`),
    );
    await s.evaluate(`${VIEW}.goTo("OEBPS/ruby.xhtml")`);
    const sizes = await waitFor("the ruby line", () =>
      s.evaluate<{ line: number; ruby: number } | null>(`(() => {
        const doc = ${DOC};
        const line = doc?.getElementById("ruby-line");
        const ruby = doc?.getElementById("ruby-text");
        if (!line || !ruby) return null;
        const size = (e) => parseFloat(doc.defaultView.getComputedStyle(e).fontSize);
        return { line: size(line), ruby: size(ruby) };
      })()`),
    );
    expect(sizes.ruby).toBeLessThan(sizes.line * 0.75);
  });

  it("gives the error view for a book whose section cannot be shown", async () => {
    const file = join(home.root, "broken.epub");
    writeFileSync(file, await brokenBook());
    const broken = await importBook(app, file, "Broken Book");
    await libraryShown();
    await go(s, `/reader?ids=${broken}`);
    await waitFor("the error view", () => s.evaluate(`!!document.querySelector(".reader-error-view")`));
  });

  // The opening's own move (to the saved position or the start) is made, and at once another one, as
  // a key pressed then would: the first is given up with nothing shown, which is no broken book.
  it("ends on the page of a move asked for while a PDF opens, not in the error view", async () => {
    const file = join(home.root, "moved.pdf");
    writeFileSync(file, numberedPdf(9, { title: "Moved PDF" }));
    const moved = await importBook(app, file, "Moved PDF");
    await libraryShown();
    await s.evaluate(`(() => {
      const observer = new MutationObserver(() => {
        const view = document.querySelector(".reader-content vellis-view");
        if (!view || view.movedOnce !== undefined) return;
        view.movedOnce = false;
        for (const name of ["goTo", "goToFraction"]) {
          const original = view[name].bind(view);
          view[name] = (target) => {
            const done = original(target);
            if (!view.movedOnce) {
              view.movedOnce = true;
              void view.goTo(5);
            }
            return done;
          };
        }
        observer.disconnect();
      });
      observer.observe(document.body, { childList: true, subtree: true });
    })()`);
    await go(s, `/reader?ids=${moved}`);
    await waitFor("the sixth page", () =>
      s.evaluate(`${VIEW}?.movedOnce === true && ${VIEW}?.lastLocation?.section?.current === 5`),
    );
    expect(await s.evaluate(`!!document.querySelector(".reader-error-view")`)).toBe(false);
  });

  // A fixed-layout book of its own for each road, opened at its start: a real key after a real click
  // inside a page, and a real wheel turn over the spread.
  it.each<[string, (page: { x: number; y: number }) => Promise<void>]>([
    [
      "by key after a click inside its page, which holds the reader's hooks",
      async (page) => {
        await s.pointer(page);
        await waitFor("the focus in the page", () => s.evaluate(`${DOC}?.hasFocus() === true`));
        await s.pressKeys(["\uE014"]);
      },
    ],
    ["by the wheel over its spread", (page) => s.wheel(page, 120).then(() => undefined)],
  ])("turns a fixed-layout book %s", async (road, turn) => {
    const title = `Fixed ${road.split(" ").slice(0, 3).join(" ")}`;
    const file = join(home.root, "fixed.epub");
    writeFileSync(file, await buildEpub({ ...fxlSpec({ pages: 6 }), title }));
    const fixed = await importBook(app, file, title);
    await libraryShown();
    await go(s, `/reader?ids=${fixed}`);
    const section = () => s.evaluate<number | null>(`${VIEW}?.lastLocation?.section?.current ?? null`);
    await waitFor("the first page", async () => (await section()) === 0);
    const page = await waitFor("the page's frame", () =>
      s.evaluate<{ x: number; y: number } | null>(`(() => {
        const frame = ${DOC}?.defaultView?.frameElement;
        if (!frame) return null;
        const r = frame.getBoundingClientRect();
        return r.width > 0 ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : null;
      })()`),
    );
    await turn(page);
    await waitFor("the next spread", async () => (await section()) === 1);
  });
});
