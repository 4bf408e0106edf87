// The view element `vellis-view`: holds one book and its renderer, turns renderer moves into
// location records, keeps the navigation history, handles links and draws annotations through
// the overlay. It opens nothing itself: http and https links go to the opener it was given.
import * as CFI from "./cfi";
import { makeBook, type OpenOptions } from "./book";
import { NavigationHistory } from "./history";
import { Overlayer, type DrawFunction, type DrawOptions } from "./overlayer";
import { definePaginator, type Paginator, type RelocateDetail } from "./paginator";
import type { MediaOverlay } from "./mediaOverlay";
import type { SSMLRule } from "./tts";
import { BookProgressModel, TocLocator, type Progress } from "./progress";
import type { Renderer } from "./renderer";
import { textNodes, walkText, type Matcher, type SpanMatcher } from "./text";
import {
  defaultTranslationConfig,
  documentFilter,
  resolveCFIInDocument,
  translationFilter,
  type TranslationFilterConfig,
} from "./translation";
import { consoleLogger } from "./types";
import type { Anchor, Book, LinkOpener, Logger, Resolved, TOCItem } from "./types";

export const SEARCH_PREFIX = "vellis-search:";
const searchAnnotation = ({ cfi }: SearchResult): Annotation => ({ value: SEARCH_PREFIX + cfi });
const CURSOR_HIDE_MS = 1000;
const WEB_LINK = /^https?:\/\//i;

export interface Location extends Partial<Progress> {
  section: { current: number; total: number; next?: number };
  tocItem: TOCItem | null;
  pageItem: TOCItem | null;
  cfi: string;
  range: Range | null;
  reason?: string;
  /** PDF only: the fraction of the book at the start of the visible page. */
  startFraction?: number;
}

export interface Annotation {
  value: string;
  [key: string]: unknown;
}

export interface SearchResult {
  cfi: string;
  excerpt: unknown;
}

/** A matcher for `search`: given the options, a function that finds results in node texts. */
export type MatcherFactory = (
  options: Record<string, unknown> & { defaultLocale?: string },
) => Matcher<{ range: Range; excerpt: unknown }>;

/** The read-aloud segmenter's side that the view drives. */
export interface Segmenter {
  readonly doc: Document;
  setTargetIntersecting?(detail: {
    intersecting: boolean;
    sectionIndex: number;
    doc: Document;
    dir?: "before" | "after";
  }): void;
  updateConfigs?(configs: unknown): void;
  destroy?(): void;
}

export type SegmenterFactory = (input: {
  doc: Document;
  index: number;
  granularity: string;
  highlight: (range: Range) => void;
  options: unknown;
  renderer: Renderer;
}) => Promise<Segmenter>;

const loadSearchMatcher = async (): Promise<MatcherFactory> =>
  (await import("./search")).searchMatcherFactory;

const loadTTS: SegmenterFactory = async ({ doc, granularity, highlight, options, renderer }) => {
  const { TTS } = await import("./tts");
  return new TTS(
    doc,
    walkText,
    highlight,
    granularity === "sentence" ? "sentence" : "word",
    renderer,
    (options ?? {}) as { ssmlRules?: SSMLRule[] },
  );
};

interface LanguageInfo {
  canonical?: string;
  locale?: Intl.Locale;
  isCJK?: boolean;
  direction?: string;
}

const RTL_LANGUAGES = new Set([
  "ar",
  "arc",
  "dv",
  "fa",
  "ha",
  "he",
  "khw",
  "ks",
  "ku",
  "ps",
  "sd",
  "ur",
  "yi",
]);

function languageInfo(language: unknown, logger: Logger): LanguageInfo {
  const tag = Array.isArray(language) ? language[0] : language;
  if (typeof tag !== "string" || !tag) return {};
  try {
    const canonical = Intl.getCanonicalLocales(tag)[0];
    if (!canonical) return {};
    const locale = new Intl.Locale(canonical);
    const info = locale as Intl.Locale & {
      getTextInfo?: () => { direction: string };
      textInfo?: { direction: string };
    };
    const direction =
      info.getTextInfo?.().direction ??
      info.textInfo?.direction ??
      (RTL_LANGUAGES.has(locale.language) ? "rtl" : "ltr");
    return { canonical, locale, isCJK: ["zh", "ja", "ko"].includes(locale.language), direction };
  } catch (error) {
    logger.warn(error);
    return {};
  }
}

