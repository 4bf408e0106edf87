// The engine's test page: a bare `vellis-view` and a few hooks that browser tests drive through
// `window.engineTest`. It is one client of the engine's public face, as the reader page will be.
import { CFI, defineView, type Location, type View } from "../../src/engine";
import type { Paginator } from "../../src/engine/paginator";

interface Recorded {
  relocations: Location[];
  opened: string[];
  warnings: string[];
  externalLinks: string[];
  internalLinks: string[];
  draws: string[];
  loads: number[];
  segmenters: { index: number; granularity: string; left: number[] }[];
}

const recorded: Recorded = {
  relocations: [],
  opened: [],
  warnings: [],
  externalLinks: [],
  internalLinks: [],
  draws: [],
  loads: [],
  segmenters: [],
};

defineView();

function decode(base64: string): Uint8Array<ArrayBuffer> {
  return Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
}

let view: View | null = null;

// An action whose move the view makes later (history steps): done once, then its relocation awaited.
async function once(action: () => void): Promise<void> {
  const relocated = nextRelocate();
  action();
  await Promise.race([relocated, new Promise((r) => setTimeout(r, 5_000))]);
}

// A turn that shows a new section keeps further turns and jumps out for a moment; an action that
// moved nothing is tried again on the next frames, for about a second at most.
async function act(action: () => Promise<unknown>): Promise<void> {
  for (let i = 0; i < 60; i++) {
    const before = recorded.relocations.length;
    await action();
    if (recorded.relocations.length > before) return;
    await new Promise((r) => requestAnimationFrame(r));
  }
}

const nextRelocate = () =>
  new Promise<Location>((resolve) =>
    view!.addEventListener("relocate", (e) => resolve((e as CustomEvent).detail), { once: true }),
  );

const summary = (location: Location | null) =>
  location && {
    cfi: location.cfi,
    fraction: location.fraction,
    section: location.section,
    tocLabel: location.tocItem?.label ?? null,
    reason: location.reason,
    text: location.range?.toString() ?? "",
  };

