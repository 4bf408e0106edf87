// The fixed-layout renderer, `vellis-fxl`: pre-paginated books and comics as single pages or
// two-page spreads scaled to the element. The folding of sections into spreads, the page size of a
// loaded document and the fit scale are plain functions; the element only shows their results.
import { FRAME_SANDBOX, pageRelocation, type Renderer } from "./renderer";
import { consoleLogger } from "./types";
import type { Book, Logger, Section, Target } from "./types";

export const MISSING_VIEWPORT = "Missing viewport properties";
export const INACCESSIBLE_PAGE = "Fixed-layout page document is inaccessible";
const FALLBACK_SIZE = { width: 1000, height: 2000 };
const SPREAD_GAP = 16;
const VERTICAL_RESERVE = 160;

export type Side = "left" | "right" | "center";
export interface Spread {
  left?: number;
  right?: number;
  center?: number;
}
export interface Size {
  width: number;
  height: number;
}

/** Folds sections into spreads by their page-spread marks and the reading direction. */
export function buildSpreads(
  sections: Pick<Section, "pageSpread">[],
  { rtl, spreadNone }: { rtl: boolean; spreadNone: boolean },
): Spread[] {
  if (spreadNone) return sections.map((_, center) => ({ center }));
  const spreads: Spread[] = [{}];
  const last = () => spreads[spreads.length - 1]!;
  const open = () => spreads.push({});
  // The side a reading order begins with and the one it ends with.
  const [first, second]: ["left" | "right", "left" | "right"] = rtl ? ["right", "left"] : ["left", "right"];
  sections.forEach((section, i) => {
    const mark = section.pageSpread;
    if (mark === "center") {
      if (last().left !== undefined || last().right !== undefined || last().center !== undefined) open();
      last().center = i;
    } else if (mark === first) {
      if (last().center !== undefined || last()[first] !== undefined || i > 0) open();
      last()[first] = i;
    } else if (mark === second) {
      if (last().center !== undefined || last()[second] !== undefined) open();
      last()[second] = i;
    } else if (last().center !== undefined || last()[second] !== undefined) {
      open();
      last()[first] = i;
    } else if (last()[first] !== undefined || i === 0) last()[second] = i;
    else last()[first] = i;
  });
  return spreads.filter((s) => s.left !== undefined || s.right !== undefined || s.center !== undefined);
}

/** Width and height from a viewport text ("width=1200, height=1600"), or null. */
export function parseViewport(value: unknown): Size | null {
  if (value && typeof value === "object") {
    const { width, height } = value as { width?: unknown; height?: unknown };
    const size = { width: Number(width), height: Number(height) };
    return size.width > 0 && size.height > 0 ? size : null;
  }
  if (typeof value !== "string") return null;
  const pairs = new Map<string, number>();
  for (const part of value.split(/[,;\s]+/)) {
    const [name, number] = part.split("=");
    if (name && number !== undefined) pairs.set(name.trim().toLowerCase(), Number(number));
  }
  const width = pairs.get("width") ?? NaN;
  const height = pairs.get("height") ?? NaN;
  return width > 0 && height > 0 ? { width, height } : null;
}

/** The page size of a loaded page document, in the order the renderer trusts its sources. */
export function pageSizeOf(doc: Document, defaultViewport: unknown, logger: Logger = consoleLogger): Size {
  const root = doc.documentElement;
  if (root?.localName === "svg") {
    const box = root
      .getAttribute("viewBox")
      ?.trim()
      .split(/[\s,]+/)
      .map(Number);
    if (box && box.length === 4 && box[2]! > 0 && box[3]! > 0) return { width: box[2]!, height: box[3]! };
  }
  const meta = parseViewport(doc.querySelector('meta[name="viewport"]')?.getAttribute("content"));
  if (meta) return meta;
  const fallback = parseViewport(defaultViewport);
  if (fallback) return fallback;
  const image = doc.querySelector("img");
  if (image && image.naturalWidth > 0 && image.naturalHeight > 0)
    return { width: image.naturalWidth, height: image.naturalHeight };
  logger.warn(MISSING_VIEWPORT);
  return { ...FALLBACK_SIZE };
}

