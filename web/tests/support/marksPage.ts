// Reader marks seen from a test through WebDriver: a book of short words, the page points of its
// words (for a mouse drag), what each drawing covers, and the selection pop-up's items.
import { buildEpub } from "./epub";
import { poll } from "./processes";
import type { Point, Session } from "./webdriver";

type Running = { session: Session };

export const paragraphs = (chapter: number) =>
  Array.from(
    { length: 30 },
    (_, i) =>
      `<p>${Array.from({ length: 24 }, (_, j) => `${String.fromCharCode(97 + j)}${chapter}${i}`).join(" ")}</p>`,
  ).join("\n");

// The page points of the start of word `from` and the end of word `to` of the first fully visible
// paragraph (short words, so that its first eight stand on one line).
export const wordPoints = (app: Running, from: number, to: number) =>
  app.session.execute<{ start: Point; end: Point; words: string } | null>(
    `
    const view = document.querySelector("vellis-view");
    const range = view?.lastLocation?.range;
    const doc = range?.startContainer.ownerDocument;
    const frame = doc?.defaultView?.frameElement;
    if (!doc || !frame) return null;
    const box = frame.getBoundingClientRect();
    const width = document.documentElement.clientWidth;
    const span = (node, words, from, to) => {
      const r = doc.createRange();
      r.setStart(node, words.slice(0, from).join(" ").length + (from > 0 ? 1 : 0));
      r.setEnd(node, words.slice(0, to + 1).join(" ").length);
      return r;
    };
    // The first paragraph whose first eight words stand on one visible line.
    for (const p of doc.querySelectorAll("p")) {
      const node = p.firstChild;
      const words = (node?.textContent ?? "").split(" ");
      const line = [...span(node, words, 0, 7).getClientRects()];
      if (line.length !== 1) continue;
      const left = box.left + line[0].left, right = box.left + line[0].right, top = box.top + line[0].top;
      if (left < 40 || right > width - 40 || top < 80) continue;
      const r = span(node, words, arguments[0], arguments[1]);
      const a = r.getBoundingClientRect();
      return {
        start: { x: box.left + a.left + 1, y: box.top + a.top + a.height / 2 },
        end: { x: box.left + a.right - 1, y: box.top + a.top + a.height / 2 },
        words: r.toString(),
      };
    }
    return null;`,
    from,
    to,
  );

// What each drawn mark covers in the book: the words under its drawing as it stands now (word
// centres hit-tested against the drawn rectangles, in document order), so that a drawing left where
// an earlier layout put the words shows other words or none.
export const drawn = (app: Running) =>
  app.session.execute<Record<string, string>>(`
    const view = document.querySelector("vellis-view");
    const out = {};
    for (const content of view?.renderer?.getContents() ?? []) {
      const overlayer = content.overlayer;
      if (!overlayer) continue;
      for (const key of overlayer.keys) out[key] = [];
      const doc = content.doc;
      const zoom = parseFloat(doc.defaultView.getComputedStyle(doc.body).zoom) || 1;
      const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (const match of node.data.matchAll(/\\S+/g)) {
          const r = doc.createRange();
          r.setStart(node, match.index);
          r.setEnd(node, match.index + match[0].length);
          const box = r.getBoundingClientRect();
          if (!box.width) continue;
          const [key, , badge] = overlayer.hitTest({
            x: (box.left + box.width / 2) * zoom,
            y: (box.top + box.height / 2) * zoom,
          });
          if (key !== undefined && !badge) out[key].push(match[0]);
        }
      }
    }
    return Object.fromEntries(Object.entries(out).map(([key, words]) => [key, words.join(" ")]));`);

/** Opens or closes "Fonts & Layout" (the header shows while hovered). */
export const togglePanel = (app: Running) =>
  app.session.execute(`
    document.querySelector(".reader-header").dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
    document.querySelector('button[aria-label="Fonts & Layout"]').click();`);

/** The panel's page mode tile `tile` (0 single, 2 scrolled). */
export const pickMode = (app: Running, tile: number) =>
  app.session.execute(
    `[...document.querySelectorAll('[data-testid="reader-settings"] [role="radio"]')][arguments[0]].click();`,
    tile,
  );

/** Presses an arrow key `count` times on the panel's font size slider, a frame apart. */
export const stepFontSize = (app: Running, right: boolean, count: number) =>
  app.session.executeAsync(
    `const [right, count] = arguments;
    const handle = document.querySelector('[data-testid="reader-settings"] [role="slider"][aria-label="Font Size"]');
    handle.focus();
    let i = 0;
    const step = () => {
      if (i++ === count) return done();
      const code = right ? 39 : 37;
      const event = new KeyboardEvent("keydown", { key: right ? "ArrowRight" : "ArrowLeft", bubbles: true, cancelable: true });
      Object.defineProperty(event, "keyCode", { get: () => code });
      Object.defineProperty(event, "which", { get: () => code });
      handle.dispatchEvent(event);
      requestAnimationFrame(step);
    };
    step();`,
    right,
    count,
  );

/** The computed font size of the shown section's first paragraph ("16px"). */
export const fontSize = (app: Running) =>
  app.session.execute<string | null>(`
    const doc = document.querySelector("vellis-view")?.renderer?.getContents()[0]?.doc;
    const p = doc?.querySelector("p");
    return p ? doc.defaultView.getComputedStyle(p).fontSize : null;`);

export const clickItem = (app: Running, item: string) =>
  poll(
    async () =>
      (await app.session.execute<boolean>(
        `const b = document.querySelector('[data-testid="selection-popup"] [data-item="' + arguments[0] + '"]');
         if (!b) return false; b.click(); return true;`,
        item,
      ))
        ? true
        : undefined,
    { what: `the pop-up's ${item} item`, timeoutMs: 10_000 },
  );

/** A two-chapter EPUB of those short words. */
export const marksBook = (title: string) =>
  buildEpub({
    title,
    chapters: [1, 2].map((n) => ({ id: `c${n}`, title: `Chapter ${n}`, body: paragraphs(n) })),
  });
