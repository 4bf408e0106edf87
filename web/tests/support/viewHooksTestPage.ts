// A test page for the view's own search matcher, read-aloud segmenter and media-overlay player: a
// `vellis-view` left with the loaders it has by default, driven by browser tests through
// `window.viewHooks`.
import { defineView, type Location, type View } from "../../src/engine";
import type { Paginator } from "../../src/engine/paginator";
import { TTS_TARGET_INTERSECTING, type TTS } from "../../src/engine/tts";

defineView();

interface Visibility {
  intersecting: boolean;
  dir?: string;
  sectionIndex?: number;
}

let view: View | null = null;
let visibility: Visibility[] = [];
const warnings: string[] = [];

const decode = (base64: string) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
const frame = () => new Promise((r) => requestAnimationFrame(r));

// Waits for a condition on the next frames, for `ms` at most; returns whether it came.
async function until(condition: () => boolean, ms = 5_000): Promise<boolean> {
  const end = performance.now() + ms;
  while (!condition()) {
    if (performance.now() > end) return false;
    await frame();
  }
  return true;
}

const nextRelocate = () =>
  new Promise<Location>((resolve) =>
    view!.addEventListener("relocate", (e) => resolve((e as CustomEvent).detail), { once: true }),
  );

// A turn in the moment after a section change is dropped by the turn lock: it is made again until
// the view relocates, for about a second. A `goTo` is never dropped (it settles once its section is
// shown, or once a newer one overtakes it), so it is made once.
async function turnOnce(action: () => Promise<unknown>): Promise<void> {
  for (let i = 0; i < 60; i++) {
    const relocated = nextRelocate();
    await action();
    if (await Promise.race([relocated.then(() => true), frame().then(() => false)])) return;
  }
}

// Settles with the promise's value, or with "unsettled" when it has not settled within `ms`.
const settled = <T>(promise: Promise<T>, ms = 5_000) =>
  Promise.race([promise, new Promise<"unsettled">((r) => setTimeout(() => r("unsettled"), ms))]);

const content = () => view!.renderer!.getContents()[0]!;
const paginator = () => view!.renderer as Paginator;

/** The page an element lies wholly on, counted in reading order from the current one, or null. */
function pageOf(element: Element): number | null {
  const doc = element.ownerDocument;
  const frameRect = doc.defaultView!.frameElement!.getBoundingClientRect();
  const rect = element.getBoundingClientRect();
  const container = view!.renderer!.shadowRoot!.getElementById("container")!.getBoundingClientRect();
  const left = Math.floor((frameRect.left + rect.left - container.left) / container.width);
  const right = Math.floor((frameRect.left + rect.right - 1 - container.left) / container.width);
  if (left !== right) return null;
  return paginator().getAttribute("dir") === "rtl" ? -left : left;
}

