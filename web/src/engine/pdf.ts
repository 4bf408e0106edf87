// The PDF book adapter: each page is a section whose document holds four stacked layers (the page
// image on a canvas, a text layer for selection, the paragraph layer, the link layer). The file is
// read by byte ranges from slices of the File; the renderer's worker runs from the application's
// own origin and evaluates no strings; no form scripting and no XFA.
import type * as PdfJs from "pdfjs-dist";
import type { PDFDocumentLoadingTask, PDFDocumentProxy, PDFPageProxy } from "pdfjs-dist";
import { PARAGRAPH_LAYER_STYLE, attachParagraphLayer } from "./pdfParagraphLayer";
import { MAX_IMAGE_PIXELS } from "./imageSize";
import { passwordCandidates } from "./pdfPassword";
import { SECTION_POLICY } from "./sanitize";
import type { Book, Resolved, Section, TOCItem } from "./types";

export const PDF_PASSWORD_CANCELLED = "PDF_PASSWORD_CANCELLED";
export const PAGE_DOCUMENT_UNAVAILABLE = "PDF page document is unavailable";
const DEFAULT_PAGE_SIZE = { width: 612, height: 792 };
const PAGE_SECTION_SIZE = 1000;
/** Pixels of one page canvas at most; past it the canvas is stretched by CSS (memory and the
 * engine's own canvas limit: WebKitGTK leaves larger canvases blank without an error). */
export const MAX_CANVAS_PIXELS = 16 * 1024 * 1024;
/** Drawing operations one page may run. A content stream can inflate to gigabytes of operations,
 * which the renderer would parse and keep without end; past this many the page shows what it has
 * drawn so far. */
export const MAX_PAGE_OPERATIONS = 50_000;
/** How long a page's text layer may take; the text found by then stays selectable. The text is
 * read from the whole content stream, which may take the renderer's worker minutes. */
export const TEXT_LAYER_BUDGET_MS = 5_000;
/** Where the renderer's worker, character maps, standard fonts and layer style sheets are served. */
export const PDF_ASSET_DIR = "vendor/pdfjs/";
/** The worker documents start there: the renderer's own with its native inflating bounded (the
 * build writes it beside the renderer's worker, see scripts/pdfVendor.ts). */
export const PDF_WORKER_ENTRY = "pdf.worker.bounded.mjs";

export type PasswordReason = "need-password" | "incorrect-password";
export type PasswordCallback = (
  reason: PasswordReason,
) => Promise<string | null | undefined> | string | null | undefined;

export interface PdfOptions {
  onPassword?: PasswordCallback;
  /** Base URL of the renderer's directory; the application's own by default. */
  assetBase?: string;
  /** A worker the document shares with others; without it the book starts and ends its own. */
  worker?: SharedPdfWorker;
}

/** A renderer worker that several documents use one after another; whoever made it ends it. */
export interface SharedPdfWorker {
  readonly worker: PdfJs.PDFWorker;
  destroy(): void;
}

export interface PageDescriptor {
  src: string;
  srcdoc: string;
  onZoom: (input: { doc: Document; scale: number }) => Promise<void>;
  onUnload: () => void;
}

/** A page section: `load(true)` makes a fresh descriptor, otherwise the cached one is handed out. */
export interface PdfSection extends Omit<Section, "load"> {
  load(fresh?: boolean): Promise<PageDescriptor>;
}

export interface PdfBook extends Omit<Book, "sections"> {
  sections: PdfSection[];
  isPDF: true;
  pageSize: { width: number; height: number };
  /** Redraw hooks of rendered pages, for the paragraph layer. */
  readonly pageRedraws: Map<number, () => void>;
  /** Draws a page's paragraph layer; set by the paragraph layer. */
  drawParagraphLayer:
    | ((input: {
        doc: Document;
        layer: HTMLElement;
        index: number;
        viewport: { width: number; height: number };
      }) => void)
    | null;
  /** Lets go of what the paragraph layer drew on a page's document; set by the paragraph layer. */
  releaseParagraphLayer: ((input: { doc: Document; index: number }) => void) | null;
}

