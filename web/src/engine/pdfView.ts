// The PDF layout, `vellis-pdf`: a column of page frames (scrolled) or one or two pages at a time
// (paginated). Only pages near the reading position are loaded; a scale change stretches the last
// rendering at once and renders sharply after a delay that grows with the distance from the
// current page. The rules (wanted pages, delays, zoom steps, the wheel's page-turn spacing) are
// plain functions; the element applies them.
import { FRAME_SANDBOX, pageRelocation, type Renderer } from "./renderer";
import type { Book, Target } from "./types";

export const PDF_LAYOUT = {
  defaultPageSize: { width: 612, height: 792 },
  preloadRadius: 1,
  gap: 16,
  padding: 16,
  renderDelayCurrent: 180,
  renderDelayOther: 220,
  renderDelayPerPage: 80,
  userInputWindow: 1000,
  programmaticScrollSmooth: 3000,
  programmaticScrollInstant: 500,
  wheelTurnSpacing: 450,
  zoomMin: 0.5,
  zoomMax: 5,
  dragThreshold: 3,
  scrollBarStrip: 18,
  readingTop: 200,
  readingBottomReserve: 66,
  tolerance: 24,
  keepVisibleMargin: 40,
  viewTop: 48,
  centredTolerance: 8,
  activeWaitTries: 400,
  activeWaitStep: 25,
  smoothSettle: 350,
} as const;

export const PAGE_LOADING_LABEL = "PDF 页面加载中…";

interface PageSource {
  src?: string;
  srcdoc?: string;
  onZoom?: (input: { doc: Document; scale: number }) => Promise<void>;
  onUnload?: () => void;
}

/** Pages to keep loaded: around the current and the reading page, and the whole current spread. */
export function wantedPages(
  current: number,
  reading: number | null,
  total: number,
  perView = 1,
  paged = false,
  radius: number = PDF_LAYOUT.preloadRadius,
): Set<number> {
  const wanted = new Set<number>();
  const around = (index: number) => {
    for (let i = index - radius; i <= index + radius; i++) if (i >= 0 && i < total) wanted.add(i);
  };
  around(current);
  if (reading !== null) around(reading);
  if (paged) {
    const start = Math.floor(current / perView) * perView;
    for (let i = start; i < Math.min(total, start + perView); i++) wanted.add(i);
  }
  return wanted;
}

/** Milliseconds before a page is rendered sharply after a scale change (0 when never rendered). */
export function renderDelay(index: number, current: number, rendered: boolean): number {
  if (!rendered) return 0;
  const distance = Math.abs(index - current);
  if (distance === 0) return PDF_LAYOUT.renderDelayCurrent;
  return PDF_LAYOUT.renderDelayOther + PDF_LAYOUT.renderDelayPerPage * (distance - 1);
}

/** The zoom factor after one wheel step (against the wheel's direction), in integer tenths. */
export function stepZoom(factor: number, deltaY: number): number {
  if (deltaY === 0) return factor;
  const tenths = Math.round(factor * 10) + (deltaY < 0 ? 1 : -1);
  return Math.min(PDF_LAYOUT.zoomMax * 10, Math.max(PDF_LAYOUT.zoomMin * 10, tenths)) / 10;
}

