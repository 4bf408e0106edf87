// The reflowable renderer, `vellis-paginator`: one section at a time in a sandboxed frame, laid out
// in CSS columns (paginated) or one long column (scrolled). Pages turn by moving the container's
// scroll position; one blank page before and after the section lets a turn past either end load
// the neighbouring section. After every move the visible range is reported with "relocate".
import type { Overlayer } from "./overlayer";
import { PageViewport } from "./pageViewport";
import { pageSafeBackground, READER_STYLE_ATTRIBUTE, sectionPolicy } from "./sanitize";
import { SectionWindows } from "./sectionWindows";
import { rewriteStyleSheet } from "./styles";
import { consoleLogger } from "./types";
import type { Anchor, Book, DataEventDetail, Logger, Section, Target } from "./types";

const TURN_LOCK_RELEASE_MS = 100;
const SCROLL_DEBOUNCE_MS = 250;
const ANIMATION_MS = 300;

export interface Layout {
  flow: "paginated" | "scrolled";
  width: number;
  height: number;
  margin: number;
  gap: number;
  columnWidth: number;
}

interface RenderInfo {
  vertical: boolean;
  rtl: boolean;
  background: string;
}

const setImportant = (element: HTMLElement | SVGElement, styles: Record<string, string>) => {
  for (const [name, value] of Object.entries(styles)) element.style.setProperty(name, value, "important");
};

// Displays whose boxes lie on their parent's lines instead of making lines of their own.
const INLINE_DISPLAYS = new Set(["inline", "contents", "ruby", "ruby-text", "ruby-base"]);

// A section that is an SVG document has no body to lay out in columns: it is shown as the image of
// a page of its own (an image runs no script and fetches nothing).
const SVG_TYPE = "image/svg+xml";
function svgPage(src: string): string {
  const page = `<!DOCTYPE html><html><head><meta http-equiv="Content-Security-Policy" content="${sectionPolicy()}"/>
<style>html, body { margin: 0; } img { display: block; margin: 0 auto; width: 100%; height: auto; }</style>
</head><body><img src="${src}" alt=""/></body></html>`;
  return URL.createObjectURL(new Blob([page], { type: "text/html" }));
}

const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

/** One displayed section: a wrapper with the section's frame, laid out in columns or scrolled. */
export class ColumnFrame {
  readonly element: HTMLDivElement;
  readonly iframe: HTMLIFrameElement;
  #contentRange: Range | null = null;
  #overlayer: Overlayer | null = null;
  #vertical = false;
  #rtl = false;
  #background = "";
  #layout: Layout | null = null;
  #size = 0;
  #extent: string | null = null;
  #placement: [number, number, "width" | "height"] | null = null;
  #glyphContained = new Set<HTMLElement>();
  #observer: ResizeObserver;
  #onExpand: () => void;
  #loaded = false;
  #windows: SectionWindows | null = null;
  #viewport: PageViewport | null = null;
  #destroyed = false;
  #bodyCleared = false;
  #settle: (() => void) | null = null;

  constructor(onExpand: () => void) {
    this.#onExpand = onExpand;
    this.element = document.createElement("div");
    Object.assign(this.element.style, {
      boxSizing: "content-box",
      position: "relative",
      overflow: "hidden",
      flex: "0 0 auto",
      width: "100%",
      height: "100%",
      display: "flex",
      justifyContent: "center",
      alignItems: "center",
    });
    this.iframe = document.createElement("iframe");
    this.iframe.setAttribute("part", "filter");
    this.iframe.setAttribute("sandbox", "allow-same-origin allow-scripts");
    this.iframe.setAttribute("scrolling", "no");
    Object.assign(this.iframe.style, { border: "0", overflow: "hidden", display: "none" });
    this.element.append(this.iframe);
    this.#observer = new ResizeObserver(() => this.expand());
  }

  // Until the section has loaded, the frame holds its initial blank document, which nothing is to
  // lay out or style.
  get document(): Document | null {
    return this.#loaded ? this.iframe.contentDocument : null;
  }
  get vertical(): boolean {
    return this.#vertical;
  }
  get rtl(): boolean {
    return this.#rtl;
  }
  get background(): string {
    return this.#background;
  }
  get layout(): Layout | null {
    return this.#layout;
  }
  get overlayer(): Overlayer | null {
    return this.#overlayer;
  }
  /** The windows of a section too long to show at once, else null. */
  get windows(): SectionWindows | null {
    return this.#windows;
  }

  /** What is shown of the body: the body, or the units of the window shown. */
  shownRoots(): Element[] {
    const doc = this.document;
    if (!doc?.body) return [];
    return this.#windows ? this.#windows.shown() : [doc.body];
  }