const api = {
  async open(base64: string, name: string) {
    view?.close();
    view?.remove();
    visibility = [];
    warnings.length = 0;
    view = document.createElement("vellis-view") as View;
    view.style.cssText =
      "display: block; position: fixed; left: 0; top: 0; width: 1000px; height: 700px; z-index: 2147483647; background: white";
    view.logger = {
      debug() {},
      info() {},
      warn: (...args: unknown[]) => warnings.push(args.map(String).join(" ")),
      error: (...args: unknown[]) => warnings.push(args.map(String).join(" ")),
    };
    document.body.append(view);
    await view.open(new File([decode(base64)], name));
    const first = nextRelocate();
    await view.init({});
    await first;
    return {
      section: view.lastLocation!.section,
      rtl: paginator().getAttribute("dir") === "rtl",
      pages: paginator().pages,
    };
  },
  warnings: () => warnings,

  async search(query: string, options: Record<string, unknown> = {}) {
    const results: unknown[] = [];
    for await (const result of view!.search({ query, ...options })) results.push(result);
    return results;
  },
  overlayKeys: () => content().overlayer?.keys ?? [],
  async goTo(target: unknown) {
    await view!.goTo(target);
    return view!.lastLocation!.section.current;
  },
  /**
   * Moves made while a section is still coming: a second `goTo` right after a first, and a turn right
   * after a `goTo`. Returns whether each call settled and the section shown after each pair.
   */
  async overtake(first: number, second: number) {
    const a = view!.goTo(first);
    const b = view!.goTo(second);
    const jumps = [await settled(a.then(() => "settled")), await settled(b.then(() => "settled"))];
    const afterJumps = view!.lastLocation?.section.current;
    // The turn comes once the new section's frame is in place, before its document has loaded.
    const container = view!.renderer!.shadowRoot!.getElementById("container")!;
    const framed = new Promise<void>((resolve) => {
      const observer = new MutationObserver(() => {
        observer.disconnect();
        resolve();
      });
      observer.observe(container, { childList: true });
    });
    const c = view!.goTo(first);
    await settled(framed);
    const turn = view!.renderer!.next();
    const turned = [await settled(c.then(() => "settled")), await settled(turn.then(() => "settled"))];
    return { jumps, afterJumps, turned, afterTurn: view!.lastLocation?.section.current };
  },

  /** Starts read-aloud in sentences, highlights only recorded, and watches its visibility events. */
  async initTTS() {
    await view!.initTTS("sentence", () => {});
    const tts = view!.tts as TTS;
    const listen = (doc: Document) =>
      doc.addEventListener(TTS_TARGET_INTERSECTING, (e) => {
        const { intersecting, dir, sectionIndex } = (e as CustomEvent<Visibility>).detail;
        visibility.push({ intersecting, dir, sectionIndex });
      });
    listen(tts.doc);
    view!.addEventListener("load", (e) => listen((e as CustomEvent).detail.doc));
    return tts.start() !== undefined;
  },
  /** Reads from the first paragraph lying wholly on the page `offset` pages on in reading order. */
  readFromPage(offset: number) {
    const doc = content().doc;
    const element = [...doc.querySelectorAll("p")].find((p) => pageOf(p) === offset);
    if (!element) return null;
    const range = doc.createRange();
    range.selectNodeContents(element);
    (view!.tts as TTS).from(range, true);
    return element.id;
  },
  /** Turns `pages` pages (negative: back) and returns the visibility events that came of it. */
  async turn(pages: number) {
    const before = visibility.length;
    for (let i = 0; i < Math.abs(pages); i++) await turnOnce(() => (pages > 0 ? view!.next() : view!.prev()));
    await until(() => visibility.length > before, 3_000);
    return visibility.slice(before);
  },
  async waitVisibility(count: number) {
    await until(() => visibility.length >= count, 3_000);
    return visibility;
  },

  /**
   * Plays the book's media overlay to its end and returns how the active classes moved: each change
   * of an element's `activeClass` as [id, on], and of the document's `playbackActiveClass`.
   */
  async playMediaOverlay(activeClass: string, playbackClass: string, ms = 20_000) {
    const steps: [string, boolean][] = [];
    const watched = new Set<Document>();
    const watch = (doc: Document) => {
      if (watched.has(doc)) return;
      watched.add(doc);
      new MutationObserver((records) => {
        for (const record of records) {
          const element = record.target as Element;
          const name = element === doc.documentElement ? playbackClass : activeClass;
          const on = element.classList.contains(name);
          const id = element === doc.documentElement ? "document" : element.id;
          const last = steps.findLast(([seen]) => seen === id);
          if (last?.[1] !== on) steps.push([id, on]);
        }
      }).observe(doc.documentElement, { attributes: true, attributeFilter: ["class"], subtree: true });
    };
    watch(content().doc);
    view!.addEventListener("load", (e) => watch((e as CustomEvent).detail.doc));
    const overlay = view!.mediaOverlay!;
    let finished = false;
    overlay.addEventListener("finish", () => (finished = true));
    overlay.addEventListener("error", () => (finished = true));
    await view!.startMediaOverlay();
    await until(() => finished, ms);
    return { steps, finished, warnings };
  },
};

Object.assign(window, { viewHooks: api });
document.documentElement.dataset.ready = "true";