/** Lets one wheel page turn through per spacing. */
export class WheelTurnGate {
  #last = -Infinity;
  constructor(private readonly now: () => number = () => performance.now()) {}
  tryTurn(): boolean {
    const now = this.now();
    if (now - this.#last < PDF_LAYOUT.wheelTurnSpacing) return false;
    this.#last = now;
    return true;
  }
}

export interface ColumnGeometry {
  perView: number;
  width: number;
  height: number;
}

/** Room for one page: the element less padding and gaps, split between the pages of a view. */
export function columnGeometry(
  element: { width: number; height: number },
  perView: number,
  rightInset = 0,
): ColumnGeometry {
  const available = element.width - rightInset;
  return {
    perView,
    width: Math.max(1, (available - 2 * PDF_LAYOUT.padding - (perView - 1) * PDF_LAYOUT.gap) / perView),
    height: Math.max(1, element.height - 2 * PDF_LAYOUT.padding),
  };
}

export function pageScale(
  geometry: ColumnGeometry,
  page: { width: number; height: number },
  mode: "fit-page" | "fit-width",
  factor: number,
): number {
  const byWidth = geometry.width / page.width;
  const fit = mode === "fit-width" ? byWidth : Math.min(byWidth, geometry.height / page.height);
  return fit * factor;
}

interface PageFrame {
  iframe: HTMLIFrameElement;
  source: PageSource;
  scale: number;
  renderedScale: number;
  renderTimer: ReturnType<typeof setTimeout> | undefined;
  rendering: boolean;
  pendingRenderScale: number | null;
}

interface PageRecord {
  index: number;
  element: HTMLDivElement;
  width: number;
  height: number;
  frame: PageFrame | null;
  loading: Promise<void> | null;
  loadToken: number;
  /** Ends the wait for a frame that is removed before it loaded. */
  abortLoad: (() => void) | null;
}

const STYLE = `:host{display:block;width:100%;height:100%;overflow-x:hidden;overflow-y:auto;background:transparent;position:relative}
#pages{display:flex;flex-direction:column;align-items:center;gap:${PDF_LAYOUT.gap}px;padding:0 ${PDF_LAYOUT.padding}px ${PDF_LAYOUT.padding}px;margin-right:var(--pdf-content-right-inset,0px)}
#pages.paginated{flex-direction:row;justify-content:center;padding:${PDF_LAYOUT.padding}px;min-height:100%;box-sizing:border-box}
.page{position:relative;background:#fff;box-shadow:0 1px 4px rgba(0,0,0,.1);flex:0 0 auto;overflow:hidden}
.page iframe{border:0;position:absolute;left:0;top:0;transform-origin:0 0}
.page.loading::after{content:attr(data-label);position:absolute;inset:0;display:flex;align-items:center;justify-content:center;color:#888;font:14px sans-serif;background:linear-gradient(90deg,#f4f4f4,#fafafa,#f4f4f4);background-size:200% 100%;animation:shimmer 1.2s linear infinite}
#pages.paginated .page.loading::after{content:"";}
@keyframes shimmer{from{background-position:200% 0}to{background-position:-200% 0}}
:host(.pdf-can-drag){cursor:grab}
:host(.pdf-grabbing){cursor:grabbing;user-select:none}`;

const PAGE_DOC_STYLE = `.pdf-grab,.pdf-grab *{cursor:grab}.pdf-grabbing,.pdf-grabbing *{cursor:grabbing!important;user-select:none!important}`;
const NOT_DRAGGABLE = "a,button,input,textarea,select,.textLayer span";

export class PdfLayout extends HTMLElement implements Renderer {
  static observedAttributes = ["zoom", "flow", "max-column-count"];
  #root = this.attachShadow({ mode: "open" });
  #container = document.createElement("div");
  #book: Book | null = null;
  #pages: PageRecord[] = [];
  #current = 0;
  #reading: number | null = null;
  #mode: "fit-page" | "fit-width" = "fit-page";
  #factor = 1;
  #userInputUntil = 0;
  #lastUserScroll = -Infinity;
  #programmaticUntil = 0;
  #wheelGate = new WheelTurnGate();
  #pendingZoom: { factor: number; x: number; y: number } | null = null;
  #drag: {
    pointerId: number;
    x: number;
    y: number;
    startX: number;
    startY: number;
    moved: boolean;
    doc: Document | null;
  } | null = null;
  #suppressClick = false;
  #destroyed = false;
  #initialised = false;
  #navigation = 0;
  #scrollFrame = 0;
  #observer = new ResizeObserver(() => this.#layout());