  /** Shows window `index` of a long section and lays it out; false when it was already shown. */
  showWindow(index: number): boolean {
    if (!this.#windows?.show(index) || !this.#layout) return false;
    if (this.#layout.flow !== "scrolled") this.#containGlyphs();
    this.#setImageSize();
    this.#extent = null;
    this.expand();
    return true;
  }

  /** Loads and lays out the section; false when the frame was destroyed before its document came. */
  async load(
    src: string,
    afterLoad: (doc: Document) => void,
    beforeRender: (info: RenderInfo) => Layout,
  ): Promise<boolean> {
    if (typeof src !== "string") throw new Error(`${String(src)} is not string`);
    if (this.#destroyed) return false;
    // A removed frame fires no "load": destroying it settles the wait instead.
    await new Promise<void>((resolve) => {
      this.#settle = resolve;
      this.iframe.addEventListener("load", () => resolve(), { once: true });
      this.iframe.src = src;
    });
    this.#settle = null;
    if (this.#destroyed) return false;
    this.#loaded = true;
    const doc = this.document;
    if (!doc?.head || !doc.body) throw new Error("Failed to load section document");
    afterLoad(doc);
    this.#viewport = new PageViewport(doc);
    this.#windows = SectionWindows.create(doc);
    const view = doc.defaultView!;
    const bodyStyle = view.getComputedStyle(doc.body);
    const writingMode = bodyStyle.writingMode;
    this.#vertical = writingMode === "vertical-rl" || writingMode === "vertical-lr";
    this.#rtl =
      doc.body.dir === "rtl" ||
      bodyStyle.direction === "rtl" ||
      doc.documentElement.getAttribute("dir") === "rtl";
    this.readBackground();
    this.#contentRange = doc.createRange();
    this.#contentRange.selectNodeContents(doc.body);
    const layout = beforeRender({ vertical: this.#vertical, rtl: this.#rtl, background: this.#background });
    this.iframe.style.display = "block";
    this.render(layout);
    this.#observer.observe(doc.body);
    // Fonts that the first layout started loading change the lines: glyphs and extent are measured
    // again once they are in. With every font in already, the first measures stand.
    if (doc.fonts && doc.fonts.status !== "loaded") {
      await doc.fonts.ready;
      if (this.#destroyed) return true;
      if (this.#layout?.flow !== "scrolled") this.#containGlyphs();
      this.expand();
    }
    return true;
  }

  /** Takes the document's background (again, after its styles changed); the body's own is cleared. */
  readBackground(): string {
    const doc = this.document;
    if (!doc?.body) return this.#background;
    const view = doc.defaultView!;
    // The clearing of an earlier reading is lifted to see the styles' own background again.
    if (this.#bodyCleared) doc.body.style.removeProperty("background");
    this.#bodyCleared = true;
    const bodyStyle = view.getComputedStyle(doc.body);
    const htmlStyle = view.getComputedStyle(doc.documentElement);
    const bodyTransparent =
      bodyStyle.backgroundColor === "rgba(0, 0, 0, 0)" && bodyStyle.backgroundImage === "none";
    this.#background = pageSafeBackground(bodyTransparent ? htmlStyle.background : bodyStyle.background);
    doc.body.style.setProperty("background", "none", "important");
    return this.#background;
  }

  render(layout: Layout): void {
    this.#layout = layout;
    this.#extent = null;
    if (!this.document) return;
    this.#fitViewport(layout);
    if (layout.flow === "scrolled") this.#scrolled(layout);
    else this.#columnize(layout);
  }

  // The book sees one column as its window: its viewport units and width media rules are decided
  // for that box, not for the frame, which holds every page of the section side by side.
  #fitViewport({ flow, width, height, columnWidth }: Layout): void {
    const column = flow === "scrolled" ? Math.min(columnWidth, this.#vertical ? height : width) : columnWidth;
    const [inline, block] = this.#vertical ? [width, column] : [column, height];
    this.#viewport?.fit(Math.round(inline), Math.round(block));
  }

  #scrolled({ margin, gap, columnWidth }: Layout): void {
    const doc = this.document!;
    const vertical = this.#vertical;
    setImportant(doc.documentElement, {
      "box-sizing": "border-box",
      padding: vertical ? `${margin * 1.5}px ${gap}px` : `0 ${gap}px`,
      [vertical ? "padding-left" : "padding-bottom"]: "500px",
      "column-width": "auto",
      width: "auto",
      height: "auto",
    });
    setImportant(doc.body, {
      [vertical ? "max-height" : "max-width"]: `${columnWidth}px`,
      margin: "auto",
    });
    this.#releaseGlyphs();
    this.#setImageSize();
    this.expand();
  }

  #columnize({ width, height, margin, gap, columnWidth }: Layout): void {
    const doc = this.document!;
    const vertical = this.#vertical;
    this.#size = vertical ? height : width;
    setImportant(doc.documentElement, {
      "box-sizing": "border-box",
      "column-width": `${Math.trunc(columnWidth)}px`,
      "column-gap": vertical ? `${margin}px` : `${gap}px`,
      "column-fill": "auto",
      [vertical ? "width" : "height"]: `${vertical ? width : height}px`,
      padding: vertical ? `${margin / 2}px ${gap}px` : `0 ${gap / 2}px`,
      overflow: "hidden",
      "overflow-wrap": "break-word",
      position: "static",
      border: "0",
      margin: "0",
      "max-height": "none",
      "max-width": "none",
      "min-height": "none",
      "min-width": "none",
    });
    setImportant(doc.body, { "max-height": "none", "max-width": "none", margin: "0" });
    this.#dropLeadingBreaks(doc);
    // One page wide from the start, so that the first layout is already the real one.
    const side = vertical ? "height" : "width";
    const other = vertical ? "width" : "height";
    doc.documentElement.style.setProperty(side, `${this.#size}px`, "important");
    this.iframe.style[side] = `${this.#size}px`;
    this.iframe.style[other] = `${vertical ? width : height}px`;
    this.#setImageSize();
    this.#containGlyphs();
    this.expand();
  }

  // WebKit turns a forced break before the section's first content into an empty first column
  // (chapters that begin with a page-break heading would open on a blank column).
  #dropLeadingBreaks(doc: Document): void {
    for (let element = doc.body.firstElementChild; element; element = element.firstElementChild) {
      let before = element.previousSibling;
      while (before && !(before.nodeType === Node.TEXT_NODE && (before.nodeValue ?? "").trim()))
        before = before.previousSibling;
      if (before) break;
      setImportant(element as HTMLElement, { "break-before": "auto", "-webkit-column-break-before": "auto" });
    }
  }

  // A column break falls between line boxes, so glyphs reaching outside their line box are cut in
  // two at the column's edge. Containing glyphs in line boxes (`-webkit-line-box-contain: block
  // glyphs replaced`) prevents that, but makes WebKit measure the ink of every glyph, which more
  // than doubles the layout of a long section. A line box already holds the whole content area of
  // its text (the font's ascent and descent) whenever the line height is at least that tall, as it
  // always is for "normal"; so only the blocks holding text whose line height is shorter than its
  // content area get the rule. A text rectangle's block extent is that content area.
  #containGlyphs(): void {
    const doc = this.document!;
    const view = doc.defaultView!;
    const blockExtent = this.#vertical ? "width" : "height";
    const needed = new Set<HTMLElement>();
    const seen = new Set<Element>();
    const range = doc.createRange();
    for (const root of this.shownRoots()) {
      const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const parent = node.parentElement;
        if (!parent || seen.has(parent) || !(node.nodeValue ?? "").trim()) continue;
        const lineHeight = view.getComputedStyle(parent).lineHeight;
        if (lineHeight === "normal") {
          seen.add(parent);
          continue;
        }
        range.selectNodeContents(node);
        let contentArea = 0;
        for (const rect of range.getClientRects()) contentArea = Math.max(contentArea, rect[blockExtent]);
        if (Number.parseFloat(lineHeight) + 0.5 >= contentArea) continue;
        seen.add(parent);
        const block = this.#blockOf(parent, view);
        if (block) needed.add(block);
      }
    }
    for (const element of this.#glyphContained)
      if (!needed.has(element)) element.style.removeProperty("-webkit-line-box-contain");
    for (const element of needed)
      setImportant(element, { "-webkit-line-box-contain": "block glyphs replaced" });
    this.#glyphContained = needed;
  }

  #releaseGlyphs(): void {
    for (const element of this.#glyphContained) element.style.removeProperty("-webkit-line-box-contain");
    this.#glyphContained = new Set();
  }

  // The rule belongs to the lines of a block container, which its inline descendants share.
  #blockOf(element: Element, view: Window): HTMLElement | null {
    for (let at: Element | null = element; at; at = at.parentElement) {
      const display = view.getComputedStyle(at).display;
      if (!INLINE_DISPLAYS.has(display) && "style" in at) return at as HTMLElement;
    }
    return null;
  }

  #setImageSize(): void {
    const doc = this.document!;
    const layout = this.#layout!;
    const view = doc.defaultView!;
    const pageBlock = (layout.flow === "scrolled" ? view.innerHeight : layout.height) - layout.margin * 2;
    const pageInline = (layout.flow === "scrolled" ? view.innerWidth : layout.width) - layout.margin * 2;
    const own = (value: string) => (value !== "none" && value !== "0px" ? value : null);
    const media = this.shownRoots().flatMap((root) => [
      ...(root.matches("img, svg, video") ? [root as HTMLElement] : []),
      ...root.querySelectorAll<HTMLElement>("img, svg, video"),
    ]);
    for (const element of media) {
      const style = view.getComputedStyle(element);
      const widthAttribute = element.getAttribute("width") ?? element.style.width;
      const minWidth = widthAttribute
        ? /^\d+(\.\d+)?$/.test(widthAttribute)
          ? `${widthAttribute}px`
          : widthAttribute
        : "20px";
      setImportant(element, {
        "max-height": this.#vertical ? (own(style.maxHeight) ?? "100%") : `${pageBlock}px`,
        "max-width": this.#vertical ? `${pageInline}px` : (own(style.maxWidth) ?? "100%"),
        "min-width": `min(${minWidth}, 100%)`,
        "object-fit": "contain",
        "break-inside": "avoid",
        "box-sizing": "border-box",
      });
    }
  }

  expand(): void {
    const doc = this.document;
    const layout = this.#layout;
    if (!doc || !layout || !this.#contentRange) return;
    if (layout.flow === "scrolled") {
      const side = this.#vertical ? "width" : "height";
      const other = this.#vertical ? "height" : "width";
      const size = doc.documentElement.getBoundingClientRect()[side];
      if (this.#unchanged(`${size}`)) return this.#overlayer?.redraw();
      this.iframe.style[side] = `${size}px`;
      this.iframe.style[other] = "100%";
      this.element.style[side] = `${size}px`;
      this.element.style[other] = "100%";
      this.element.style.padding = this.#vertical ? `0 ${layout.gap}px` : `${layout.margin}px 0`;
      this.#placeOverlayer(0, size, side);
    } else {
      const side = this.#vertical ? "height" : "width";
      const other = this.#vertical ? "width" : "height";
      const content = this.#contentRange.getBoundingClientRect();
      const root = doc.documentElement.getBoundingClientRect();
      const start = this.#vertical ? 0 : this.#rtl ? root.right - content.right : content.left - root.left;
      const contentSize = start + content[side];
      const pages = Math.max(1, Math.ceil(contentSize / this.#size));
      const expanded = pages * this.#size;
      if (this.#unchanged(`${expanded}:${this.#size}`)) return this.#overlayer?.redraw();
      this.element.style.padding = "0";
      this.iframe.style[side] = `${expanded}px`;
      this.iframe.style[other] = "100%";
      this.element.style[side] = `${expanded + this.#size * 2}px`;
      this.element.style[other] = "100%";
      doc.documentElement.style.setProperty(side, `${this.#size}px`, "important");
      this.#placeOverlayer(this.#size, expanded, side);
    }
    this.#onExpand();
  }

  // Body resizes that change nothing of the extent need no new anchoring, but the text inside may
  // have moved (a font size with the same page count): the drawings follow it.
  #unchanged(extent: string): boolean {
    if (this.#extent === extent) return true;
    this.#extent = extent;
    return false;
  }

  #placeOverlayer(offset: number, size: number, side: "width" | "height"): void {
    this.#placement = [offset, size, side];
    const overlay = this.#overlayer?.element;
    if (!overlay) return;
    const horizontal = side === "width";
    Object.assign(overlay.style, {
      left: horizontal ? `${offset}px` : "0",
      top: horizontal ? "0" : `${offset}px`,
      width: horizontal ? `${size}px` : "100%",
      height: horizontal ? "100%" : `${size}px`,
    });
    if (this.#rtl && horizontal) {
      overlay.style.left = "auto";
      overlay.style.right = `${offset}px`;
    }
    this.#overlayer!.redraw();
  }

  attachOverlayer(overlayer: Overlayer): void {
    this.#overlayer?.element.remove();
    this.#overlayer = overlayer;
    this.element.append(overlayer.element);
    // Placed where the last extent put the section: measuring the content again would change nothing.
    if (this.#placement) this.#placeOverlayer(...this.#placement);
    else {
      this.#extent = null;
      this.expand();
    }
  }

  // Removing the frame ends its document; loading a blank page into it first would only add a
  // navigation to the next section's display.
  destroy(): void {
    this.#destroyed = true;
    this.#observer.disconnect();
    this.element.remove();
    this.#settle?.();
  }
}

const TEMPLATE = `<style>
:host { display: block; container-type: size; }
:host, #top { box-sizing: border-box; position: relative; overflow: hidden; width: 100%; height: 100%; }
#top {
  --_gap: 7%; --_margin: 48px; --_max-inline-size: 720px; --_max-block-size: 1440px;
  --_max-column-count: 2; --_max-column-count-portrait: 1;
  --_max-column-count-spread: var(--_max-column-count);
  --_half-gap: calc(var(--_gap) / 2);
  --_max-width: calc(var(--_max-inline-size) * var(--_max-column-count-spread));
  --_max-height: var(--_max-block-size);
  display: grid;
  grid-template-columns: minmax(var(--_half-gap), 1fr) var(--_half-gap) minmax(0, calc(var(--_max-width) - var(--_gap))) var(--_half-gap) minmax(var(--_half-gap), 1fr);
  grid-template-rows: minmax(60px, 1fr) minmax(0, var(--_max-height)) minmax(100px, 1fr);
}
#top.vertical { --_max-column-count-spread: var(--_max-column-count-portrait); --_max-width: var(--_max-block-size); --_max-height: calc(var(--_max-inline-size) * var(--_max-column-count-spread)); }
@container (orientation: portrait) {
  #top { --_max-column-count-spread: var(--_max-column-count-portrait); }
  #top.vertical { --_max-column-count-spread: var(--_max-column-count); }
}
#top.margin-percent { grid-template-rows: var(--_margin) minmax(0, 1fr) var(--_margin); }
#background { grid-column: 1 / -1; grid-row: 1 / -1; display: grid; }
#container { grid-column: 3; grid-row: 2; overflow: hidden; display: flex; position: relative; }
:host([flow="scrolled"]) #container { grid-column: 1 / -1; grid-row: 1 / -1; overflow: auto; }
:host([flow="scrolled"]) #top.margin-percent #container { grid-row: 2; }
#header { grid-column: 3; grid-row: 1; } #footer { grid-column: 3; grid-row: 3; align-self: end; }
#header, #footer { display: grid; height: var(--_margin); }
#header.hidden { visibility: hidden; }
.cell { display: flex; align-items: center; justify-content: center; min-width: 0; }
.cell > * { white-space: nowrap; overflow: hidden; text-overflow: ellipsis; font-size: .75em; opacity: .6; }
</style>
<div id="top"><div id="background" part="filter"></div><div id="header"></div><div id="container" part="container"></div><div id="footer"></div></div>`;

export interface RelocateDetail {
  reason?: string;
  range: Range | null;
  index: number;
  fraction?: number;
  size?: number;
}

export class Paginator extends HTMLElement {
  static observedAttributes = [
    "flow",
    "gap",
    "margin",
    "margin-percent",
    "max-inline-size",
    "max-block-size",
    "max-column-count",
  ];

  logger: Logger = consoleLogger;
  #root: ShadowRoot;
  #top: HTMLElement;
  #background: HTMLElement;
  #header: HTMLElement;
  #footer: HTMLElement;
  #container: HTMLElement;
  #view: ColumnFrame | null = null;
  #sections: Section[] = [];
  #bookDir: string | undefined;
  #index = -1;
  #anchor: Range | Element | number = 0;
  #lastVisibleRange: Range | null = null;
  #styles: string | [string, string] | null = null;
  #styleElements = new WeakMap<Document, [HTMLStyleElement, HTMLStyleElement]>();
  #locked = false;
  #turning = false;
  #justAnchored = false;
  #bounds: [number, number, number] = [0, 0, 0];
  #touch = { x: 0, y: 0, t: 0, vx: 0, vy: 0 };
  #keyHeld = false;
  #scrollTimer: ReturnType<typeof setTimeout> | undefined;
  #resizeObserver: ResizeObserver;
  #transformTarget: EventTarget | null = null;
  #heads: HTMLElement[] = [];
  #feet: HTMLElement[] = [];
  #columnCount = 1;
  #colourScheme = matchMedia("(prefers-color-scheme: dark)");
  // Counts displays begun: a display that a newer one has overtaken stops at its next step.
  #displays = 0;
  #pending = false;

  constructor() {
    super();
    this.#root = this.attachShadow({ mode: "open" });
    this.#root.innerHTML = TEMPLATE;
    this.#top = this.#root.getElementById("top")!;
    this.#background = this.#root.getElementById("background")!;
    this.#header = this.#root.getElementById("header")!;
    this.#footer = this.#root.getElementById("footer")!;
    this.#container = this.#root.getElementById("container")!;
    this.#resizeObserver = new ResizeObserver(() => this.#relayout());
    this.#resizeObserver.observe(this.#container);
    this.#container.addEventListener("scroll", () => this.#onScroll());
    this.#colourScheme.addEventListener("change", this.#redrawBackground);
  }

  attributeChangedCallback(name: string, _old: string | null, value: string | null): void {
    switch (name) {
      case "flow":
        break;
      case "margin-percent": {
        const number = Number.parseFloat(value ?? "");
        const percent =
          value === null ? null : Number.isFinite(number) ? Math.min(20, Math.max(0, number)) : 5;
        this.#top.classList.toggle("margin-percent", percent !== null);
        if (percent !== null) this.#top.style.setProperty("--_margin", `${percent}cqh`);
        else this.#top.style.removeProperty("--_margin");
        break;
      }
      case "max-inline-size":
        if (value === "auto") {
          const count =
            Number.parseFloat(getComputedStyle(this.#top).getPropertyValue("--_max-column-count")) || 1;
          this.#top.style.setProperty(
            "--_max-inline-size",
            `${Math.max(1, this.#container.clientWidth / count)}px`,
          );
        } else if (value !== null) this.#top.style.setProperty("--_max-inline-size", value);
        break;
      default:
        if (value !== null) this.#top.style.setProperty(`--_${name}`, value);
        else this.#top.style.removeProperty(`--_${name}`);
    }
    this.#relayout();
  }

  open(book: Pick<Book, "sections" | "dir" | "transformTarget">): void {
    this.#bookDir = book.dir;
    this.#sections = book.sections;
    this.#transformTarget = book.transformTarget ?? null;
    this.#transformTarget?.addEventListener("data", this.#onData);
  }

  #onData = (event: Event) => {
    const detail = (event as CustomEvent<DataEventDetail>).detail;
    if (detail.type !== "text/css") return;
    const data = detail.data;
    detail.data = Promise.resolve(data).then(async (value) =>
      rewriteStyleSheet(typeof value === "string" ? value : await value.text()),
    );
  };

  // ---------------------------------------------------------------- geometry

  get scrolled(): boolean {
    return this.getAttribute("flow") === "scrolled";
  }
  get #vertical(): boolean {
    return this.#view?.vertical ?? false;
  }
  get #rtl(): boolean {
    return this.#view?.rtl ?? false;
  }
  get #scrollProp(): "scrollLeft" | "scrollTop" {
    return this.#vertical === this.scrolled ? "scrollLeft" : "scrollTop";
  }
  get #sideProp(): "width" | "height" {
    return this.#vertical === this.scrolled ? "width" : "height";
  }
  get size(): number {
    return this.#container.getBoundingClientRect()[this.#sideProp];
  }
  get viewSize(): number {
    return this.#view?.element.getBoundingClientRect()[this.#sideProp] ?? 0;
  }
  get start(): number {
    return Math.abs(this.#container[this.#scrollProp]);
  }
  get end(): number {
    return this.start + this.size;
  }
  get page(): number {
    return Math.floor((this.start + this.end) / 2 / this.size);
  }
  get pages(): number {
    return Math.round(this.viewSize / this.size);
  }
  get atStart(): boolean {
    return this.#adjacentIndex(-1) === undefined && !this.#adjacentWindow(-1) && this.page <= 1;
  }
  get atEnd(): boolean {
    return this.#adjacentIndex(1) === undefined && !this.#adjacentWindow(1) && this.page >= this.pages - 2;
  }
  get columnCount(): number {
    return this.#columnCount;
  }
  get heads(): HTMLElement[] {
    return this.#heads;
  }
  get feet(): HTMLElement[] {
    return this.#feet;
  }

  getContainerWidth(): number {
    return this.#container.getBoundingClientRect().width;
  }

  getContents(): { index: number; overlayer: Overlayer | null; doc: Document }[] {
    const doc = this.#view?.document;
    return this.#view && doc ? [{ index: this.#index, overlayer: this.#view.overlayer, doc }] : [];
  }

  // ---------------------------------------------------------------- layout

  #beforeRender = ({ vertical, rtl, background }: RenderInfo): Layout => {
    this.#top.classList.toggle("vertical", vertical);
    const { width, height } = this.#container.getBoundingClientRect();
    const size = vertical ? height : width;
    const style = getComputedStyle(this.#top);
    const number = (name: string) => Number.parseFloat(style.getPropertyValue(name));
    const maxColumnCount = number("--_max-column-count-spread") || 1;
    const maxInlineSize =
      this.getAttribute("max-inline-size") === "auto"
        ? Math.max(1, Math.ceil(this.getBoundingClientRect().width / maxColumnCount))
        : number("--_max-inline-size") || 720;
    const margin = this.hasAttribute("margin-percent") ? 0 : number("--_margin") || 0;
    const g = (number("--_gap") || 0) / 100;
    const gap = (g / (1 - g)) * size;
    if (this.scrolled) {
      this.setAttribute("dir", vertical ? "rtl" : "ltr");
      this.#header.replaceChildren();
      this.#footer.replaceChildren();
      this.#heads = [];
      this.#feet = [];
      this.#columnCount = 1;
      this.#drawBackground(background, 1);
      return { flow: "scrolled", width, height, margin, gap, columnWidth: maxInlineSize };
    }
    const columns = Math.max(1, Math.min(maxColumnCount, Math.ceil(size / maxInlineSize)));
    this.#columnCount = columns;
    const columnWidth = vertical ? size / columns - margin : size / columns - gap;
    this.setAttribute("dir", rtl ? "rtl" : "ltr");
    this.#drawBackground(background, columns);
    const bars = vertical ? Math.min(2, Math.ceil(width / maxInlineSize)) : columns;
    this.#heads = this.#fillBar(this.#header, bars, gap, "head");
    this.#feet = this.#fillBar(this.#footer, bars, gap, "foot");
    return { flow: "paginated", width, height, margin, gap, columnWidth };
  };

  #fillBar(bar: HTMLElement, count: number, gap: number, part: string): HTMLElement[] {
    bar.style.gridTemplateColumns = `repeat(${count}, 1fr)`;
    bar.style.gap = `${gap}px`;
    bar.style.direction = this.#bookDir === "rtl" ? "rtl" : "ltr";
    const inner = Array.from({ length: count }, () => {
      const cell = document.createElement("div");
      cell.className = "cell";
      const element = document.createElement("div");
      element.setAttribute("part", part);
      cell.append(element);
      return cell;
    });
    bar.replaceChildren(...inner);
    return inner.map((cell) => cell.firstElementChild as HTMLElement);
  }

  #backgroundValue = "";
  #drawBackground(background: string, columns: number): void {
    this.#backgroundValue = background;
    this.#background.style.gridTemplateColumns = `repeat(${columns}, 1fr)`;
    const doc = this.#view?.document;
    const themed = doc
      ? getComputedStyle(doc.documentElement).getPropertyValue("--theme-bg-color").trim()
      : "";
    const dark = doc ? /dark/.test(getComputedStyle(doc.documentElement).colorScheme) : false;
    let value = background;
    if (themed && dark && this.#colourScheme.matches) value = themed;
    if (/cover/.test(value) && /fixed/.test(value))
      value = value.replace(/\bfixed\b/g, "").concat(" auto 100%");
    this.#background.replaceChildren(
      ...Array.from({ length: columns }, () => {
        const cell = document.createElement("div");
        cell.style.background = value;
        return cell;
      }),
    );
  }

  #redrawBackground = () =>
    requestAnimationFrame(() => this.#drawBackground(this.#backgroundValue, this.#columnCount));

  #relayout(): void {
    const view = this.#view;
    if (!view?.document) return;
    view.render(this.#beforeRender({ vertical: view.vertical, rtl: view.rtl, background: view.background }));
    this.dispatchEvent(new CustomEvent("container-resize", { detail: { width: this.getContainerWidth() } }));
  }

  // While a section is being put in place, the display anchors it once at the end.
  #displaying = false;
  // While a window of a long section is being put in place, the move that asked for it anchors.
  #revealing = false;
  #onExpand = () => {
    if (!this.#displaying && !this.#revealing) void this.#scrollToAnchor(this.#anchor);
  };

  // ---------------------------------------------------------------- moving

  // Where rectangles of the frame's document lie along the page axis, for the geometry of now:
  // measured once, as finding the visible range asks it of many rectangles.
  #visibleIntervals(): (rect: DOMRect) => [number, number] {
    const size = this.size;
    const gap = this.#view?.layout?.gap ?? 0;
    const margin = this.#view?.layout?.margin ?? 0;
    const frameWidth = this.#view?.iframe.getBoundingClientRect().width ?? 0;
    if (this.scrolled) {
      if (this.#vertical) return (rect) => [frameWidth - rect.right + gap, frameWidth - rect.left + gap];
      return (rect) => [rect.top + margin, rect.bottom + margin];
    }
    if (this.#vertical) return (rect) => [rect.top + size, rect.bottom + size];
    if (this.#rtl) return (rect) => [frameWidth - rect.right + size, frameWidth - rect.left + size];
    return (rect) => [rect.left + size, rect.right + size];
  }

  #visibleRange(): Range | null {
    const doc = this.#view?.document;
    if (!doc?.body) return null;
    const start = this.start;
    const end = this.end;
    const visibleInterval = this.#visibleIntervals();
    const overlaps = ([a, b]: [number, number]) => b > start && a < end;
    const inside = ([a, b]: [number, number]) => a >= start && b <= end;
    const textRects = (node: Text) => {
      const range = doc.createRange();
      range.selectNodeContents(node);
      return [...range.getClientRects()].map(visibleInterval);
    };
    const accept = (node: Node) => {
      if (node.nodeType === Node.TEXT_NODE) {
        if (!(node.nodeValue ?? "").trim()) return NodeFilter.FILTER_SKIP;
        return textRects(node as Text).some(overlaps) ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_SKIP;
      }
      const name = (node as Element).localName.toLowerCase();
      if (name === "script" || name === "style") return NodeFilter.FILTER_REJECT;
      const rect = visibleInterval((node as Element).getBoundingClientRect());
      if (rect[1] <= start || rect[0] >= end) return NodeFilter.FILTER_REJECT;
      if (inside(rect) && !(node as Element).firstChild) return NodeFilter.FILTER_ACCEPT;
      return NodeFilter.FILTER_SKIP;
    };
    let first: Node | null = null;
    let last: Node | null = null;
    for (const root of this.#view!.shownRoots()) {
      const verdict = root === doc.body ? NodeFilter.FILTER_SKIP : accept(root);
      if (verdict === NodeFilter.FILTER_REJECT) continue;
      if (verdict === NodeFilter.FILTER_ACCEPT) {
        first ??= root;
        last = root;
        continue;
      }
      const walker = doc.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
        acceptNode: accept,
      });
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        first ??= node;
        last = node;
      }
    }
    const range = doc.createRange();
    if (!first || !last) {
      range.selectNodeContents(doc.body);
      range.collapse(true);
      return range;
    }
    const charInterval = (node: Text, i: number) => {
      const r = doc.createRange();
      r.setStart(node, i);
      r.setEnd(node, i + 1);
      const rect =
        [...r.getClientRects()].find((c) => c.width > 0 || c.height > 0) ?? r.getBoundingClientRect();
      return visibleInterval(rect);
    };
    if (first.nodeType === Node.TEXT_NODE) {
      const text = first as Text;
      let lo = 0;
      let hi = text.length - 1;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (charInterval(text, mid)[1] > start) hi = mid;
        else lo = mid + 1;
      }
      range.setStart(text, lo);
    } else range.setStartBefore(first);
    if (last.nodeType === Node.TEXT_NODE) {
      const text = last as Text;
      let lo = 0;
      let hi = text.length - 1;
      while (lo < hi) {
        const mid = (lo + hi + 1) >> 1;
        if (charInterval(text, mid)[0] < end) lo = mid;
        else hi = mid - 1;
      }
      range.setEnd(text, Math.min(text.length, lo + 1));
    } else range.setEndAfter(last);
    return range;
  }

  #afterScroll(reason?: string): void {
    const size = this.size;
    this.#bounds = [this.#container[this.#scrollProp], this.atStart ? 0 : size, this.atEnd ? 0 : size];
    const range = this.#visibleRange();
    this.#lastVisibleRange = range;
    if (reason !== "selection" && reason !== "navigation" && reason !== "anchor" && range)
      this.#anchor = range;
    else this.#justAnchored = true;
    const detail: RelocateDetail = { reason, range, index: this.#index };
    if (this.scrolled) detail.fraction = this.viewSize ? this.start / this.viewSize : 0;
    else if (this.pages > 2) {
      const { page, pages } = this;
      this.#header.classList.toggle("hidden", page < 2);
      detail.fraction = (page - 1) / (pages - 2);
      detail.size = 1 / (pages - 2);
    }
    const windows = this.#view?.windows;
    if (windows && detail.fraction !== undefined)
      Object.assign(detail, windows.fractionOf(detail.fraction, detail.size));
    this.dispatchEvent(new CustomEvent("relocate", { detail }));
  }

  async #scrollTo(offset: number, reason?: string, smooth = false): Promise<void> {
    const element = this.#container;
    const prop = this.#scrollProp;
    if (element[prop] === offset) {
      this.#afterScroll(reason);
      return;
    }
    if (smooth && this.hasAttribute("animated")) {
      const from = element[prop];
      const started = performance.now();
      for (;;) {
        await nextFrame();
        const t = Math.min(1, (performance.now() - started) / ANIMATION_MS);
        element[prop] = from + (offset - from) * (1 - (1 - t) ** 2);
        if (t >= 1) break;
      }
    } else element[prop] = offset;
    this.#afterScroll(reason);
  }