/** The canvas size for a page of the given CSS size: the ratio of canvas to CSS pixels, capped. */
export function cappedCanvasRatio(cssWidth: number, cssHeight: number, max = MAX_CANVAS_PIXELS): number {
  const pixels = cssWidth * cssHeight;
  if (!(pixels > 0)) return 1;
  return pixels <= max ? 1 : Math.sqrt(max / pixels);
}

/** Whether a link href leaves the book: it begins with a scheme. */
export const isExternalHref = (href: string): boolean => /^[a-z][a-z0-9+.-]*:/i.test(href);

/** A destination as it travels in hrefs and the table of contents. */
export function destinationHref(dest: unknown): string {
  return dest === null || dest === undefined || dest === "" ? "" : JSON.stringify(dest);
}

/** The destination of an href written by `destinationHref`, a link's "#" hash included. */
export function parseDestination(href: string): unknown {
  const text = href.startsWith("#") ? href.slice(1) : href;
  for (const candidate of [text, safeDecode(text)]) {
    try {
      return JSON.parse(candidate);
    } catch {
      /* tried next */
    }
  }
  return null;
}

function safeDecode(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

const WEB_URL = /^https?:\/\//i;

/** The link service of the annotation layer: it follows nothing itself; internal destinations
 * become JSON hashes that the view resolves, and only http and https links keep an href. */
export function makeLinkService(pagesCount: number) {
  return {
    externalLinkEnabled: true,
    isInPresentationMode: false,
    pagesCount,
    page: 1,
    rotation: 0,
    eventBus: null,
    addLinkAttributes(link: HTMLAnchorElement, url: string) {
      if (typeof url === "string" && WEB_URL.test(url)) {
        link.setAttribute("href", url);
        link.setAttribute("rel", "noopener noreferrer nofollow");
      } else link.removeAttribute("href");
    },
    getDestinationHash: (dest: unknown) => "#" + destinationHref(dest),
    getAnchorUrl: () => "#",
    setHash() {},
    goToDestination: async () => {},
    goToPage() {},
    goToXY() {},
    executeNamedAction() {},
    executeSetOCGState() {},
  };
}

type MetadataSource = { get(name: string): unknown } | null | undefined;

/** Metadata from the XMP Dublin Core fields, falling back to the information dictionary. */
export function pdfMetadata(
  info: Record<string, unknown> | undefined,
  xmp: MetadataSource,
): Record<string, unknown> {
  const dc = (name: string) => {
    const value = xmp?.get(`dc:${name}`);
    if (Array.isArray(value)) return value.length ? value.join(", ") : undefined;
    return typeof value === "string" && value ? value : undefined;
  };
  const infoText = (name: string) => {
    const value = info?.[name];
    return typeof value === "string" && value ? value : undefined;
  };
  return {
    title: dc("title") ?? infoText("Title"),
    author: dc("creator") ?? infoText("Author"),
    contributor: dc("contributor"),
    description: dc("description") ?? infoText("Subject"),
    language: dc("language"),
    publisher: dc("publisher"),
    subject: dc("subject"),
    identifier: dc("identifier"),
    source: dc("source"),
    rights: dc("rights"),
  };
}

interface OutlineNode {
  title: string;
  dest: unknown;
  items: OutlineNode[];
}

export function outlineToTOC(outline: OutlineNode[] | null | undefined): TOCItem[] {
  return (outline ?? []).map((node) => ({
    label: node.title,
    href: destinationHref(node.dest),
    subitems: node.items?.length ? outlineToTOC(node.items) : null,
  }));
}

const assetBase = (options: PdfOptions) => options.assetBase ?? new URL(PDF_ASSET_DIR, document.baseURI).href;

let layerStyles: Promise<string> | null = null;
// The renderer's text- and annotation-layer rules, fetched once from its directory.
function loadLayerStyles(base: string): Promise<string> {
  layerStyles ??= Promise.all(
    ["text_layer_builder.css", "annotation_layer_builder.css"].map(async (name) => {
      const response = await fetch(new URL(name, base));
      return response.ok ? response.text() : "";
    }),
  ).then((sheets) => sheets.join("\n"));
  return layerStyles;
}

// The renderer's layers size and place themselves by the scale variables its viewer sets on each
// page; without them the text and annotation layers collapse to nothing at the page's corner.
const LAYER_RULES = `html,body{margin:0;padding:0;overflow:hidden;background:#fff}
html{transform-origin:0 0;--user-unit:1;--total-scale-factor:calc(var(--scale-factor) * var(--user-unit));--scale-round-x:1px;--scale-round-y:1px}
body{position:relative;width:100%;height:100%}
#canvas,.textLayer,.pdfParagraphLayer,.annotationLayer{position:absolute;left:0;top:0}
#canvas canvas{display:block}
.textLayer{z-index:1}
.pdfParagraphLayer{z-index:2;pointer-events:none}
.annotationLayer{z-index:3}
${PARAGRAPH_LAYER_STYLE}`;

const escapeStyle = (css: string) => css.replace(/<\/style/gi, "<\\/style");

export function pageDocumentText(width: number, height: number, styles: string): string {
  return `<!DOCTYPE html><html><head><meta http-equiv="Content-Security-Policy" content="${SECTION_POLICY}"><meta charset="utf-8"><meta name="viewport" content="width=${width}, height=${height}"><style>${LAYER_RULES}\n${escapeStyle(styles)}</style></head><body><div id="canvas"></div><div class="textLayer"></div><div class="pdfParagraphLayer"></div><div class="annotationLayer"></div></body></html>`;
}

// The renderer is loaded with the first PDF; its worker is created here from our own origin, so a
// refused worker fails the opening instead of running the parser on the page's thread.
async function loadRenderer(): Promise<typeof PdfJs> {
  return import("pdfjs-dist");
}

function makeRangeTransport(lib: typeof PdfJs, file: Blob): PdfJs.PDFDataRangeTransport {
  const transport = new lib.PDFDataRangeTransport(file.size, null);
  transport.requestDataRange = (begin: number, end: number) => {
    void file
      .slice(begin, end)
      .arrayBuffer()
      .then((buffer) => transport.onDataRange(begin, new Uint8Array(buffer)));
  };
  return transport;
}

/**
 * Waits for the loading task, passing its password requests to the callback. Each answer is
 * tried in the forms `passwordCandidates` gives; only when none opens the file is the callback
 * asked again, with the reason "incorrect-password".
 */
export function awaitDocument(
  task: Pick<PDFDocumentLoadingTask, "promise" | "destroy"> & { onPassword?: unknown },
  onPassword: PasswordCallback | undefined,
  reasons: { NEED_PASSWORD: number; INCORRECT_PASSWORD: number },
): Promise<PDFDocumentProxy> {
  return new Promise((resolve, reject) => {
    let untried: string[] = [];
    if (onPassword)
      task.onPassword = async (update: (password: string) => void, reason: number) => {
        const incorrect = reason === reasons.INCORRECT_PASSWORD;
        if (incorrect && untried.length) return update(untried.shift()!);
        let answer: string | null | undefined;
        try {
          answer = await onPassword(incorrect ? "incorrect-password" : "need-password");
        } catch (error) {
          void task.destroy();
          return reject(error);
        }
        if (answer === null || answer === undefined) {
          void task.destroy();
          return reject(new Error(PDF_PASSWORD_CANCELLED));
        }
        untried = passwordCandidates(String(answer));
        update(untried.shift()!);
      };
    task.promise.then(resolve, reject);
  });
}

type RenderParameters = Parameters<PDFPageProxy["render"]>[0];

/**
 * Renders the page with at most `MAX_PAGE_OPERATIONS` operations: the rendering is then ended
 * and what it drew kept. Resolves when the canvas holds the page (or its bounded part).
 */
export function boundedRender(page: Pick<PDFPageProxy, "render">, parameters: RenderParameters) {
  let capped = false;
  const task = page.render({
    ...parameters,
    operationsFilter: (index: number) => {
      if (index < MAX_PAGE_OPERATIONS) return true;
      if (!capped) {
        capped = true;
        queueMicrotask(() => task.cancel());
      }
      return false;
    },
  });
  const promise = task.promise.catch((error: unknown) => {
    if (!capped) throw error;
  });
  return { cancel: () => task.cancel(), promise };
}

async function renderCover(page: PDFPageProxy): Promise<Blob | null> {
  const viewport = page.getViewport({ scale: 1 });
  const canvas = document.createElement("canvas");
  canvas.width = Math.max(1, Math.round(viewport.width));
  canvas.height = Math.max(1, Math.round(viewport.height));
  await boundedRender(page, { canvas, viewport }).promise;
  const blob = await new Promise<Blob | null>((r) => canvas.toBlob(r, "image/png"));
  canvas.width = canvas.height = 0;
  return blob;
}

/**
 * Starts a renderer worker for documents opened one after another (an import's PDFs), sparing
 * each the start of a worker of its own.
 */
export async function createSharedPdfWorker(
  options: Pick<PdfOptions, "assetBase"> = {},
): Promise<SharedPdfWorker> {
  const lib = await loadRenderer();
  const port = new Worker(new URL(PDF_WORKER_ENTRY, assetBase(options)), { type: "module" });
  const worker = new lib.PDFWorker({ port: port as never });
  return {
    worker,
    destroy: () => {
      worker.destroy();
      port.terminate();
    },
  };
}

/** Opens a PDF file as a book. */
export async function makePDF(file: Blob, options: PdfOptions = {}) {
  const lib = await loadRenderer();
  const base = assetBase(options);
  const own = options.worker ? null : await createSharedPdfWorker(options);
  const { worker } = options.worker ?? own!;
  const task = lib.getDocument({
    range: makeRangeTransport(lib, file),
    worker,
    enableXfa: false,
    // Pages are drawn on this thread into the page documents' canvases, not by a renderer worker.
    disableWorkerRendering: true,
    disableAutoFetch: true,
    disableStream: true,
    // Glyphs are drawn as paths: the page canvases live in the page documents, where the fonts the
    // renderer registers in the main document would not be found.
    disableFontFace: true,
    cMapUrl: new URL("cmaps/", base).href,
    cMapPacked: true,
    standardFontDataUrl: new URL("standard_fonts/", base).href,
    wasmUrl: new URL("wasm/", base).href,
    // An image of more pixels is not drawn, and images are scaled down in the worker past the
    // canvas cap: a page must not take the page's process to gigabytes.
    maxImageSize: MAX_IMAGE_PIXELS,
    canvasMaxAreaInBytes: MAX_CANVAS_PIXELS * 4,
  });
  let pdf: PDFDocumentProxy;
  try {
    pdf = await awaitDocument(task, options.onPassword, lib.PasswordResponses);
  } catch (error) {
    if (own) own.destroy();
    else void task.destroy();
    throw error;
  }
  const book = await buildBook(lib, pdf, base, () => {
    void task.destroy();
    own?.destroy();
  });
  return attachParagraphLayer(book);
}

async function buildBook(
  lib: typeof PdfJs,
  pdf: PDFDocumentProxy,
  base: string,
  release: () => void,
): Promise<PdfBook> {
  const [{ info, metadata }, outline, first] = await Promise.all([
    pdf.getMetadata().catch(() => ({ info: undefined, metadata: null })),
    pdf.getOutline().catch(() => null),
    pdf.getPage(1),
  ]);
  const firstViewport = first.getViewport({ scale: 1 });
  const pageSize = {
    width: firstViewport.width || DEFAULT_PAGE_SIZE.width,
    height: firstViewport.height || DEFAULT_PAGE_SIZE.height,
  };
  const linkService = makeLinkService(pdf.numPages);
  // Descriptors handed out without `fresh`, by page; a released one leaves the cache.
  const cache = new Map<number, Promise<PageDescriptor>>();
  const cached = new Map<number, PageDescriptor>();
  const urls = new Set<string>();
  const pageRedraws = new Map<number, () => void>();

  const pageIndexOf = async (href: string): Promise<number | null> => {
    let dest = parseDestination(href);
    if (typeof dest === "string") dest = await pdf.getDestination(dest);
    if (!Array.isArray(dest)) return null;
    const [ref] = dest;
    if (Number.isInteger(ref)) return ref as number;
    if (ref && typeof ref === "object") return pdf.getPageIndex(ref as { num: number; gen: number });
    return null;
  };

  const makeDescriptor = async (index: number): Promise<PageDescriptor> => {
    const [page, styles] = await Promise.all([pdf.getPage(index + 1), loadLayerStyles(base)]);
    const viewport = page.getViewport({ scale: 1 });
    const srcdoc = pageDocumentText(viewport.width, viewport.height, styles);
    const src = URL.createObjectURL(new Blob([srcdoc], { type: "text/html" }));
    urls.add(src);
    let chain: Promise<void> = Promise.resolve();
    let released = false;
    const rendering: PageRendering = { live: () => !released, task: null, redraw: null };
    // The document the page was last shown in, for its release; held weakly, as the redraw holds it.
    let shownIn: WeakRef<Document> | null = null;
    const onZoom = ({ doc, scale }: { doc: Document; scale: number }) => {
      shownIn = new WeakRef(doc);
      chain = chain
        .catch(() => {})
        .then(() =>
          released ? undefined : renderPage(lib, page, doc, scale, linkService, book, index, rendering),
        );
      return chain;
    };
    const result: PageDescriptor = { src, srcdoc, onZoom, onUnload: () => {} };
    result.onUnload = () => {
      released = true;
      // A rendering still under way would only fill a canvas nobody sees.
      rendering.task?.cancel();
      // The renderer's caches of the page (operator lists, images) go with its last frame, also
      // after a rendering the cancel above ended (its rejection is the zoom caller's to handle).
      void chain.catch(() => undefined).then(() => page.cleanup());
      if (rendering.redraw && pageRedraws.get(index) === rendering.redraw) pageRedraws.delete(index);
      const doc = shownIn?.deref();
      if (doc) book.releaseParagraphLayer?.({ doc, index });
      if (urls.delete(src)) URL.revokeObjectURL(src);
      if (cached.get(index) === result) {
        cached.delete(index);
        cache.delete(index);
      }
    };
    return result;
  };

  const sections: PdfSection[] = Array.from({ length: pdf.numPages }, (_, index) => ({
    id: String(index),
    size: PAGE_SECTION_SIZE,
    load(fresh = false) {
      if (!fresh && cache.has(index)) return cache.get(index)!;
      const descriptor = makeDescriptor(index);
      if (!fresh) {
        cache.set(index, descriptor);
        void descriptor.then((d) => cached.set(index, d)).catch(() => cache.delete(index));
      }
      return descriptor;
    },
  }));

  const book: PdfBook = {
    sections,
    isPDF: true,
    dir: undefined,
    metadata: pdfMetadata(info as Record<string, unknown>, metadata as MetadataSource),
    rendition: { layout: "pre-paginated" },
    toc: outlineToTOC(outline as OutlineNode[] | null),
    pageSize,
    pageRedraws,
    drawParagraphLayer: null,
    releaseParagraphLayer: null,
    async resolveHref(href: string): Promise<Resolved> {
      const index = await pageIndexOf(href).catch(() => null);
      return index === null ? null : { index };
    },
    async splitTOCHref(href: string): Promise<[string, string | undefined]> {
      if (!href) return [null as unknown as string, undefined];
      const index = await pageIndexOf(href).catch(() => null);
      if (index === null) {
        console.warn("Error getting page index for href", href);
        return [null as unknown as string, undefined];
      }
      return [String(index), undefined];
    },
    getTOCFragment: (doc: Document) => doc.documentElement,
    isExternal: isExternalHref,
    getCover: async () => renderCover(await pdf.getPage(1)).catch(() => null),
    destroy() {
      for (const url of urls) URL.revokeObjectURL(url);
      urls.clear();
      cache.clear();
      cached.clear();
      pageRedraws.clear();
      release();
    },
  };
  return book;
}

/** What a page descriptor knows of its renderings: whether it is still shown, the canvas
 * rendering under way and the paragraph-layer redraw it registered. */
interface PageRendering {
  live(): boolean;
  task: { cancel(): void } | null;
  redraw: (() => void) | null;
}

async function renderPage(
  lib: typeof PdfJs,
  page: PDFPageProxy,
  doc: Document,
  scale: number,
  linkService: ReturnType<typeof makeLinkService>,
  book: PdfBook,
  index: number,
  rendering: PageRendering,
): Promise<void> {
  const ratio = globalThis.devicePixelRatio || 1;
  const viewport = page.getViewport({ scale: scale * ratio });
  const root = doc.documentElement;
  root.style.transform = `scale(${1 / ratio})`;
  root.style.setProperty("--scale-factor", String(scale * ratio));
  root.style.width = `${viewport.width}px`;
  root.style.height = `${viewport.height}px`;

  const cap = cappedCanvasRatio(viewport.width, viewport.height);
  const canvasViewport = page.getViewport({ scale: scale * ratio * cap });
  const canvas = doc.createElement("canvas");
  canvas.width = Math.max(1, Math.floor(canvasViewport.width));
  canvas.height = Math.max(1, Math.floor(canvasViewport.height));
  canvas.style.width = `${viewport.width}px`;
  canvas.style.height = `${viewport.height}px`;
  const task = boundedRender(page, { canvas, viewport: canvasViewport });
  rendering.task = task;
  try {
    await task.promise;
  } catch (error) {
    canvas.width = canvas.height = 0;
    throw error;
  } finally {
    if (rendering.task === task) rendering.task = null;
  }
  const holder = doc.getElementById("canvas");
  // A page unloaded meanwhile keeps nothing of this rendering: its pixels go at once, and no
  // redraw hook keeps its document.
  if (!holder || !rendering.live()) {
    canvas.width = canvas.height = 0;
    return;
  }
  for (const old of holder.querySelectorAll("canvas")) {
    old.width = old.height = 0;
    old.remove();
  }
  holder.append(canvas);

  const textLayer = doc.querySelector<HTMLElement>(".textLayer");
  if (textLayer) {
    textLayer.replaceChildren();
    const builder = new lib.TextLayer({
      textContentSource: page.streamTextContent({ includeMarkedContent: true, disableNormalization: true }),
      container: textLayer,
      viewport,
    });
    const stop = { cancel: () => builder.cancel() };
    rendering.task = stop;
    const budget = setTimeout(stop.cancel, TEXT_LAYER_BUDGET_MS);
    try {
      await builder.render();
    } catch {
      // Cut short by the budget or by the page's unloading: what was laid out stays.
    } finally {
      clearTimeout(budget);
      if (rendering.task === stop) rendering.task = null;
    }
    if (!rendering.live()) return;
    const end = doc.createElement("div");
    end.className = "endOfContent";
    textLayer.append(end);
    textLayer.onpointerdown = () => textLayer.classList.add("selecting");
    doc.onpointerup = () => textLayer.classList.remove("selecting");
  }

  const annotationLayer = doc.querySelector<HTMLDivElement>(".annotationLayer");
  if (annotationLayer) {
    annotationLayer.replaceChildren();
    const annotations = await page.getAnnotations({ intent: "display" });
    if (!rendering.live()) return;
    const layer = new lib.AnnotationLayer({
      div: annotationLayer,
      accessibilityManager: null,
      annotationCanvasMap: null,
      annotationEditorUIManager: null,
      page,
      viewport: viewport.clone({ dontFlip: true }),
      structTreeLayer: null,
      commentManager: null,
      linkService,
      annotationStorage: null,
    });
    await layer.render({
      viewport: viewport.clone({ dontFlip: true }),
      div: annotationLayer,
      annotations,
      page,
      linkService: linkService as never,
      renderForms: false,
      enableScripting: false,
      hasJSActions: false,
    });
  }

  if (!rendering.live()) return;
  const redraw = paragraphRedraw(doc, book, index, { width: viewport.width, height: viewport.height });
  redraw();
  rendering.redraw = redraw;
  book.pageRedraws.set(index, redraw);
}

/**
 * A page's paragraph-layer redraw, held by the book while the page is shown. It reaches the page
 * document through a weak reference and keeps nothing of the rendering: with a redraw that held
 * the document (or the rendering's scope, with its canvas and text layer) in the book's long-lived
 * map, a pass through a long PDF kept markedly more memory, as if pages passed by were freed late.
 */
function paragraphRedraw(
  doc: Document,
  book: PdfBook,
  index: number,
  viewport: { width: number; height: number },
): () => void {
  const page = new WeakRef(doc);
  return () => {
    const doc = page.deref();
    const layer = doc?.querySelector<HTMLElement>(".pdfParagraphLayer");
    if (doc && layer && book.drawParagraphLayer) book.drawParagraphLayer({ doc, layer, index, viewport });
  };
}