  constructor() {
    super();
    const style = document.createElement("style");
    style.textContent = STYLE;
    this.#container.id = "pages";
    this.#root.append(style, this.#container);
    this.addEventListener("scroll", () => this.#onScroll(), { passive: true });
    this.addEventListener("wheel", (e) => this.#onWheel(e, null), { passive: false });
    this.addEventListener("pointerdown", (e) => this.#onPointerDown(e, null));
    this.addEventListener("click", (e) => this.#swallowDragClick(e), true);
  }

  get #paged(): boolean {
    return this.getAttribute("flow") === "paginated";
  }
  get #perView(): number {
    return this.#paged && this.getAttribute("max-column-count") === "2" ? 2 : 1;
  }

  attributeChangedCallback(name: string, old: string | null, value: string | null): void {
    if (old === value) return;
    if (name === "zoom") {
      if (value === "fit-width" || value === "fit-page") {
        this.#mode = value;
        this.#factor = 1;
      } else {
        const number = Number(value);
        if (number > 0) this.#factor = Math.min(PDF_LAYOUT.zoomMax, Math.max(PDF_LAYOUT.zoomMin, number));
      }
    }
    if (!this.#book) return;
    this.#container.classList.toggle("paginated", this.#paged);
    this.#layout();
    if (name !== "zoom") void this.goTo({ index: this.#current });
  }

  open(book: Book): void {
    this.#book = book;
    const size = book.pageSize ?? PDF_LAYOUT.defaultPageSize;
    this.#container.classList.toggle("paginated", this.#paged);
    this.#pages = book.sections.map((_, index) => {
      const element = document.createElement("div");
      element.className = "page";
      element.dataset.index = String(index);
      element.dataset.label = PAGE_LOADING_LABEL;
      this.#container.append(element);
      return {
        index,
        element,
        width: size.width,
        height: size.height,
        frame: null,
        loading: null,
        loadToken: 0,
        abortLoad: null,
      };
    });
    this.#observer.observe(this);
    this.#layout();
  }

  get index(): number {
    return this.#current;
  }

  /** The zoom factor, for the reader's zoom controls. */
  get zoomFactor(): number {
    return this.#factor;
  }

  get hasRecentUserScroll(): boolean {
    return performance.now() - this.#lastUserScroll < PDF_LAYOUT.userInputWindow;
  }

  setPdfReadingPage(index: number): void {
    this.#reading = Number.isInteger(index) && index >= 0 && index < this.#pages.length ? index : null;
    this.#refreshWanted();
  }

  // ---------------------------------------------------------------- read-aloud placement

  // The box being read on a page, in the element's coordinates: active character boxes of the
  // block, else its active paragraph boxes, else its paragraph boxes.
  #target(
    pageIndex: number,
    blockIndex?: number,
  ): { top: number; bottom: number; character: boolean } | null {
    const page = this.#pages[pageIndex];
    const iframe = page?.frame?.iframe;
    const doc = iframe?.contentDocument;
    if (!doc || !iframe) return null;
    const block = Number.isInteger(blockIndex) ? `[data-block-index="${blockIndex}"]` : "";
    const selectors: [string, boolean][] = block
      ? [
          [`.pdfCharacterBoxActive${block}`, true],
          [`.pdfParagraphBoxActive${block}`, false],
          [`.pdfParagraphBox${block}`, false],
        ]
      : [
          [".pdfCharacterBoxActive", true],
          [".pdfParagraphBoxActive", false],
        ];
    for (const [selector, character] of selectors) {
      const boxes = [...doc.querySelectorAll(selector)].map((e) => e.getBoundingClientRect());
      if (!boxes.length) continue;
      const frame = iframe.getBoundingClientRect();
      const host = this.getBoundingClientRect();
      // The frame's content may be drawn scaled (device pixels, a stretched earlier rendering).
      const scale = iframe.offsetHeight ? frame.height / iframe.offsetHeight : 1;
      const top = Math.min(...boxes.map((b) => b.top)) * scale + frame.top - host.top;
      const bottom = Math.max(...boxes.map((b) => b.bottom)) * scale + frame.top - host.top;
      return { top, bottom, character };
    }
    return null;
  }

  async #waitForTarget(pageIndex: number, blockIndex?: number) {
    for (let i = 0; i < PDF_LAYOUT.activeWaitTries && !this.#destroyed; i++) {
      const target = this.#target(pageIndex, blockIndex);
      if (target) return target;
      await new Promise((r) => setTimeout(r, PDF_LAYOUT.activeWaitStep));
    }
    return null;
  }

  async scrollParagraphToReadingAreaTop(
    pageIndex: number,
    blockIndex?: number,
    smooth = true,
    keepVisible = false,
  ): Promise<boolean> {
    if (!Number.isInteger(pageIndex) || pageIndex < 0 || pageIndex >= this.#pages.length) return false;
    const spreadOf = (i: number) => Math.floor(i / this.#perView);
    const far = this.#paged
      ? spreadOf(pageIndex) !== spreadOf(this.#current)
      : Math.abs(pageIndex - this.#current) > 1;
    if (far) await this.goTo({ index: pageIndex });
    else if (pageIndex !== this.#current) {
      this.#current = pageIndex;
      this.#refreshWanted();
    }
    const target = await this.#waitForTarget(pageIndex, blockIndex);
    if (!target) return false;
    const height = this.clientHeight;
    const readingBottom = Math.max(PDF_LAYOUT.readingTop, height - PDF_LAYOUT.readingBottomReserve);
    let move = target.top - PDF_LAYOUT.readingTop;
    if (keepVisible) {
      if (target.top < PDF_LAYOUT.readingTop - PDF_LAYOUT.tolerance)
        move = target.top - PDF_LAYOUT.readingTop - PDF_LAYOUT.keepVisibleMargin;
      else if (target.bottom > readingBottom + PDF_LAYOUT.tolerance)
        move = target.bottom - readingBottom + PDF_LAYOUT.keepVisibleMargin;
      else move = 0;
    }
    if (Math.abs(move) < 1) return true;
    this.#programmaticUntil =
      performance.now() +
      (smooth ? PDF_LAYOUT.programmaticScrollSmooth : PDF_LAYOUT.programmaticScrollInstant);
    this.scrollBy({ top: move, behavior: smooth ? "smooth" : "instant" });
    if (smooth && keepVisible) await new Promise((r) => setTimeout(r, PDF_LAYOUT.smoothSettle));
    return true;
  }

  getActiveParagraphViewportState(pageIndex: number, blockIndex?: number) {
    this.setPdfReadingPage(pageIndex);
    const height = this.clientHeight;
    const target = this.#target(pageIndex, blockIndex);
    if (!target) {
      const dir: "before" | "after" = pageIndex < this.#current ? "before" : "after";
      return { inView: false, inReadingArea: false, hasActiveCharacter: false, centered: false, dir };
    }
    const centre = (target.top + target.bottom) / 2;
    const bottomLimit = height - PDF_LAYOUT.readingBottomReserve;
    return {
      inView: centre >= Math.min(PDF_LAYOUT.viewTop, height / 2) && centre <= bottomLimit,
      inReadingArea:
        target.top >= Math.min(PDF_LAYOUT.readingTop, height) - PDF_LAYOUT.tolerance &&
        target.bottom <= bottomLimit + PDF_LAYOUT.tolerance,
      hasActiveCharacter: target.character,
      centered: Math.abs(centre - height / 2) <= PDF_LAYOUT.centredTolerance,
      dir: (centre < height / 2 ? "before" : "after") as "before" | "after",
    };
  }

  // ---------------------------------------------------------------- layout

  #layout(): void {
    if (this.#destroyed || this.clientWidth < 33 || this.clientHeight < 33 || !this.#pages.length) return;
    const inset = parseFloat(getComputedStyle(this).getPropertyValue("--pdf-content-right-inset")) || 0;
    const geometry = columnGeometry(
      { width: this.clientWidth, height: this.clientHeight },
      this.#perView,
      inset,
    );
    const first = this.#book?.pageSize ?? PDF_LAYOUT.defaultPageSize;
    const scale = pageScale(geometry, first, this.#mode, this.#factor);
    const start = Math.floor(this.#current / this.#perView) * this.#perView;
    for (const page of this.#pages) {
      const width = first.width * scale;
      const pageScaleValue = width / page.width;
      page.element.style.width = `${width}px`;
      page.element.style.height = `${page.height * pageScaleValue}px`;
      page.element.style.display =
        !this.#paged || (page.index >= start && page.index < start + this.#perView) ? "" : "none";
      if (page.frame) this.#scaleFrame(page, pageScaleValue);
    }
    const overflow = this.#paged
      ? this.scrollHeight > this.clientHeight + 1
      : this.#container.scrollWidth > this.clientWidth + 1;
    this.classList.toggle("pdf-can-drag", overflow);
    this.dispatchEvent(new CustomEvent("container-resize", { detail: { width: this.getContainerWidth() } }));
  }

  #scaleFrame(page: PageRecord, scale: number): void {
    const frame = page.frame!;
    frame.scale = scale;
    const { iframe, source } = frame;
    if (!source.onZoom) {
      iframe.style.width = `${page.width}px`;
      iframe.style.height = `${page.height}px`;
      iframe.style.transform = `scale(${scale})`;
      return;
    }
    const ratio = globalThis.devicePixelRatio || 1;
    iframe.style.width = `${page.width * scale}px`;
    iframe.style.height = `${page.height * scale}px`;
    if (frame.renderedScale && frame.renderedScale !== scale) {
      const doc = iframe.contentDocument;
      if (doc) doc.documentElement.style.transform = `scale(${scale / frame.renderedScale / ratio})`;
    }
    if (frame.renderedScale === scale && !frame.rendering) return;
    clearTimeout(frame.renderTimer);
    const delay = renderDelay(page.index, this.#current, frame.renderedScale > 0);
    frame.renderTimer = setTimeout(() => void this.#render(page, frame), delay);
  }

  // The first rendering of the current page goes before its neighbours' renderings: they share the
  // renderer's worker and this thread. The first page shown after opening also goes before their
  // loading, until its first rendering (or its loading) has ended, whether it worked or not.
  #afterCurrentRender: (() => void)[] = [];
  #firstPainted = false;
  #refreshQueued = false;
  #flushNeighbourRenders(): void {
    const waiting = this.#afterCurrentRender;
    this.#afterCurrentRender = [];
    for (const run of waiting) run();
  }

  #settle(page: PageRecord): void {
    if (page.index !== this.#current) return;
    this.#firstPainted = true;
    this.#flushNeighbourRenders();
  }

  // Re-renders of one page run one at a time, always to the latest requested scale.
  async #render(page: PageRecord, frame: PageFrame): Promise<void> {
    const current = this.#pages[this.#current]?.frame;
    if (page.index !== this.#current && current && current.renderedScale === 0 && frame.renderedScale === 0) {
      this.#afterCurrentRender.push(() => void this.#render(page, frame));
      return;
    }
    if (frame.rendering) {
      frame.pendingRenderScale = frame.scale;
      return;
    }
    const doc = frame.iframe.contentDocument;
    if (page.frame !== frame) return;
    if (!doc || !frame.source.onZoom) return this.#settle(page);
    frame.rendering = true;
    const scale = frame.scale;
    try {
      await frame.source.onZoom({ doc, scale });
      frame.renderedScale = scale;
      if (page.frame === frame) page.element.classList.remove("loading");
    } catch {
      // A page that fails to render keeps its loading state.
    } finally {
      frame.rendering = false;
      if (page.frame === frame) this.#settle(page);
    }
    if (page.frame === frame && (frame.pendingRenderScale !== null || frame.scale !== frame.renderedScale)) {
      frame.pendingRenderScale = null;
      if (frame.scale !== frame.renderedScale) void this.#render(page, frame);
    }
  }

  // ---------------------------------------------------------------- loading

  #refreshWanted(): void {
    if (this.#destroyed) return;
    const wanted = wantedPages(this.#current, this.#reading, this.#pages.length, this.#perView, this.#paged);
    const shown = wantedPages(this.#current, null, this.#pages.length, this.#perView, this.#paged, 0);
    const holding = !this.#firstPainted;
    let deferred = false;
    for (const page of this.#pages) {
      if (!wanted.has(page.index)) this.#unloadPage(page);
      else if (!holding || shown.has(page.index)) void this.#loadPage(page);
      else deferred = true;
    }
    if (deferred && !this.#refreshQueued) {
      this.#refreshQueued = true;
      this.#afterCurrentRender.push(() => {
        this.#refreshQueued = false;
        this.#refreshWanted();
      });
    }
  }

  /** Indices of the pages that have a frame or are loading one. */
  get loadedPages(): number[] {
    return this.#pages.filter((p) => p.frame || p.loading).map((p) => p.index);
  }

  #loadPage(page: PageRecord): Promise<void> {
    if (page.frame) return Promise.resolve();
    if (page.loading) return page.loading;
    const token = ++page.loadToken;
    page.element.classList.add("loading");
    const section = this.#book!.sections[page.index]! as unknown as {
      load(fresh?: boolean): Promise<PageSource>;
    };
    page.loading = (async () => {
      const source = await section.load(true);
      const stale = () => this.#destroyed || token !== page.loadToken;
      if (stale()) return release(source);
      const iframe = document.createElement("iframe");
      iframe.setAttribute("sandbox", FRAME_SANDBOX);
      iframe.setAttribute("scrolling", "no");
      iframe.setAttribute("part", "filter");
      const loaded = new Promise<void>((r) => {
        iframe.addEventListener("load", () => r(), { once: true });
        page.abortLoad = r;
      });
      if (source.srcdoc) iframe.srcdoc = source.srcdoc;
      else iframe.src = source.src ?? "about:blank";
      page.element.append(iframe);
      await loaded;
      page.abortLoad = null;
      if (stale()) {
        iframe.remove();
        return release(source);
      }
      const doc = iframe.contentDocument;
      if (!doc) {
        iframe.remove();
        release(source);
        throw new Error("PDF page document is unavailable");
      }
      this.#prepareDocument(doc);
      const size = pageSizeFromMeta(doc);
      page.width = size.width;
      page.height = size.height;
      page.frame = {
        iframe,
        source,
        scale: 0,
        renderedScale: 0,
        renderTimer: undefined,
        rendering: false,
        pendingRenderScale: null,
      };
      // A page that does not render itself is shown as soon as it is sized.
      if (!source.onZoom) this.#settle(page);
      this.#layout();
      this.dispatchEvent(new CustomEvent("load", { detail: { doc, index: page.index } }));
    })()
      .catch(() => {
        if (token === page.loadToken) this.#settle(page);
      })
      .finally(() => {
        if (token === page.loadToken) page.loading = null;
      });
    return page.loading;
  }

  #unloadPage(page: PageRecord): void {
    if (!page.frame && !page.loading) return;
    page.loadToken++;
    page.loading = null;
    page.abortLoad?.();
    page.abortLoad = null;
    const frame = page.frame;
    page.frame = null;
    if (frame) {
      clearTimeout(frame.renderTimer);
      const doc = frame.iframe.contentDocument;
      // A page canvas holds up to 64 MB of pixels; they are freed now, not when the frame is collected.
      for (const canvas of doc?.querySelectorAll("canvas") ?? []) canvas.width = canvas.height = 0;
      // A removed frame's document lives on until the script heap lets go of it, which WebKit does
      // long after a pass through many pages; emptied, it keeps none of its layers meanwhile.
      doc?.replaceChildren();
      frame.iframe.remove();
      release(frame.source);
    }
    page.element.querySelectorAll("iframe").forEach((f) => f.remove());
    page.element.classList.remove("loading");
  }

  #prepareDocument(doc: Document): void {
    const style = doc.createElement("style");
    style.textContent = PAGE_DOC_STYLE;
    doc.head?.append(style);
    doc.addEventListener("wheel", (e) => this.#onWheel(e, doc), { passive: false });
    doc.addEventListener("pointerdown", (e) => this.#onPointerDown(e, doc));
    doc.addEventListener("click", (e) => this.#swallowDragClick(e), true);
    doc.addEventListener("pointermove", (e) => {
      if (!this.#drag) doc.documentElement.classList.toggle("pdf-grab", this.#canDragFrom(e, doc));
    });
  }

  // ---------------------------------------------------------------- navigation

  async goTo(target: Target | Promise<Target>): Promise<void> {
    const { index } = await target;
    if (!Number.isInteger(index) || index < 0 || index >= this.#pages.length) return;
    this.#initialised = true;
    this.#current = index;
    this.#flushNeighbourRenders();
    const navigation = ++this.#navigation;
    this.#layout();
    this.#scrollToPage(index);
    this.#refreshWanted();
    await this.#pages[index]!.loading;
    // A later move wins: this one neither scrolls back nor reports.
    if (navigation !== this.#navigation || this.#destroyed) return;
    this.#scrollToPage(index);
    this.#report("page");
  }

  select(target: Target | Promise<Target>): Promise<void> {
    return this.goTo(target);
  }

  #scrollToPage(index: number): void {
    this.#programmaticUntil = performance.now() + PDF_LAYOUT.programmaticScrollInstant;
    if (this.#paged) this.scrollTo({ top: 0, left: 0 });
    else
      this.scrollTo({
        top: Math.max(0, this.#pages[index]!.element.offsetTop - PDF_LAYOUT.padding),
        behavior: "instant",
      });
  }

  next(): Promise<void> {
    if (!this.#initialised) return this.goTo({ index: this.#current });
    const step = this.#paged ? this.#perView : 1;
    const start = this.#paged ? Math.floor(this.#current / step) * step : this.#current;
    const index = Math.min(this.#pages.length - 1, start + step);
    return index === this.#current ? Promise.resolve() : this.goTo({ index });
  }

  prev(): Promise<void> {
    if (!this.#initialised) return this.goTo({ index: this.#current });
    const step = this.#paged ? this.#perView : 1;
    const start = this.#paged ? Math.floor(this.#current / step) * step : this.#current;
    const index = Math.max(0, start - step);
    return index === this.#current ? Promise.resolve() : this.goTo({ index });
  }

  #report(reason: string): void {
    this.dispatchEvent(new CustomEvent("relocate", { detail: pageRelocation(reason, this.#current) }));
  }

  #onScroll(): void {
    if (this.#scrollFrame || this.#paged) return;
    this.#scrollFrame = requestAnimationFrame(() => {
      this.#scrollFrame = 0;
      if (this.#destroyed) return;
      const now = performance.now();
      const middle = this.scrollTop + this.clientHeight / 2;
      let best = this.#current;
      let bestDistance = Infinity;
      for (const page of this.#pages) {
        const centre = page.element.offsetTop + page.element.offsetHeight / 2;
        const distance = Math.abs(centre - middle);
        if (distance < bestDistance) [best, bestDistance] = [page.index, distance];
      }
      const byUser = now < this.#userInputUntil || now >= this.#programmaticUntil;
      if (byUser) this.#lastUserScroll = now;
      if (best === this.#current) return;
      this.#current = best;
      this.#flushNeighbourRenders();
      this.#refreshWanted();
      this.#report(now < this.#userInputUntil ? "user-scroll" : "scroll");
    });
  }

  // ---------------------------------------------------------------- wheel and zoom

  #onWheel(event: WheelEvent, doc: Document | null): void {
    this.#userInputUntil = performance.now() + PDF_LAYOUT.userInputWindow;
    if (event.ctrlKey || event.metaKey) {
      event.preventDefault();
      const rect = this.getBoundingClientRect();
      const frameRect = doc?.defaultView?.frameElement?.getBoundingClientRect();
      const x = (frameRect ? frameRect.left : 0) + event.clientX - rect.left;
      const y = (frameRect ? frameRect.top : 0) + event.clientY - rect.top;
      const base = this.#pendingZoom?.factor ?? this.#factor;
      const factor = stepZoom(base, event.deltaY);
      if (factor === base) return;
      const first = !this.#pendingZoom;
      this.#pendingZoom = { factor, x, y };
      if (first) requestAnimationFrame(() => this.#applyZoom());
      return;
    }
    if (!this.#paged) {
      if (doc) {
        event.preventDefault();
        this.scrollBy({ left: event.deltaX, top: event.deltaY });
      } else if (event.deltaX) this.scrollLeft += event.deltaX;
      return;
    }
    event.preventDefault();
    const unit = event.deltaMode === 1 ? 16 : event.deltaMode === 2 ? this.clientHeight : 1;
    const dy = event.deltaY * unit;
    if (Math.abs(dy) < 2) return;
    const atTop = this.scrollTop <= 0;
    const atBottom = this.scrollTop + this.clientHeight >= this.scrollHeight - 1;
    if ((dy > 0 && atBottom) || (dy < 0 && atTop)) {
      if (this.#wheelGate.tryTurn()) void (dy > 0 ? this.next() : this.prev());
      return;
    }
    this.scrollTop += dy;
  }

  #applyZoom(): void {
    const pending = this.#pendingZoom;
    this.#pendingZoom = null;
    if (!pending || this.#destroyed) return;
    const old = this.#factor;
    const contentX = this.scrollLeft + pending.x;
    const contentY = this.scrollTop + pending.y;
    this.setAttribute("zoom", String(pending.factor));
    const ratio = this.#factor / old;
    this.scrollLeft = contentX * ratio - pending.x;
    this.scrollTop = contentY * ratio - pending.y;
    this.dispatchEvent(
      new CustomEvent("zoom-change", { detail: { zoomLevel: Math.round(this.#factor * 100) } }),
    );
  }

  // ---------------------------------------------------------------- dragging

  #canDragFrom(event: PointerEvent | MouseEvent, doc: Document | null): boolean {
    if (!this.classList.contains("pdf-can-drag")) return false;
    if (
      !doc &&
      event.clientX - this.getBoundingClientRect().left > this.clientWidth - PDF_LAYOUT.scrollBarStrip
    )
      return false;
    if (
      !doc &&
      this.clientWidth - (event.clientX - this.getBoundingClientRect().left) < PDF_LAYOUT.scrollBarStrip
    )
      return false;
    const target = event.target as Element | null;
    return !(doc && target?.closest?.(NOT_DRAGGABLE));
  }

  #onPointerDown(event: PointerEvent, doc: Document | null): void {
    this.#userInputUntil = performance.now() + PDF_LAYOUT.userInputWindow;
    if (event.button !== 0 || !this.#canDragFrom(event, doc)) return;
    const offset = doc?.defaultView?.frameElement?.getBoundingClientRect();
    const x = event.clientX + (offset?.left ?? 0);
    const y = event.clientY + (offset?.top ?? 0);
    this.#drag = {
      pointerId: event.pointerId,
      x,
      y,
      startX: this.scrollLeft,
      startY: this.scrollTop,
      moved: false,
      doc,
    };
    const target = doc ?? window;
    const move = (e: Event) => this.#onPointerMove(e as PointerEvent, offset);
    const up = () => {
      target.removeEventListener("pointermove", move);
      target.removeEventListener("pointerup", up);
      this.classList.remove("pdf-grabbing");
      doc?.documentElement.classList.remove("pdf-grabbing");
      if (this.#drag?.moved) this.#suppressClick = true;
      this.#drag = null;
    };
    target.addEventListener("pointermove", move);
    target.addEventListener("pointerup", up);
  }

  #onPointerMove(event: PointerEvent, offset: DOMRect | undefined): void {
    const drag = this.#drag;
    if (!drag || event.pointerId !== drag.pointerId) return;
    const dx = event.clientX + (offset?.left ?? 0) - drag.x;
    const dy = event.clientY + (offset?.top ?? 0) - drag.y;
    if (!drag.moved && Math.hypot(dx, dy) < PDF_LAYOUT.dragThreshold) return;
    if (!drag.moved) {
      drag.moved = true;
      this.classList.add("pdf-grabbing");
      drag.doc?.documentElement.classList.add("pdf-grabbing");
    }
    this.scrollLeft = drag.startX - dx;
    this.scrollTop = drag.startY - dy;
  }

  #swallowDragClick(event: MouseEvent): void {
    if (!this.#suppressClick) return;
    this.#suppressClick = false;
    event.preventDefault();
    event.stopImmediatePropagation();
  }

  /** Whether a press is dragging the content (for tests and the reader's cursor). */
  get dragging(): boolean {
    return !!this.#drag?.moved;
  }

  // ---------------------------------------------------------------- contents

  getContents(): { index: number; doc: Document }[] {
    const loaded = this.#pages.flatMap((p) => {
      const doc = p.frame?.iframe.contentDocument;
      return doc ? [{ index: p.index, doc }] : [];
    });
    return loaded.sort((a, b) =>
      a.index === this.#current ? -1 : b.index === this.#current ? 1 : a.index - b.index,
    );
  }

  getContainerWidth(): number {
    return this.#pages[this.#current]?.element.offsetWidth ?? 0;
  }

  destroy(): void {
    this.#destroyed = true;
    this.#observer.disconnect();
    cancelAnimationFrame(this.#scrollFrame);
    for (const page of this.#pages) this.#unloadPage(page);
    this.#pages = [];
    this.#container.replaceChildren();
  }
}

// A descriptor with its own release revokes its URL there; only a bare one is revoked here.
function release(source: PageSource): void {
  if (source.onUnload) source.onUnload();
  else if (source.src?.startsWith("blob:")) URL.revokeObjectURL(source.src);
}

function pageSizeFromMeta(doc: Document): { width: number; height: number } {
  const content = doc.querySelector('meta[name="viewport"]')?.getAttribute("content") ?? "";
  const width = Number(/width\s*=\s*([\d.]+)/.exec(content)?.[1]);
  const height = Number(/height\s*=\s*([\d.]+)/.exec(content)?.[1]);
  return width > 0 && height > 0 ? { width, height } : { ...PDF_LAYOUT.defaultPageSize };
}

export function definePdfLayout(): void {
  if (!customElements.get("vellis-pdf")) customElements.define("vellis-pdf", PdfLayout);
}