  async #scrollToPage(page: number, reason?: string, smooth = false): Promise<void> {
    const offset = this.size * (this.#rtl && !this.#vertical ? -page : page);
    await this.#scrollTo(offset, reason, smooth);
  }

  #uncollapse(anchor: Range | Element): Range | Element {
    if (!("collapsed" in anchor) || !anchor.collapsed) return anchor;
    const range = anchor.cloneRange();
    const node = range.startContainer;
    if (node.nodeType === Node.TEXT_NODE) {
      const length = (node as Text).length;
      if (range.startOffset < length) range.setEnd(node, range.startOffset + 1);
      else if (range.startOffset > 0) range.setStart(node, range.startOffset - 1);
      else range.selectNode(node);
      return range;
    }
    const child = node.childNodes[range.startOffset] ?? node.childNodes[range.startOffset - 1];
    if (child) range.selectNode(child);
    else if (node.parentNode) range.selectNode(node);
    return range;
  }

  async #scrollToAnchor(anchor: Range | Element | number, reason = "anchor"): Promise<void> {
    this.#anchor = anchor;
    if (!this.#view) return;
    anchor = this.#revealWindow(anchor);
    if (typeof anchor !== "number") {
      const target = this.#uncollapse(anchor);
      const rects = [...target.getClientRects()];
      const rect = rects.find((r) => r.width > 0 && r.height > 0) ?? rects[0];
      if (rect) return this.#scrollToRect(rect, reason);
      return this.#scrollToPage(1, reason);
    }
    if (this.scrolled) return this.#scrollTo(anchor * this.viewSize, reason);
    const pages = this.pages;
    if (!pages) return;
    const page = Math.round(Math.min(1, Math.max(0, anchor)) * Math.max(0, pages - 3)) + 1;
    return this.#scrollToPage(page, reason);
  }

  async #scrollToRect(rect: DOMRect, reason: string): Promise<void> {
    const [a] = this.#visibleIntervals()(rect);
    if (this.scrolled) {
      const offset = a - (this.#view?.layout?.margin ?? 0);
      if (reason === "selection" && a >= this.start && a + 200 <= this.end) return this.#afterScroll(reason);
      return this.#scrollTo(this.#vertical ? -offset : offset, reason);
    }
    return this.#scrollToPage(Math.floor(a / this.size), reason);
  }

  // In a section shown in windows, shows the window holding the anchor; a fraction of the section
  // becomes the fraction of that window.
  #revealWindow(anchor: Range | Element | number): Range | Element | number {
    const view = this.#view!;
    const windows = view.windows;
    if (!windows) return anchor;
    let index: number;
    let within = anchor;
    if (typeof anchor === "number") [index, within] = windows.locate(anchor);
    else index = windows.windowOf("startContainer" in anchor ? anchor.startContainer : anchor);
    this.#revealing = true;
    try {
      view.showWindow(index);
    } finally {
      this.#revealing = false;
    }
    return within;
  }

  #adjacentWindow(direction: 1 | -1): boolean {
    const windows = this.#view?.windows;
    if (!windows) return false;
    const index = windows.current + direction;
    return index >= 0 && index < windows.count;
  }

  scrollToAnchor(anchor: Range | Element | number, select = false): Promise<void> {
    return this.#scrollToAnchor(anchor, select ? "selection" : "navigation");
  }

  #onScroll(): void {
    if (!this.scrolled) return;
    clearTimeout(this.#scrollTimer);
    this.#scrollTimer = setTimeout(() => {
      if (this.#justAnchored) this.#justAnchored = false;
      else this.#afterScroll("scroll");
    }, SCROLL_DEBOUNCE_MS);
    this.dispatchEvent(new Event("scroll"));
  }

  // ---------------------------------------------------------------- sections

  #adjacentIndex(direction: 1 | -1): number | undefined {
    for (let i = this.#index + direction; i >= 0 && i < this.#sections.length; i += direction)
      if (this.#sections[i]!.linear !== "no") return i;
    return undefined;
  }

  #injectStyles(doc: Document): void {
    const before = doc.createElement("style");
    const after = doc.createElement("style");
    // Marked as the reader's own, so that clean-ups of the book's styles leave them alone.
    before.setAttribute(READER_STYLE_ATTRIBUTE, "");
    after.setAttribute(READER_STYLE_ATTRIBUTE, "");
    doc.head.prepend(before);
    doc.head.append(after);
    this.#styleElements.set(doc, [before, after]);
    this.#applyStyles(doc);
  }

  #applyStyles(doc: Document): void {
    const pair = this.#styleElements.get(doc);
    if (!pair || this.#styles === null) return;
    const [before, after] = pair;
    if (Array.isArray(this.#styles)) {
      before.textContent = this.#styles[0];
      after.textContent = this.#styles[1];
    } else after.textContent = this.#styles;
  }

  setStyles(styles: string | [string, string]): void {
    this.#styles = styles;
    const doc = this.#view?.document;
    if (!doc) return;
    this.#applyStyles(doc);
    // The band around the page takes the background the new styles give (a theme's colour).
    this.#backgroundValue = this.#view!.readBackground();
    this.#redrawBackground();
    void doc.fonts?.ready.then(() => this.#relayout());
  }

  async #display(index: number, anchor: Anchor | undefined, select: boolean): Promise<void> {
    const display = ++this.#displays;
    const current = () => display === this.#displays;
    this.#pending = true;
    try {
      await this.#show(index, anchor, select, current);
    } finally {
      if (current()) this.#pending = false;
    }
  }

  async #show(index: number, anchor: Anchor | undefined, select: boolean, current: () => boolean) {
    const section = this.#sections[index]!;
    let src: string;
    try {
      src = await section.load();
    } catch (error) {
      if (current()) this.logger.warn("Failed to load section", index, error);
      return;
    }
    if (!current()) return;
    const page = (section as { mediaType?: string }).mediaType === SVG_TYPE ? svgPage(src) : null;
    try {
      await this.#showIn(index, page ?? src, anchor, select, current);
    } finally {
      if (page) URL.revokeObjectURL(page);
    }
  }

  async #showIn(
    index: number,
    src: string,
    anchor: Anchor | undefined,
    select: boolean,
    current: () => boolean,
  ): Promise<void> {
    const oldView = this.#view;
    const oldIndex = this.#index;
    const hadFocus = oldView?.document?.hasFocus() ?? false;
    oldView?.destroy();
    if (oldIndex >= 0 && oldIndex !== index) this.#sections[oldIndex]?.unload?.();
    this.#index = index;
    const view = new ColumnFrame(this.#onExpand);
    this.#view = view;
    this.#container.replaceChildren(view.element);
    this.#displaying = true;
    let shown: boolean;
    try {
      shown = await view.load(
        src,
        (doc) => {
          this.#injectStyles(doc);
          this.dispatchEvent(new CustomEvent("load", { detail: { doc, index } }));
        },
        this.#beforeRender,
      );
    } catch (error) {
      if (!current()) return;
      this.#displaying = false;
      this.logger.warn(error);
      view.destroy();
      this.#view = null;
      this.#index = -1;
      return;
    }
    if (!shown || !current()) return;
    const doc = view.document!;
    this.#listen(doc);
    this.dispatchEvent(
      new CustomEvent("create-overlayer", {
        detail: { doc, index, attach: (overlayer: Overlayer) => view.attachOverlayer(overlayer) },
      }),
    );
    this.#displaying = false;
    const resolved = typeof anchor === "function" ? anchor(doc) : anchor;
    await this.#scrollToAnchor(resolved ?? 0, select ? "selection" : "navigation");
    if (!current()) return;
    this.#afterNavigation(select);
    if (hadFocus) this.focusView();
  }

  #listen(doc: Document): void {
    doc.addEventListener("keydown", () => (this.#keyHeld = true));
    doc.addEventListener("keyup", () => (this.#keyHeld = false));
    doc.addEventListener("selectionchange", () => {
      const selection = doc.getSelection();
      if (!this.#keyHeld || !selection?.rangeCount || !selection.focusNode) return;
      const focus = doc.createRange();
      focus.setStart(selection.focusNode, selection.focusOffset);
      focus.collapse(true);
      void this.#scrollToAnchor(focus, "selection");
    });
    doc.addEventListener("touchstart", (e) => this.#onTouchStart(e), { passive: true });
    doc.addEventListener("touchmove", (e) => this.#onTouchMove(e, doc), { passive: false });
    doc.addEventListener("touchend", () => this.#onTouchEnd());
  }

  #pinchZoomed(): boolean {
    return (window.visualViewport?.scale ?? 1) > 1;
  }

  #onTouchStart(event: TouchEvent): void {
    const touch = event.changedTouches[0];
    if (touch) this.#touch = { x: touch.screenX, y: touch.screenY, t: event.timeStamp, vx: 0, vy: 0 };
  }

  #onTouchMove(event: TouchEvent, doc: Document): void {
    if (this.scrolled || this.#pinchZoomed() || event.touches.length > 1) return;
    event.preventDefault();
    const touch = event.changedTouches[0];
    if (!touch) return;
    const dx = this.#touch.x - touch.screenX;
    const dy = this.#touch.y - touch.screenY;
    const dt = Math.max(1, event.timeStamp - this.#touch.t);
    this.#touch = { x: touch.screenX, y: touch.screenY, t: event.timeStamp, vx: dx / dt, vy: dy / dt };
    if (doc.getSelection()?.type === "Range") return;
    if (Math.abs(dx) >= Math.abs(dy) !== this.#vertical) this.scrollBy(dx, dy);
  }

  #onTouchEnd(): void {
    if (this.scrolled || this.#pinchZoomed()) return;
    const { vx, vy } = this.#touch;
    requestAnimationFrame(() => void this.snap(vx, vy));
  }

  /** Pans along the page axis within the current bounds (touch panning). */
  override scrollBy(options?: ScrollToOptions | number, y?: number): void {
    if (this.scrolled) return;
    const dx = typeof options === "number" ? options : (options?.left ?? 0);
    const dy = typeof options === "number" ? (y ?? 0) : (options?.top ?? 0);
    const delta = this.#vertical ? dy : dx;
    const [position, before, after] = this.#bounds;
    const sign = this.#rtl && !this.#vertical ? -1 : 1;
    const current = this.#container[this.#scrollProp];
    const target = Math.abs(current) + delta * sign;
    const clamped = Math.max(Math.abs(position) - before, Math.min(Math.abs(position) + after, target));
    this.#container[this.#scrollProp] = clamped * sign;
  }

  /** Ends a pan at the page nearest the midpoint, pushed by the velocity; a blank page shows the neighbour. */
  async snap(vx: number, vy: number): Promise<void> {
    if (this.scrolled) return;
    const velocity = this.#vertical ? vy : vx;
    const [position, before, after] = this.#bounds;
    const { start, end, pages, size } = this;
    const pushed = (start + end) / 2 + (Number.isFinite(velocity) ? velocity * size : 0);
    const middle = Math.max(Math.abs(position) - before, Math.min(Math.abs(position) + after, pushed));
    const page = Math.floor(middle / size);
    await this.#scrollToPage(page, "snap", true);
    const direction = page <= 0 ? -1 : page >= pages - 1 ? 1 : 0;
    if (direction) await this.#toAdjacent(direction);
  }

  #afterNavigation(select: boolean): void {
    const doc = this.#view?.document;
    const selection = doc?.getSelection();
    if (!doc || !selection) return;
    if (select && typeof this.#anchor === "object") {
      const range = "collapsed" in this.#anchor ? this.#anchor : doc.createRange();
      if (!("collapsed" in this.#anchor)) range.selectNode(this.#anchor);
      selection.removeAllRanges();
      selection.addRange(range);
    } else if (this.#lastVisibleRange) {
      const caret = this.#lastVisibleRange.cloneRange();
      caret.collapse(this.#anchor !== 1);
      selection.removeAllRanges();
      selection.addRange(caret);
    }
  }

  async #goTo(target: Target | Promise<Target>): Promise<void> {
    const { index, anchor, select = false } = await target;
    if (!(index >= 0 && index < this.#sections.length)) return;
    if (index === this.#index && this.#view?.document) {
      const doc = this.#view.document;
      const resolved = typeof anchor === "function" ? anchor(doc) : anchor;
      await this.#scrollToAnchor(resolved ?? 0, select ? "selection" : "navigation");
      this.#afterNavigation(select);
      return;
    }
    await this.#display(index, anchor, select);
  }

  async goTo(target: Target | Promise<Target>): Promise<void> {
    if (this.#turning) return;
    await this.#goTo(target);
  }

  async #turn(direction: 1 | -1, distance?: number): Promise<void> {
    // A turn counts from the page shown: while a section is still coming there is none to turn.
    if (this.#locked || this.#pending) return;
    this.#locked = true;
    this.#turning = true;
    let changed = false;
    try {
      if (this.scrolled) {
        const room = direction < 0 ? this.start : this.viewSize - this.end;
        if (room > 2) {
          const by = Math.min(room, distance ?? this.size) * direction;
          await this.#scrollTo(this.#container[this.#scrollProp] + (this.#vertical ? -by : by), "page", true);
        } else changed = await this.#toAdjacent(direction);
      } else {
        const page = this.page + direction;
        if (page >= 1 && page <= this.pages - 2) await this.#scrollToPage(page, "page", true);
        else changed = await this.#toAdjacent(direction);
      }
    } finally {
      // The turn is over for the caller (and a jump may come) at once; further turns wait a moment
      // after a new section.
      this.#turning = false;
      if (changed) setTimeout(() => (this.#locked = false), TURN_LOCK_RELEASE_MS);
      else this.#locked = false;
    }
  }

  async #toAdjacent(direction: 1 | -1): Promise<boolean> {
    const windows = this.#view?.windows;
    if (windows && this.#adjacentWindow(direction)) {
      const next = windows.current + direction;
      await this.#scrollToAnchor(windows.edge(next, direction < 0 ? 1 : 0), "page");
      return true;
    }
    const index = this.#adjacentIndex(direction);
    if (index === undefined) return false;
    await this.#goTo({ index, anchor: direction < 0 ? 1 : 0 });
    return true;
  }

  prev(distance?: number): Promise<void> {
    return this.#turn(-1, distance);
  }
  next(distance?: number): Promise<void> {
    return this.#turn(1, distance);
  }

  prevSection(): Promise<void> {
    const index = this.#adjacentIndex(-1);
    return index === undefined ? Promise.resolve() : this.goTo({ index });
  }
  nextSection(): Promise<void> {
    const index = this.#adjacentIndex(1);
    return index === undefined ? Promise.resolve() : this.goTo({ index });
  }
  firstSection(): Promise<void> {
    const index = this.#sections.findIndex((s) => s.linear !== "no");
    return index < 0 ? Promise.resolve() : this.goTo({ index });
  }
  lastSection(): Promise<void> {
    const index = this.#sections.findLastIndex((s) => s.linear !== "no");
    return index < 0 ? Promise.resolve() : this.goTo({ index });
  }

  focusView(): void {
    this.#view?.iframe.contentWindow?.focus();
  }

  destroy(): void {
    this.#resizeObserver.disconnect();
    this.#colourScheme.removeEventListener("change", this.#redrawBackground);
    this.#transformTarget?.removeEventListener("data", this.#onData);
    this.#view?.destroy();
    this.#view = null;
    if (this.#index >= 0) this.#sections[this.#index]?.unload?.();
    this.#index = -1;
  }
}

export function definePaginator(): void {
  if (!customElements.get("vellis-paginator")) customElements.define("vellis-paginator", Paginator);
}