export type Zoom = "fit-page" | "fit-width" | number;

export function parseZoom(value: string | null): Zoom {
  if (value === "fit-width") return "fit-width";
  const number = Number(value);
  return value !== null && value !== "" && number > 0 ? number : "fit-page";
}

/** The scale of one page, or of two pages side by side, in a box of the given size. */
export function fitScale(
  box: Size,
  pages: { left?: Size | null; right?: Size | null } | Size,
  zoom: Zoom,
  portrait = false,
): number {
  const available = Math.max(1, box.height - VERTICAL_RESERVE);
  let width: number;
  let height: number;
  let gap = 0;
  if ("width" in pages) ({ width, height } = pages);
  else {
    const left = pages.left ?? pages.right!;
    const right = pages.right ?? pages.left!;
    width = left.width + right.width;
    height = Math.max(left.height, right.height);
    gap = portrait ? 0 : SPREAD_GAP;
  }
  const byWidth = (box.width - gap) / width;
  if (zoom === "fit-width") return byWidth;
  const fit = Math.min(byWidth, available / height);
  return typeof zoom === "number" ? fit * zoom : fit;
}

type PageSource =
  string | { src?: string; srcdoc?: string; onZoom?: (input: { doc: Document; scale: number }) => unknown };

interface Frame {
  element: HTMLDivElement;
  iframe: HTMLIFrameElement | null;
  width: number;
  height: number;
  onZoom: ((input: { doc: Document; scale: number }) => unknown) | null;
  blank: boolean;
  index: number | undefined;
}

const blankFrame = (index?: number): Frame => {
  const element = document.createElement("div");
  return { element, iframe: null, width: 0, height: 0, onZoom: null, blank: true, index };
};