export class View extends HTMLElement {
  /** Opens http and https links outside the page; nothing else is ever opened. */
  linkOpener: LinkOpener = () => {};
  logger: Logger = consoleLogger;
  /** Loads the in-book search matcher; without one, `search` finds nothing. */
  loadMatcher: (() => Promise<MatcherFactory>) | null = loadSearchMatcher;
  openOptions: OpenOptions = {};
  /** Loads the read-aloud segmenter; without one, `initTTS` does nothing. */
  loadSegmenter: SegmenterFactory | null = loadTTS;
  tts: Segmenter | null = null;
  mediaOverlay: MediaOverlay | null = null;

  book: Book | null = null;
  renderer: Renderer | null = null;
  language: LanguageInfo = {};
  isFixedLayout = false;
  lastLocation: Location | null = null;
  history = new NavigationHistory();
  #root = this.attachShadow({ mode: "open" });
  #progress: BookProgressModel | null = null;
  #tocLocator: TocLocator | null = null;
  #pageLocator: TocLocator | null = null;
  // Each section's search results; their annotations are made when a shown section draws them.
  #searchResults = new Map<number, SearchResult[]>();
  #cfiConfig: TranslationFilterConfig = defaultTranslationConfig();
  #filter: { value: CFI.CFIFilter | undefined } | null = null;
  #cursorTimer: ReturnType<typeof setTimeout> | undefined;
  #lastPointer = "";
  #ttsIndex = -1;
  #disconnectOverlay: (() => void) | null = null;
  // The latest move the view was asked for (a later one takes over from an earlier one).
  #move: Promise<unknown> = Promise.resolve();