const api = {
  getRecorded: () => recorded,
  async open(
    base64: string,
    name = "book.epub",
    attributes: Record<string, string> = {},
    options: { lastLocation?: string; cancelExternal?: boolean; noSection?: boolean } = {},
  ) {
    view?.close();
    view?.remove();
    view = document.createElement("vellis-view") as View;
    // Placed over whatever page it is injected into (our binary's own page in the WebKit runs).
    view.style.cssText =
      "display: block; position: fixed; left: 0; top: 0; width: 1000px; height: 700px; z-index: 2147483647; background: white";
    view.logger = {
      debug() {},
      info() {},
      warn: (...args: unknown[]) => recorded.warnings.push(args.map(String).join(" ")),
      error: (...args: unknown[]) => recorded.warnings.push(args.map(String).join(" ")),
    };
    view.linkOpener = (url) => recorded.opened.push(url);
    view.addEventListener("relocate", (e) => recorded.relocations.push((e as CustomEvent).detail));
    view.addEventListener("external-link", (e) => {
      recorded.externalLinks.push((e as CustomEvent).detail.href);
      if (options.cancelExternal) e.preventDefault();
    });
    view.addEventListener("link", (e) => recorded.internalLinks.push((e as CustomEvent).detail.href));
    view.addEventListener("load", (e) => recorded.loads.push((e as CustomEvent).detail.index));
    view.addEventListener("draw-annotation", (e) => {
      const { draw, annotation } = (e as CustomEvent).detail;
      recorded.draws.push(annotation.value);
      draw((rects: unknown[], options: unknown) => {
        const g = document.createElementNS("http://www.w3.org/2000/svg", "g");
        g.dataset.rects = String(rects.length);
        g.dataset.maxHeight = String(Math.max(...(rects as { height: number }[]).map((r) => r.height)));
        void options;
        return g;
      });
    });
    // A stand-in of the in-book search matcher: plain substrings within one text node.
    view.loadMatcher = async () => (options) =>
      function* (strs, makeRange) {
        const query = String(options.query);
        for (const [i, text] of strs.entries())
          for (let at = text.indexOf(query); at >= 0; at = text.indexOf(query, at + query.length))
            yield {
              range: makeRange(i, at, i, at + query.length),
              excerpt: text.slice(Math.max(0, at - 10), at + 20),
            };
      };
    // A stand-in of the read-aloud segmenter: it records what the view tells it.
    view.loadSegmenter = async ({ doc, index, granularity }) => {
      const record = { index, granularity, left: [] as number[] };
      recorded.segmenters.push(record);
      return { doc, setTargetIntersecting: ({ sectionIndex }) => void record.left.push(sectionIndex) };
    };
    document.body.append(view);
    await view.open(new File([decode(base64)], name));
    for (const [k, v] of Object.entries(attributes)) view.renderer!.setAttribute(k, v);
    const first = nextRelocate();
    await view.init({ lastLocation: options.lastLocation });
    // A book whose first section cannot be shown never relocates.
    if (options.noSection) return { contents: api.contents(), warnings: recorded.warnings };
    await first;
    return api.state();
  },
  state() {
    const r = view!.renderer! as Paginator;
    return {
      location: summary(view!.lastLocation),
      page: r.page,
      pages: r.pages,
      size: r.size,
      atStart: r.atStart,
      atEnd: r.atEnd,
      columnCount: r.columnCount,
      sections: view!.book!.sections.length,
    };
  },
  async next() {
    await act(() => view!.next());
    return api.state();
  },
  async prev() {
    await act(() => view!.prev());
    return api.state();
  },
  /** `next`, with the documents the renderer gives while the next section's frame is loading. */
  async nextWatchingContents() {
    const r = view!.renderer! as Paginator;
    const whileLoading: string[][] = [];
    const observer = new MutationObserver(() => whileLoading.push(r.getContents().map(({ doc }) => doc.URL)));
    observer.observe(r.shadowRoot!.getElementById("container")!, { childList: true });
    await act(() => view!.next());
    observer.disconnect();
    return { state: await api.state(), whileLoading };
  },
  /** A touch pan by a share of the page, then its release with a velocity (pages per millisecond). */
  async pan(share: number, velocity = 0) {
    const r = view!.renderer! as Paginator;
    await act(async () => {
      r.scrollBy(r.size * share, 0);
      await r.snap(velocity, 0);
    });
    return api.state();
  },
  async goTo(target: unknown) {
    await act(() => view!.goTo(target));
    return api.state();
  },
  async goToFraction(fraction: number) {
    await act(() => view!.goToFraction(fraction));
    return api.state();
  },
  /** The visible range's CFI resolved back in the displayed document, and whether it is on screen. */
  roundTrip() {
    const location = view!.lastLocation!;
    const [content] = view!.renderer!.getContents();
    const resolved = view!.resolveCFI(location.cfi)!;
    const range = (resolved.anchor as (d: Document) => Range)(content!.doc);
    return {
      cfi: location.cfi,
      original: location.range!.toString(),
      resolved: range?.toString() ?? null,
      same:
        !!range &&
        range.compareBoundaryPoints(Range.START_TO_START, location.range!) === 0 &&
        range.compareBoundaryPoints(Range.END_TO_END, location.range!) === 0,
      index: resolved.index,
    };
  },
  /** Where an element of the displayed section is, relative to the visible container. */
  elementBox(id: string) {
    const [content] = view!.renderer!.getContents();
    const element = content!.doc.getElementById(id)!;
    const frame = content!.doc.defaultView!.frameElement!.getBoundingClientRect();
    const rect = element.getBoundingClientRect();
    const container = view!.renderer!.shadowRoot!.getElementById("container")!.getBoundingClientRect();
    return {
      left: frame.left + rect.left - container.left,
      top: frame.top + rect.top - container.top,
      width: rect.width,
      height: rect.height,
      containerWidth: container.width,
      containerHeight: container.height,
    };
  },
  async annotate(value: string) {
    return view!.addAnnotation({ value });
  },
  overlayRects(value: string) {
    const [content] = view!.renderer!.getContents();
    const overlay = content!.overlayer!;
    const g = [...overlay.element.querySelectorAll("g")].find((e) => e.dataset.rects);
    return {
      keys: overlay.keys,
      rects: g ? Number(g.dataset.rects) : 0,
      maxHeight: g ? Number(g.dataset.maxHeight) : 0,
      lineHeight: parseFloat(getComputedStyle(content!.doc.getElementById("a0")!).lineHeight) || 20,
      has: overlay.keys.includes(value),
    };
  },
  cfiOfElement(id: string) {
    const [content] = view!.renderer!.getContents();
    const range = content!.doc.createRange();
    range.selectNodeContents(content!.doc.getElementById(id)!);
    return view!.getCFI(content!.index, range);
  },
  cfiOfElements(first: string, last: string) {
    const [content] = view!.renderer!.getContents();
    const range = content!.doc.createRange();
    range.setStart(content!.doc.getElementById(first)!.firstChild!, 0);
    range.setEndAfter(content!.doc.getElementById(last)!);
    return view!.getCFI(content!.index, range);
  },
  /** Clicks a link until the view moves (a click in the moment after a section change is dropped). */
  async follow(id: string) {
    await act(async () => {
      const [content] = view!.renderer!.getContents();
      if (content?.doc.getElementById(id)) api.click(id);
      for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(r));
    });
    return api.state();
  },
  click(id: string) {
    const [content] = view!.renderer!.getContents();
    const element = content!.doc.getElementById(id)!;
    element.dispatchEvent(
      new MouseEvent("click", { bubbles: true, cancelable: true, view: content!.doc.defaultView }),
    );
  },
  frameInfo() {
    const [content] = view!.renderer!.getContents();
    const doc = content!.doc;
    return {
      scripts: doc.getElementsByTagName("script").length,
      // The paginator prepends its own style element once the document is in place.
      policy: doc.head.querySelector("style + meta, meta")?.getAttribute("content") ?? null,
      policyFirst: doc.head.children[1]?.getAttribute("http-equiv") === "Content-Security-Policy",
      sandbox: doc.defaultView!.frameElement!.getAttribute("sandbox"),
      html: doc.documentElement.outerHTML.length,
    };
  },
  isCFI: (text: string) => CFI.isCFI(text),
  async search(query: string, hideAnnotations = false) {
    const results: unknown[] = [];
    for await (const result of view!.search({ query, hideAnnotations })) results.push(result);
    return results;
  },
  async select(target: string) {
    await act(() => view!.select(target));
    const [content] = view!.renderer!.getContents();
    return content!.doc.getSelection()!.toString();
  },
  async back() {
    await once(() => view!.history.back());
    return api.state();
  },
  async forward() {
    await once(() => view!.history.forward());
    return api.state();
  },
  async textStart() {
    await act(() => view!.goToTextStart());
    return api.state();
  },
  async tocItemOf(target: string) {
    return (await view!.getTOCItemOf(target))?.label ?? null;
  },
  marginFor(value: string) {
    const r = view!.renderer! as Paginator;
    r.setAttribute("margin-percent", value);
    const margin = r.shadowRoot!.getElementById("top")!.style.getPropertyValue("--_margin");
    r.removeAttribute("margin-percent");
    return margin;
  },
  setAttribute(name: string, value: string) {
    view!.renderer!.setAttribute(name, value);
  },
  contents() {
    return view!.renderer!.getContents().map((c) => c.index);
  },
  imageStyle(id: string) {
    const [content] = view!.renderer!.getContents();
    const image = content!.doc.getElementById(id)!;
    return {
      maxHeight: image.style.maxHeight,
      minWidth: image.style.minWidth,
      objectFit: image.style.objectFit,
    };
  },
  /**
   * Walks every page of the displayed section: the text lines whose rectangle crosses a page's edge
   * (cut in two by a turn) or its top or bottom, and the images whose rectangle crosses a page's
   * edge or covers a line of text.
   */
  async layoutFaults() {
    const r = view!.renderer! as Paginator;
    const [content] = r.getContents();
    const doc = content!.doc;
    const size = r.size;
    const height = doc.documentElement.getBoundingClientRect().height;
    const page = (x: number) => Math.floor(x / size);
    type Box = { text: string; left: number; right: number; top: number; bottom: number };
    const lineBoxes = () => {
      const lines: Box[] = [];
      const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
      const range = doc.createRange();
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!(node.nodeValue ?? "").trim()) continue;
        range.selectNodeContents(node);
        for (const { left, right, top, bottom, width, height } of range.getClientRects())
          if (width > 0 && height > 0)
            lines.push({ text: (node.nodeValue ?? "").slice(0, 20), left, right, top, bottom });
      }
      return lines;
    };
    const lines = lineBoxes();
    const crosses = (box: Omit<Box, "text">) =>
      page(box.left + 0.5) !== page(box.right - 0.5) || box.top < -0.5 || box.bottom > height + 0.5;
    const images = [...doc.querySelectorAll("img")].map((image) => ({
      id: image.id,
      box: image.getBoundingClientRect(),
    }));
    const covers = (a: DOMRect, b: Box) =>
      Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 &&
      Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
    // Then page by page as turned: a line partly inside the container is cut by the turn.
    const shown: string[] = [];
    const container = r.shadowRoot!.getElementById("container")!;
    const index = view!.lastLocation!.section.current;
    for (let turns = 0; turns < 200 && view!.lastLocation!.section.current === index; turns++) {
      const frame = doc.defaultView!.frameElement!.getBoundingClientRect();
      const { left, right } = container.getBoundingClientRect();
      for (const line of lines) {
        const [from, to] = [frame.left + line.left, frame.left + line.right];
        if ((from < left - 0.5 && to > left + 0.5) || (from < right - 0.5 && to > right + 0.5))
          shown.push(`page ${r.page}: ${line.text}`);
      }
      if (r.atEnd) break;
      await api.next();
    }
    return {
      lines: lines.length,
      cutLines: [...lines.filter(crosses).map((line) => line.text), ...shown],
      cutImages: images.filter(({ box }) => box.width > 0 && crosses(box)).map(({ id }) => id),
      covered: images.flatMap(({ id, box }) =>
        lines.filter((line) => covers(box, line)).map((l) => `${id}: ${l.text}`),
      ),
    };
  },
  /** The line-box containment each element carries in its own style. */
  lineBoxContain(ids: string[]) {
    const [content] = view!.renderer!.getContents();
    return ids.map((id) =>
      content!.doc.getElementById(id)!.style.getPropertyValue("-webkit-line-box-contain"),
    );
  },
  async setStyles(styles: string) {
    const fonts = view!.renderer!.getContents()[0]!.doc.fonts.ready;
    (view!.renderer! as Paginator).setStyles(styles);
    await fonts;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return api.state();
  },
  async initTTS(granularity?: string) {
    await view!.initTTS(granularity);
    return recorded.segmenters.length;
  },
  overlayKeys() {
    const [content] = view!.renderer!.getContents();
    return content?.overlayer?.keys ?? [];
  },
  /** The key the overlay hit-tests at the middle of an element's first line. */
  hitTestAt(id: string) {
    const [content] = view!.renderer!.getContents();
    const range = content!.doc.createRange();
    range.selectNodeContents(content!.doc.getElementById(id)!);
    const rect = range.getClientRects()[0]!;
    return content!.overlayer!.hitTest({ x: rect.left + 2, y: rect.top + rect.height / 2 })[0] ?? null;
  },
};

Object.assign(window, { engineTest: api });
document.documentElement.dataset.ready = "true";