export class FixedLayout extends HTMLElement implements Renderer {
  static observedAttributes = ["zoom", "flow"];
  logger: Logger = consoleLogger;
  #root = this.attachShadow({ mode: "closed" });
  // The pages' own box: the view styles the host itself (its display among them), so the flex
  // layout that places and centres the pages lives on an inner element.
  #pages = document.createElement("div");
  #book: Book | null = null;
  #spreads: Spread[] = [];
  #index = -1;
  #side: Side = "center";
  #frames: { left: Frame | null; right: Frame | null; center: Frame | null } = {
    left: null,
    right: null,
    center: null,
  };
  #portrait = false;
  #spread: string | undefined;
  #defaultViewport: unknown;
  #rtl = false;
  #observer = new ResizeObserver(() => this.#render());
  #loadToken = 0;
  // A book that asks for continuous scrolling: every page in one column, loaded near the view.
  #continuous = false;
  #column: Frame[] = [];
  #columnSize: Size | null = null;
  #scrollFrame = 0;

  constructor() {
    super();
    const style = document.createElement("style");
    style.textContent = `:host{width:100%;height:100%;overflow:hidden;position:relative}
#pages{position:absolute;inset:0;display:flex;flex-direction:row;justify-content:center;align-items:center;gap:${SPREAD_GAP}px;overflow:hidden}
#pages.zoomed{overflow:auto;justify-content:flex-start;align-items:flex-start}
#pages.zoomed::before,#pages.zoomed::after{content:"";margin:auto}
#pages.column{flex-direction:column;justify-content:flex-start;gap:0;overflow-x:hidden;overflow-y:auto}
.frame{position:relative;overflow:hidden;flex:0 0 auto}
.frame iframe{border:0;position:absolute;left:0;top:0;transform-origin:0 0}`;
    this.#pages.id = "pages";
    this.#pages.setAttribute("part", "pages");
    this.#root.append(style, this.#pages);
    this.#pages.addEventListener("scroll", () => this.#onColumnScroll());
    this.#observer.observe(this);
  }

  attributeChangedCallback(name: string, old: string | null, value: string | null): void {
    if (old === value || !this.#book) return;
    if (name === "flow") this.#rebuild();
    else this.#render();
  }

  open(book: Book): void {
    this.#book = book;
    this.#rtl = book.dir === "rtl";
    this.#spread = book.rendition?.spread;
    this.#defaultViewport = book.rendition?.viewport;
    this.#continuous = book.rendition?.flow === "scrolled-continuous";
    this.#pages.classList.toggle("column", this.#continuous);
    if (this.#continuous) this.#buildColumn();
    this.#spreads = this.#fold();
  }

  #fold(): Spread[] {
    const paired = this.getAttribute("flow") !== "scrolled" && !this.#continuous;
    const spreadNone = this.#spread === "none" || !paired;
    return buildSpreads(this.#book?.sections ?? [], { rtl: this.#rtl, spreadNone });
  }

  // The flow switch: paired spreads or one page per spread, keeping the section shown.
  #rebuild(): void {
    if (this.#continuous) return;
    const section = this.index;
    this.#spreads = this.#fold();
    if (section < 0) return;
    const spread = this.getSpreadOf(section);
    if (spread) void this.goToSpread(spread.index, spread.side, "page", true);
  }

  get index(): number {
    const spread = this.#spreads[this.#index];
    if (!spread) return -1;
    if (spread.center !== undefined) return spread.center;
    const other: Side = this.#side === "left" ? "right" : "left";
    return (this.#side !== "center" ? spread[this.#side] : undefined) ?? spread.left ?? spread[other] ?? -1;
  }

  getSpreadOf(section: number): { index: number; side: Side } | null {
    for (let index = 0; index < this.#spreads.length; index++) {
      const spread = this.#spreads[index]!;
      for (const side of ["left", "right", "center"] as const)
        if (spread[side] === section) return { index, side };
    }
    return null;
  }

  async goToSpread(index: number, side: Side, reason: string, force = false): Promise<void> {
    if (index < 0 || index >= this.#spreads.length) return;
    if (this.#continuous) return this.#scrollToPage(index, reason);
    if (index === this.#index && !force) {
      this.#side = side;
      this.#render();
      this.#report(reason);
      return;
    }
    const token = ++this.#loadToken;
    this.#index = index;
    this.#side = side;
    const spread = this.#spreads[index]!;
    const slots = spread.center !== undefined ? (["center"] as const) : (["left", "right"] as const);
    // A page already shown keeps its frame (and its document with the hooks it was given).
    const shown = Object.values(this.#frames).filter((f): f is Frame => !!f);
    const reuse = (section: number | undefined) =>
      section === undefined ? undefined : shown.find((f) => !f.blank && f.index === section);
    const made = slots.map((slot) => reuse(spread[slot]) ?? this.#makeFrame(spread[slot]));
    const frames = await Promise.all(
      made.map((frame) => Promise.resolve(frame).catch((error: unknown) => error as Error)),
    );
    const failed = frames.find((f): f is Error => f instanceof Error);
    const ready = frames.filter((f): f is Frame => !(f instanceof Error));
    if (token !== this.#loadToken || failed) {
      for (const frame of ready) if (!shown.includes(frame)) this.#release(frame);
      if (failed && token === this.#loadToken) throw failed;
      return;
    }
    for (const frame of shown) if (!ready.includes(frame)) this.#release(frame);
    this.#frames = { left: null, right: null, center: null };
    slots.forEach((slot, i) => {
      const frame = ready[i]!;
      this.#frames[slot] = frame;
      frame.element.style.order = String(i);
      if (!frame.element.isConnected) this.#pages.append(frame.element);
    });
    this.#render();
    this.#report(reason);
  }

  // The frame is placed (hidden) before its page loads and stays where it is: moving a frame in the
  // tree would load its page again, a fresh document without the hooks given at "load".
  async #makeFrame(index: number | undefined): Promise<Frame> {
    const section = index === undefined ? undefined : this.#book?.sections[index];
    if (!section) {
      const frame = blankFrame(index);
      frame.element.className = "frame";
      return frame;
    }
    const element = document.createElement("div");
    element.className = "frame";
    element.style.display = "none";
    this.#pages.append(element);
    let source: PageSource;
    try {
      source = (await section.load()) as unknown as PageSource;
    } catch (error) {
      element.remove();
      throw error;
    }
    const frame: Frame = { element, iframe: null, width: 0, height: 0, onZoom: null, blank: false, index };
    await this.#fill(frame, source);
    return frame;
  }

  async #fill(frame: Frame, source: PageSource): Promise<void> {
    const iframe = document.createElement("iframe");
    iframe.setAttribute("sandbox", FRAME_SANDBOX);
    iframe.setAttribute("scrolling", "no");
    iframe.setAttribute("part", "filter");
    iframe.style.visibility = "hidden";
    frame.iframe = iframe;
    frame.element.append(iframe);
    const loaded = new Promise<void>((resolve) =>
      iframe.addEventListener("load", () => resolve(), { once: true }),
    );
    if (typeof source === "string") iframe.src = source;
    else if (source.srcdoc) iframe.srcdoc = source.srcdoc;
    else iframe.src = source.src ?? "about:blank";
    await loaded;
    const doc = iframe.contentDocument;
    if (!doc) {
      this.#release(frame);
      throw new Error(INACCESSIBLE_PAGE);
    }
    this.dispatchEvent(new CustomEvent("load", { detail: { doc, index: frame.index } }));
    const size = pageSizeOf(doc, this.#defaultViewport, this.logger);
    iframe.style.width = `${size.width}px`;
    iframe.style.height = `${size.height}px`;
    iframe.style.visibility = "visible";
    frame.width = size.width;
    frame.height = size.height;
    frame.onZoom = typeof source === "object" && source.onZoom ? source.onZoom : null;
  }

  // A page out of view gives its document and its section's resources back.
  #release(frame: Frame, keepElement = false): void {
    if (!keepElement) frame.element.remove();
    if (frame.blank || frame.index === undefined) return;
    // A column page still waiting for its section holds a placeholder: its load gives it back.
    const waiting = this.#continuous && frame.iframe !== null && !frame.iframe.isConnected;
    frame.iframe?.remove();
    frame.iframe = null;
    if (!waiting) this.#book?.sections[frame.index]?.unload?.();
  }

  #render(): void {
    if (this.#continuous) return this.#renderColumn();
    const spread = this.#spreads[this.#index];
    if (!spread) return;
    const box = { width: this.clientWidth, height: this.clientHeight };
    this.#portrait =
      this.#spread !== "both" &&
      this.#spread !== "portrait" &&
      box.height > box.width &&
      spread.center === undefined;
    const zoom = parseZoom(this.getAttribute("zoom"));
    const { left, right, center } = this.#frames;
    const size = (f: Frame | null) => (f && !f.blank ? { width: f.width, height: f.height } : null);
    let shown: Frame[];
    let scale: number;
    if (center) {
      shown = [center];
      scale = fitScale(box, size(center) ?? FALLBACK_SIZE, zoom);
    } else if (this.#portrait) {
      const real = (f: Frame | null) => (f && !f.blank ? f : null);
      const visible =
        real(this.#side === "right" ? right : left) ?? real(left) ?? real(right) ?? left ?? right;
      shown = visible ? [visible] : [];
      scale = fitScale(box, size(visible) ?? size(left) ?? size(right) ?? FALLBACK_SIZE, zoom);
    } else {
      shown = [left, right].filter((f): f is Frame => !!f);
      const pages = { left: size(left), right: size(right) };
      scale = pages.left || pages.right ? fitScale(box, pages, zoom) : 1;
    }
    for (const frame of [left, right, center])
      if (frame) frame.element.style.display = shown.includes(frame) ? "" : "none";
    // Portrait shows one page: no gap beside it.
    this.#pages.style.gap = shown.length > 1 ? "" : "0";
    const sizes = shown.map(size);
    const fallback = sizes.find(Boolean) ?? FALLBACK_SIZE;
    shown.forEach((frame, i) => this.#scaleFrame(frame, sizes[i] ?? fallback, scale));
    const zoomed = typeof zoom === "number" && zoom > 1;
    this.#pages.classList.toggle("zoomed", zoomed);
    this.toggleAttribute("data-zoomed", zoomed);
    if (zoomed && shown[0]) shown[0].element.scrollIntoView?.({ block: "center", inline: "center" });
    this.dispatchEvent(new CustomEvent("container-resize", { detail: { width: this.getContainerWidth() } }));
  }

  #scaleFrame(frame: Frame, page: Size, scale: number): void {
    frame.element.style.width = `${page.width * scale}px`;
    frame.element.style.height = `${page.height * scale}px`;
    if (!frame.iframe) return;
    if (frame.onZoom && frame.iframe.contentDocument) {
      frame.iframe.style.transform = "";
      frame.iframe.style.width = `${page.width * scale}px`;
      frame.iframe.style.height = `${page.height * scale}px`;
      void Promise.resolve(frame.onZoom({ doc: frame.iframe.contentDocument, scale })).catch(() => {});
    } else frame.iframe.style.transform = `scale(${scale})`;
  }

  // ---------------------------------------------------------------- continuous column

  #buildColumn(): void {
    this.#column = (this.#book?.sections ?? []).map((_, index) => {
      const element = document.createElement("div");
      element.className = "frame";
      this.#pages.append(element);
      return { element, iframe: null, width: 0, height: 0, onZoom: null, blank: false, index };
    });
  }

  // Every page as wide as the column; a page not loaded yet takes the size of the first one loaded.
  #renderColumn(load = true): void {
    const width = this.#pages.clientWidth || this.clientWidth;
    if (!width) return;
    const guess = this.#columnSize ?? parseViewport(this.#defaultViewport) ?? { width: 3, height: 4 };
    for (const frame of this.#column) {
      const page = frame.width ? frame : guess;
      this.#scaleFrame(frame, page, width / page.width);
    }
    if (load) void this.#loadNear();
    this.dispatchEvent(new CustomEvent("container-resize", { detail: { width } }));
  }

  // Pages within a screen of the view are loaded; the others are unloaded.
  #loadNear(): Promise<unknown> {
    const top = this.#pages.scrollTop;
    const height = this.#pages.clientHeight;
    const loads: Promise<void>[] = [];
    for (const frame of this.#column) {
      const start = frame.element.offsetTop;
      const near = start + frame.element.offsetHeight >= top - height && start <= top + height * 2;
      if (near && !frame.iframe) loads.push(this.#loadColumnPage(frame));
      else if (!near && frame.iframe) this.#release(frame, true);
    }
    return Promise.all(loads);
  }

  async #loadColumnPage(frame: Frame): Promise<void> {
    const section = this.#book?.sections[frame.index!];
    if (!section) return;
    // Held until the page comes, so that a second pass does not load it again.
    const pending = document.createElement("iframe");
    frame.iframe = pending;
    try {
      const source = (await section.load()) as unknown as PageSource;
      if (frame.iframe !== pending) {
        section.unload?.();
        return;
      }
      frame.iframe = null;
      await this.#fill(frame, source);
    } catch (error) {
      if (frame.iframe === pending) frame.iframe = null;
      this.logger.warn(error);
      return;
    }
    const first = !this.#columnSize;
    this.#columnSize ??= { width: frame.width, height: frame.height };
    const anchor = this.#column[this.#index]?.element;
    const offset = anchor ? this.#pages.scrollTop - anchor.offsetTop : 0;
    this.#renderColumn(false);
    // Sizes found on loading move the pages: the page being read stays where it was.
    if (anchor && (first || frame.index! < this.#index)) this.#pages.scrollTop = anchor.offsetTop + offset;
  }

  async #scrollToPage(index: number, reason: string): Promise<void> {
    const frame = this.#column[index];
    if (!frame) return;
    this.#index = index;
    this.#renderColumn();
    this.#pages.scrollTop = frame.element.offsetTop;
    await this.#loadNear();
    // The pages above may have taken their own sizes meanwhile.
    if (this.#index === index) this.#pages.scrollTop = frame.element.offsetTop;
    this.#report(reason);
  }

  #onColumnScroll(): void {
    if (!this.#continuous || this.#scrollFrame) return;
    this.#scrollFrame = requestAnimationFrame(() => {
      this.#scrollFrame = 0;
      void this.#loadNear();
      const middle = this.#pages.scrollTop + this.#pages.clientHeight / 2;
      const at = this.#column.findIndex(
        (f) => f.element.offsetTop <= middle && f.element.offsetTop + f.element.offsetHeight > middle,
      );
      if (at >= 0 && at !== this.#index) {
        this.#index = at;
        this.#report("scroll");
      }
    });
  }

  #report(reason: string): void {
    this.dispatchEvent(new CustomEvent("relocate", { detail: pageRelocation(reason, this.index) }));
  }

  async goTo(target: Target | Promise<Target>): Promise<void> {
    const { index } = await target;
    const spread = this.getSpreadOf(index);
    if (spread) await this.goToSpread(spread.index, spread.side, "page");
  }

  select(target: Target | Promise<Target>): Promise<void> {
    return this.goTo(target);
  }

  // The side a tall element shows: the chosen side, or the other when the chosen one has no page.
  get #shownSide(): Side {
    const spread = this.#spreads[this.#index];
    if (!spread || spread.center !== undefined || this.#side === "center") return this.#side;
    const other: Side = this.#side === "left" ? "right" : "left";
    return spread[this.#side] === undefined && spread[other] !== undefined ? other : this.#side;
  }

  async next(): Promise<void> {
    if (this.#continuous) return this.#scrollBy(1);
    const spread = this.#spreads[this.#index];
    const [first, second]: Side[] = this.#rtl ? ["right", "left"] : ["left", "right"];
    if (
      this.#portrait &&
      spread &&
      this.#shownSide !== second &&
      spread[second as "left" | "right"] !== undefined
    ) {
      this.#side = second!;
      this.#render();
      return this.#report("page");
    }
    return this.goToSpread(this.#index + 1, first!, "page");
  }

  async prev(): Promise<void> {
    if (this.#continuous) return this.#scrollBy(-1);
    const spread = this.#spreads[this.#index];
    const [first, second]: Side[] = this.#rtl ? ["right", "left"] : ["left", "right"];
    if (
      this.#portrait &&
      spread &&
      this.#shownSide !== first &&
      spread[first as "left" | "right"] !== undefined
    ) {
      this.#side = first!;
      this.#render();
      return this.#report("page");
    }
    return this.goToSpread(this.#index - 1, second!, "page");
  }

  // A turn in the column scrolls one screen on (a page taller than the screen is read in screens).
  async #scrollBy(direction: 1 | -1): Promise<void> {
    if (this.#index < 0) return this.#scrollToPage(0, "page");
    const before = this.#pages.scrollTop;
    this.#pages.scrollTop = before + direction * this.#pages.clientHeight;
    if (this.#pages.scrollTop === before) return;
    await this.#loadNear();
    const middle = this.#pages.scrollTop + this.#pages.clientHeight / 2;
    const at = this.#column.findIndex((f) => f.element.offsetTop + f.element.offsetHeight > middle);
    if (at >= 0) this.#index = at;
    this.#report("page");
  }

  getContents(): { index: number; doc: Document }[] {
    const { left, right, center } = this.#frames;
    const frames = this.#continuous
      ? [this.#column[this.#index] ?? null, ...this.#column.filter((_, i) => i !== this.#index)]
      : [center, left, right];
    // The side a tall element hides is not shown.
    return frames.flatMap((f) =>
      f?.iframe?.contentDocument && f.index !== undefined && f.element.style.display !== "none"
        ? [{ index: f.index, doc: f.iframe.contentDocument }]
        : [],
    );
  }

  getContainerWidth(): number {
    if (this.#continuous) return this.#pages.clientWidth;
    const { left, right, center } = this.#frames;
    const width = (f: Frame | null) => (f ? parseFloat(f.element.style.width) || 0 : 0);
    return center ? width(center) : width(left) + width(right);
  }

  /** Whether the element shows one side of a spread at a time (tall element). */
  get portrait(): boolean {
    return this.#portrait;
  }

  /** The spread shown and its visible side. */
  get position(): { spread: number; side: Side } {
    return { spread: this.#index, side: this.#side };
  }

  destroy(): void {
    this.#loadToken++;
    this.#observer.disconnect();
    cancelAnimationFrame(this.#scrollFrame);
    for (const frame of [...Object.values(this.#frames), ...this.#column]) if (frame) this.#release(frame);
    this.#frames = { left: null, right: null, center: null };
    this.#column = [];
  }
}

export function defineFixedLayout(): void {
  if (!customElements.get("vellis-fxl")) customElements.define("vellis-fxl", FixedLayout);
}