  constructor() {
    super();
    this.history.addEventListener("popstate", (event) => {
      const state = (event as CustomEvent).detail.state;
      const resolved = this.resolveNavigation(state);
      if (resolved) void this.renderer?.goTo(resolved);
    });
    this.addEventListener("mousemove", (e) => this.#onPointer(e));
  }

  async open(input: Book | string | Blob | FileSystemDirectoryEntry): Promise<void> {
    const book =
      typeof input === "string" || input instanceof Blob || "isDirectory" in (input as object)
        ? await makeBook(input as string | Blob, { logger: this.logger, ...this.openOptions })
        : (input as Book);
    this.book = book;
    this.language = languageInfo(book.metadata?.language, this.logger);
    // Progress comes from the sections' sizes, which every book has; the contents entries of a
    // place only from books that can split their contents links.
    this.#progress = new BookProgressModel(book.sections);
    if (book.splitTOCHref && book.getTOCFragment) {
      const locatorBook = book as Book & Required<Pick<Book, "splitTOCHref" | "getTOCFragment">>;
      this.#tocLocator = await TocLocator.create(book.toc, locatorBook);
      this.#pageLocator = await TocLocator.create(book.pageList, locatorBook);
    }
    this.isFixedLayout = book.rendition?.layout === "pre-paginated";
    const renderer = await this.#createRenderer(book);
    renderer.setAttribute("exportparts", "head,foot,filter,container");
    renderer.style.cssText = "display: block; width: 100%; height: 100%";
    renderer.addEventListener("load", (e) => this.#onLoad((e as CustomEvent).detail));
    renderer.addEventListener("relocate", (e) => this.#onRelocate((e as CustomEvent<RelocateDetail>).detail));
    renderer.addEventListener("create-overlayer", (e) => this.#onCreateOverlayer((e as CustomEvent).detail));
    renderer.addEventListener("container-resize", (e) =>
      this.dispatchEvent(new CustomEvent("container-resize", { detail: (e as CustomEvent).detail })),
    );
    renderer.open(book);
    this.renderer = renderer;
    this.#root.replaceChildren(renderer);
    if (book.sections.some((s) => s.mediaOverlay)) await this.#connectMediaOverlay(book);
  }

  async #connectMediaOverlay(book: Book): Promise<void> {
    const overlay = book.getMediaOverlay?.() as MediaOverlay | undefined;
    if (!overlay) return;
    const { connectMediaOverlay } = await import("./mediaOverlay");
    this.mediaOverlay = overlay;
    overlay.addEventListener("error", (e) => this.logger.error((e as CustomEvent).detail));
    this.#disconnectOverlay = connectMediaOverlay(
      overlay,
      {
        goTo: (href) => this.goTo(href),
        resolveHref: (href) => book.resolveHref(href),
        getContents: () => this.renderer?.getContents() ?? [],
      },
      book.media ?? {},
    );
  }

  /** Starts the book's media overlay at the first loaded section. */
  async startMediaOverlay(): Promise<void> {
    const index = this.renderer?.getContents()[0]?.index ?? 0;
    await this.mediaOverlay?.start(index);
  }

  // The renderer module a book needs, loaded the first time a book needs it.
  async #createRenderer(book: Book): Promise<Renderer> {
    if (book.isPDF) {
      const { definePdfLayout } = await import("./pdfView");
      definePdfLayout();
      return document.createElement("vellis-pdf") as Renderer;
    }
    if (this.isFixedLayout) {
      const { defineFixedLayout } = await import("./fixedLayout");
      defineFixedLayout();
      const renderer = document.createElement("vellis-fxl") as Renderer & { logger: Logger };
      renderer.logger = this.logger;
      return renderer;
    }
    definePaginator();
    const paginator = document.createElement("vellis-paginator") as Paginator;
    paginator.logger = this.logger;
    return paginator;
  }

  close(): void {
    this.renderer?.destroy();
    this.renderer?.remove();
    this.renderer = null;
    this.#progress = null;
    this.#tocLocator = null;
    this.#pageLocator = null;
    this.#searchResults.clear();
    this.lastLocation = null;
    this.history.clear();
    this.tts?.destroy?.();
    this.tts = null;
    this.#disconnectOverlay?.();
    this.#disconnectOverlay = null;
    this.mediaOverlay?.destroy();
    this.mediaOverlay = null;
    this.book?.destroy();
    this.book = null;
  }

  // ---------------------------------------------------------------- sections loaded

  #onLoad({ doc, index }: { doc: Document; index: number }): void {
    const root = doc.documentElement;
    if (this.language.canonical && !root.lang) root.lang = this.language.canonical;
    if (!this.language.isCJK && this.language.direction && !root.dir) root.dir = this.language.direction;
    doc.addEventListener("click", (e) => this.#onClick(e, index), true);
    doc.addEventListener("mousemove", (e) => this.#onPointer(e));
    this.dispatchEvent(new CustomEvent("load", { detail: { doc, index } }));
    if (this.tts && this.tts.doc !== doc)
      this.tts.setTargetIntersecting?.({
        intersecting: false,
        sectionIndex: index,
        doc,
        dir: index > this.#ttsIndex ? "before" : "after",
      });
  }

  async initTTS(granularity = "word", highlight?: (range: Range) => void, options?: unknown): Promise<void> {
    const renderer = this.renderer;
    const content = renderer?.getContents()[0];
    if (!renderer || !content || !this.loadSegmenter || this.tts?.doc === content.doc) return;
    this.tts?.destroy?.();
    this.tts = null;
    const scrollTo = (range: Range) => void renderer.scrollToAnchor?.(range, true);
    this.tts = await this.loadSegmenter({
      doc: content.doc,
      index: content.index,
      granularity,
      highlight: highlight ?? scrollTo,
      options,
      renderer,
    });
    this.#ttsIndex = content.index;
  }

  updateTTSConfigs(configs: unknown): void {
    this.tts?.updateConfigs?.(configs);
  }

  #onPointer(event: MouseEvent): void {
    if (!this.hasAttribute("autohide-cursor")) return;
    const key = `${event.screenX},${event.screenY}`;
    if (key === this.#lastPointer) return;
    this.#lastPointer = key;
    const docs = [document, ...(this.renderer?.getContents().map((c) => c.doc) ?? [])];
    const show = (cursor: string) => {
      for (const doc of docs) doc.documentElement.style.cursor = cursor;
      this.style.cursor = cursor;
    };
    show("");
    clearTimeout(this.#cursorTimer);
    this.#cursorTimer = setTimeout(() => show("none"), CURSOR_HIDE_MS);
  }

  async #onClick(event: MouseEvent, index: number): Promise<void> {
    const target = event.target as Element | null;
    const link = target?.closest?.("a[href]");
    if (!link || !this.book) return;
    event.preventDefault();
    const raw = link.getAttribute("href") ?? "";
    const section = this.book.sections[index];
    const href = section?.resolveHref?.(raw) ?? raw;
    if (this.book.isExternal(href)) {
      const detail = { a: link, href };
      const allowed = this.dispatchEvent(new CustomEvent("external-link", { detail, cancelable: true }));
      if (allowed && WEB_LINK.test(href)) this.linkOpener(href);
      return;
    }
    let destination = href;
    let resolved = await this.book.resolveHref(href);
    if (!resolved && raw.includes("#")) {
      destination = section?.resolveHref?.(raw.slice(raw.indexOf("#"))) ?? raw;
      resolved = await this.book.resolveHref(destination);
    }
    const allowed = this.dispatchEvent(
      new CustomEvent("link", { detail: { a: link, href }, cancelable: true }),
    );
    if (allowed && resolved) await this.goTo(destination);
  }

  #onRelocate(detail: RelocateDetail): void {
    const { reason, range, index, fraction = 0, size = 0 } = detail;
    const total = this.book?.sections.length ?? 0;
    const progress = this.#progress?.getProgress(index, fraction, size);
    const location: Location = {
      ...progress,
      section: this.isFixedLayout
        ? { current: index, total, next: Math.min(total, index + Math.max(1, Math.ceil(size || 1))) }
        : { current: index, total },
      tocItem: this.#tocLocator?.getProgress(index, range) ?? null,
      pageItem: this.#pageLocator?.getProgress(index, range) ?? null,
      cfi: this.getCFI(index, range),
      range,
      reason,
    };
    if (this.book?.isPDF) location.startFraction = this.#progress?.getProgress(index, fraction).fraction;
    this.lastLocation = location;
    if (
      reason === "snap" ||
      reason === "page" ||
      reason === "scroll" ||
      (reason === "user-scroll" && this.book?.isPDF)
    )
      this.history.replaceState(location.cfi);
    this.dispatchEvent(new CustomEvent("relocate", { detail: location }));
  }

  #onCreateOverlayer({
    doc,
    index,
    attach,
  }: {
    doc: Document;
    index: number;
    attach: (o: Overlayer) => void;
  }): void {
    const overlayer = new Overlayer();
    attach(overlayer);
    const hit = (x: number, y: number) => {
      const [value, range, badge] = overlayer.hitTest({ x, y });
      if (!value || value.startsWith(SEARCH_PREFIX)) return;
      this.dispatchEvent(new CustomEvent("show-annotation", { detail: { value, index, range, badge } }));
    };
    doc.addEventListener("click", (e) => hit(e.clientX, e.clientY));
    for (const result of this.#searchResults.get(index) ?? [])
      void this.addAnnotation(searchAnnotation(result));
    this.dispatchEvent(new CustomEvent("create-overlay", { detail: { index } }));
  }

  // ---------------------------------------------------------------- navigation

  #moving<T>(move: Promise<T>): Promise<T> {
    this.#move = move;
    return move;
  }

  /** Resolves once the latest move has ended, and any move asked for while it ran. */
  async settled(): Promise<void> {
    let move: Promise<unknown> | null = null;
    while (move !== this.#move) {
      move = this.#move;
      await move.catch(() => undefined);
    }
  }

  init(options: { lastLocation?: unknown; showTextStart?: boolean } = {}): Promise<void> {
    return this.#moving(this.#init(options));
  }

  async #init({
    lastLocation,
    showTextStart,
  }: { lastLocation?: unknown; showTextStart?: boolean } = {}): Promise<void> {
    const resolved =
      lastLocation !== undefined && lastLocation !== null ? this.resolveNavigation(lastLocation) : null;
    if (resolved) {
      await this.renderer?.goTo(resolved);
      this.history.pushState(lastLocation);
    } else if (showTextStart) await this.goToTextStart();
    else {
      this.history.pushState(0);
      await this.next();
    }
  }

  async goToTextStart(): Promise<void> {
    const landmark = this.book?.landmarks?.find(
      (l) => l.type.includes("bodymatter") || l.type.includes("text"),
    );
    if (landmark) {
      await this.goTo(landmark.href);
      return;
    }
    const first = this.book?.sections.findIndex((s) => s.linear !== "no") ?? -1;
    await this.goTo(Math.max(0, first));
  }

  resolveNavigation(target: unknown): Resolved | null {
    try {
      if (typeof target === "number") return { index: target };
      if (typeof target === "object" && target && "fraction" in target && this.#progress) {
        const [index, anchor] = this.#progress.getSection((target as { fraction: number }).fraction);
        return { index, anchor };
      }
      if (CFI.isCFI(target)) return this.resolveCFI(target);
      if (typeof target === "string" && this.book) {
        const resolved = this.book.resolveHref(target);
        if (resolved && !(resolved instanceof Promise)) return resolved;
      }
      throw new Error("Unresolved");
    } catch (error) {
      this.logger.warn("Could not resolve target", target, error);
      return null;
    }
  }

  // A book may resolve its hrefs asynchronously (a PDF looks its destinations up in the document).
  async #resolveTarget(target: unknown): Promise<Resolved | null> {
    if (typeof target !== "string" || !this.book || CFI.isCFI(target)) return this.resolveNavigation(target);
    const resolved = this.book.resolveHref(target);
    if (!(resolved instanceof Promise)) return this.resolveNavigation(target);
    const value = await resolved.catch(() => null);
    if (!value) this.logger.warn("Could not resolve target", target);
    return value;
  }

  goTo(target: unknown): Promise<Resolved | undefined> {
    return this.#moving(this.#goTo(target));
  }

  async #goTo(target: unknown): Promise<Resolved | undefined> {
    try {
      const resolved = await this.#resolveTarget(target);
      if (!resolved) return undefined;
      await this.renderer?.goTo(resolved);
      this.history.pushState(target);
      return resolved;
    } catch (error) {
      this.logger.warn("Could not go to", target, error);
      return undefined;
    }
  }

  goToFraction(fraction: number): Promise<void> {
    return this.#moving(this.#goToFraction(fraction));
  }

  async #goToFraction(fraction: number): Promise<void> {
    if (!this.#progress) return;
    const [index, anchor] = this.#progress.getSection(fraction);
    await this.renderer?.goTo({ index, anchor });
    this.history.pushState({ fraction });
  }

  select(target: unknown): Promise<void> {
    return this.#moving(this.#select(target));
  }

  async #select(target: unknown): Promise<void> {
    try {
      const resolved = await this.#resolveTarget(target);
      if (!resolved) return;
      await this.renderer?.goTo({ ...resolved, select: true });
      this.history.pushState(target);
    } catch (error) {
      this.logger.warn("Could not go to", target, error);
    }
  }

  deselect(): void {
    for (const { doc } of this.renderer?.getContents() ?? [])
      doc.defaultView?.getSelection()?.removeAllRanges();
  }

  prev(distance?: number): Promise<void> {
    return this.#moving(this.renderer?.prev(distance) ?? Promise.resolve());
  }
  next(distance?: number): Promise<void> {
    return this.#moving(this.renderer?.next(distance) ?? Promise.resolve());
  }
  goLeft(): Promise<void> {
    return this.book?.dir === "rtl" ? this.next() : this.prev();
  }
  goRight(): Promise<void> {
    return this.book?.dir === "rtl" ? this.prev() : this.next();
  }

  // ---------------------------------------------------------------- positions

  setCFIFilterConfig(config: Partial<TranslationFilterConfig>): void {
    this.#cfiConfig = { ...this.#cfiConfig, ...config };
    this.#filter = null;
  }

  // One filter per configuration, so that cached slots are found again under it.
  #cfiFilter(): CFI.CFIFilter | undefined {
    this.#filter ??= { value: translationFilter(this.#cfiConfig) };
    return this.#filter.value;
  }

  // The filter for CFIs made in `doc`: none where it holds no translation content.
  #cfiFilterIn(doc: Document | null): CFI.CFIFilter | undefined {
    return doc ? documentFilter(doc, this.#cfiFilter(), this.#cfiConfig) : this.#cfiFilter();
  }

  getCFI(index: number, range?: Range | null): string {
    return this.#cfiOf(
      index,
      range,
      range ? this.#cfiFilterIn(range.startContainer.ownerDocument) : undefined,
    );
  }

  #cfiOf(index: number, range: Range | null | undefined, filter: CFI.CFIFilter | undefined): string {
    const base = this.book?.sections[index]?.cfi ?? CFI.fake.fromIndex(index);
    if (!range) return base;
    try {
      return CFI.joinIndir(base, CFI.fromRange(range, filter));
    } catch (error) {
      this.logger.warn("Could not make a CFI of the range", error);
      return base;
    }
  }

  resolveCFI(cfi: string): Resolved {
    const parsed = CFI.parse(cfi);
    if (!parsed) return null;
    const own = this.book?.resolveCFI?.(cfi);
    const path = CFI.isRange(parsed) ? parsed.parent : parsed;
    const index = own ? own.index : CFI.fake.toIndex(path[0] ?? []);
    if (!Number.isInteger(index) || index < 0) return null;
    const inDocument = path.length > 1 || CFI.isRange(parsed);
    const anchor: Anchor = (doc) =>
      inDocument ? resolveCFIInDocument(doc, cfi, { config: this.#cfiConfig, logger: this.logger }) : null;
    return { index, anchor };
  }

  getSectionFractions(): number[] {
    return (this.#progress?.sectionFractions ?? []).map((f) => f + 2 ** -52);
  }

  getProgressOf(index: number, range?: Range | null): { tocItem: TOCItem | null; pageItem: TOCItem | null } {
    return {
      tocItem: this.#tocLocator?.getProgress(index, range) ?? null,
      pageItem: this.#pageLocator?.getProgress(index, range) ?? null,
    };
  }

  async getTOCItemOf(target: unknown): Promise<TOCItem | null> {
    try {
      const resolved = this.resolveNavigation(target);
      if (!resolved || !this.book) return null;
      const doc = await this.book.sections[resolved.index]?.createDocument?.();
      if (!doc) return null;
      const anchored = typeof resolved.anchor === "function" ? resolved.anchor(doc) : null;
      const range = anchored && "collapsed" in anchored ? anchored : null;
      if (anchored && !range) {
        const r = doc.createRange();
        r.selectNode(anchored as Element);
        return this.#tocLocator?.getProgress(resolved.index, r) ?? null;
      }
      return this.#tocLocator?.getProgress(resolved.index, range) ?? null;
    } catch (error) {
      this.logger.warn(error);
      return null;
    }
  }

  // ---------------------------------------------------------------- annotations and search

  async addAnnotation(
    annotation: Annotation,
    remove = false,
  ): Promise<{ index: number; label: string } | undefined> {
    const { value } = annotation;
    const search = value.startsWith(SEARCH_PREFIX);
    const cfi = search ? value.slice(SEARCH_PREFIX.length) : value;
    const resolved = this.resolveCFI(cfi);
    if (!resolved) return undefined;
    const { index, anchor } = resolved;
    const content = this.renderer?.getContents().find((c) => c.index === index && c.overlayer);
    if (content?.overlayer) {
      const overlayer = content.overlayer;
      const range = typeof anchor === "function" ? anchor(content.doc) : null;
      overlayer.remove(value);
      if (!remove && range && "collapsed" in range) {
        if (search) overlayer.add(value, range, Overlayer.outline, {});
        else {
          const draw = (fn: DrawFunction, options?: DrawOptions) => overlayer.add(value, range, fn, options);
          this.dispatchEvent(
            new CustomEvent("draw-annotation", { detail: { draw, annotation, doc: content.doc, range } }),
          );
        }
      }
    }
    const label = this.#tocLocator?.getProgress(index)?.label ?? "";
    return { index, label };
  }

  deleteAnnotation(annotation: Annotation): Promise<{ index: number; label: string } | undefined> {
    return this.addAnnotation(annotation, true);
  }

  async showAnnotation(annotation: Annotation): Promise<void> {
    const resolved = await this.goTo(annotation.value);
    if (!resolved) return;
    const content = this.renderer?.getContents().find((c) => c.index === resolved.index);
    const range = content && typeof resolved.anchor === "function" ? resolved.anchor(content.doc) : null;
    this.dispatchEvent(
      new CustomEvent("show-annotation", {
        detail: { value: annotation.value, index: resolved.index, range },
      }),
    );
  }

  clearSearch(): void {
    // Only shown sections have results drawn; the others are forgotten without resolving each.
    for (const { index } of this.renderer?.getContents() ?? [])
      for (const result of this.#searchResults.get(index) ?? [])
        void this.deleteAnnotation(searchAnnotation(result));
    this.#searchResults.clear();
  }

  async *search(
    options: Record<string, unknown> & { query: string; index?: number; hideAnnotations?: boolean },
  ): AsyncGenerator<unknown> {
    this.clearSearch();
    const book = this.book;
    if (!book || !this.loadMatcher) {
      yield "done";
      return;
    }
    const { index, hideAnnotations = false, ...rest } = options;
    const matcher = (await this.loadMatcher())({ ...rest, defaultLocale: this.language.canonical });
    const spans = (matcher as Partial<SpanMatcher<unknown, { excerpt: unknown }>>).spans;
    // A section's results are found and given their CFIs in one go, while nothing can change the
    // document, so that the CFIs share the work of listing the same parents; a matcher that gives
    // spans spares a range for each.
    const find = (i: number, doc: Document): SearchResult[] =>
      CFI.withSlotCache(() => {
        const filter = this.#cfiFilterIn(doc);
        if (!spans)
          return Array.from(walkText(doc, matcher), ({ range, excerpt }) => ({
            cfi: this.#cfiOf(i, range, filter),
            excerpt,
          }));
        const base = this.book?.sections[i]?.cfi ?? CFI.fake.fromIndex(i);
        const underBase = CFI.textSpansUnder(base, filter);
        // What getCFI gives for the range between two text places, without making the range.
        const spanCFI = (start: Text, startOffset: number, end: Text, endOffset: number) => {
          try {
            return underBase(start, startOffset, end, endOffset);
          } catch (error) {
            this.logger.warn("Could not make a CFI of the range", error);
            return base;
          }
        };
        const nodes = textNodes(doc);
        const found = nodes.length
          ? spans(
              nodes.map((n) => n.nodeValue ?? ""),
              doc,
            )
          : [];
        return Array.from(found, ({ startIndex, startOffset, endIndex, endOffset, excerpt }) => ({
          cfi: spanCFI(nodes[startIndex]!, startOffset, nodes[endIndex]!, endOffset),
          excerpt,
        }));
      });
    // A section's results, and the drawing of their annotations when it is shown.
    const searchSection = async (i: number): Promise<[SearchResult[], () => Promise<void>]> => {
      const doc = await book.sections[i]?.createDocument?.();
      if (!doc) return [[], async () => {}];
      const results = find(i, doc);
      this.#searchResults.set(i, results);
      return [
        results,
        async () => {
          const shown = this.renderer?.getContents().some((c) => c.index === i);
          if (shown && !hideAnnotations)
            for (const result of results) await this.addAnnotation(searchAnnotation(result));
        },
      ];
    };
    if (index !== undefined) {
      const [results, draw] = await searchSection(index);
      yield* results;
      await draw();
    } else {
      const total = book.sections.length;
      for (let i = 0; i < total; i++) {
        if (!book.sections[i]?.createDocument) continue;
        const [subitems, draw] = await searchSection(i);
        await draw();
        if (subitems.length) yield { label: this.#tocLocator?.getProgress(i)?.label ?? "", subitems };
        yield { progress: (i + 1) / total };
      }
    }
    yield "done";
  }

  getContainerWidth(): number {
    return this.renderer?.getContainerWidth() ?? 0;
  }
}

export function defineView(): void {
  definePaginator();
  if (!customElements.get("vellis-view")) customElements.define("vellis-view", View);
}
