// The PDF adapter's test page: browser tests open generated PDFs through `window.pdfTest` and
// show single pages the way the PDF layout does (a sandboxed frame of the page document).
import { defineView, makeBook, type View } from "../../src/engine";
import type { FixedLayout } from "../../src/engine/fixedLayout";
import type { PdfBook } from "../../src/engine/pdf";
import type { PdfLayout } from "../../src/engine/pdfView";

defineView();

const decode = (base64: string) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));

let book: PdfBook | null = null;
const passwordReasons: string[] = [];
const opened: string[] = [];

async function open(base64: string, passwords: (string | null)[] = []) {
  book?.destroy();
  book = null;
  passwordReasons.length = 0;
  try {
    book = (await makeBook(new File([decode(base64)], "book.pdf"), {
      onPassword: (reason) => {
        passwordReasons.push(reason);
        return passwords.shift() ?? null;
      },
    })) as unknown as PdfBook;
  } catch (error) {
    return { error: (error as Error).message, passwordReasons: [...passwordReasons] };
  }
  return {
    pages: book.sections.length,
    metadata: book.metadata,
    toc: book.toc,
    pageSize: book.pageSize,
    passwordReasons: [...passwordReasons],
  };
}

/** Shows a page's document in a fresh frame in place of the one before; its document once loaded. */
async function mountPage(srcdoc: string): Promise<Document> {
  const iframe = document.createElement("iframe");
  iframe.setAttribute("sandbox", "allow-same-origin allow-scripts");
  const loaded = new Promise((r) => iframe.addEventListener("load", r, { once: true }));
  iframe.srcdoc = srcdoc;
  document.body.replaceChildren(iframe);
  await loaded;
  return iframe.contentDocument!;
}

async function showPage(index: number, scale: number) {
  const descriptor = await book!.sections[index]!.load();
  const doc = await mountPage(descriptor.srcdoc);
  const started = performance.now();
  await descriptor.onZoom({ doc, scale });
  const canvas = doc.querySelector("canvas")!;
  const context = canvas.getContext("2d")!;
  const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
  let dark = 0;
  for (let i = 0; i < pixels.length; i += 4) if (pixels[i]! < 128 && pixels[i + 3]! > 0) dark++;
  return {
    ms: performance.now() - started,
    canvas: { width: canvas.width, height: canvas.height, style: canvas.style.width },
    darkPixels: dark,
    text: doc.querySelector(".textLayer")!.textContent,
    links: [...doc.querySelectorAll(".annotationLayer a")].map((a) => a.getAttribute("href")),
    inputs: doc.querySelectorAll(".annotationLayer input, .annotationLayer textarea, .annotationLayer select")
      .length,
    policy: doc.querySelector("meta[http-equiv]")?.getAttribute("content"),
    layers: [...doc.body.children].map((e) => e.id || e.className),
  };
}

// A page unloaded while it renders: what its document and the book keep of that rendering.
async function unloadWhileRendering(index: number, scale: number) {
  const descriptor = await book!.sections[index]!.load(true);
  const doc = await mountPage(descriptor.srcdoc);
  // The page canvas is made just before its rendering starts: the page goes right after that.
  const create = doc.createElement.bind(doc);
  doc.createElement = ((name: string, options?: ElementCreationOptions) => {
    if (name === "canvas") queueMicrotask(() => descriptor.onUnload());
    return create(name, options);
  }) as typeof doc.createElement;
  const outcome = await descriptor.onZoom({ doc, scale }).then(
    () => "resolved",
    () => "rejected",
  );
  return {
    outcome,
    canvases: [...doc.querySelectorAll("canvas")].map((c) => c.width * c.height),
    redraw: book!.pageRedraws.has(index),
    text: doc.querySelector(".textLayer")?.childElementCount ?? 0,
  };
}

// A page drawn with its paragraphs, then unloaded: whether the paragraph layer keeps its drawing.
async function paragraphsAfterUnload(pages: unknown[], index: number) {
  const pdf = book as unknown as PdfBook & {
    setPdfParagraphPages(pages: unknown[]): void;
    paragraphLayer: { drawnPages: number[] };
  };
  pdf.setPdfParagraphPages(pages);
  const descriptor = await pdf.sections[index]!.load(true);
  const doc = await mountPage(descriptor.srcdoc);
  await descriptor.onZoom({ doc, scale: 1 });
  const shown = {
    boxes: doc.querySelectorAll(".pdfParagraphBox").length,
    drawn: pdf.paragraphLayer.drawnPages,
  };
  descriptor.onUnload();
  doc.defaultView?.frameElement?.remove();
  return { shown, drawn: pdf.paragraphLayer.drawnPages };
}

async function resolveHref(href: string) {
  return book!.resolveHref(href);
}

async function cover() {
  const blob = await book!.getCover();
  return blob && { type: blob.type, size: blob.size };
}

// Whether the renderer's worker really runs as a worker of this origin: the workers made, and
// whether the worker's code was loaded into the page's own thread (its fallback).
const workers: string[] = [];
const PageWorker = window.Worker;
window.Worker = class extends PageWorker {
  constructor(url: string | URL, options?: WorkerOptions) {
    super(url, options);
    workers.push(String(url));
  }
};
function workerState() {
  return { workers, onPageThread: "pdfjsWorker" in globalThis };
}

// ---------------------------------------------------------------- books in a `vellis-view`

let view: View | null = null;
const warnings: string[] = [];
const loads: number[] = [];
// For each "load", whether the current page had been drawn by then.
const drawnAtLoad: boolean[] = [];
// The documents handed out with "load": the shown pages must be these, with their hooks.
const loadedDocs = new WeakSet<Document>();
const relocations: { index: number; reason?: string; next?: number }[] = [];
const zoomLevels: number[] = [];

// Zoom levels reported so far, once `count` of them arrived.
async function zoomChanges(count: number) {
  await until(() => zoomLevels.length >= count, 5_000);
  const layout = view!.renderer as unknown as PdfLayout;
  return { levels: [...zoomLevels], attribute: layout.getAttribute("zoom"), factor: layout.zoomFactor };
}

async function until(condition: () => boolean, timeout = 10_000): Promise<boolean> {
  const end = performance.now() + timeout;
  while (!condition()) {
    if (performance.now() > end) return false;
    await new Promise((r) => setTimeout(r, 20));
  }
  return true;
}

async function openView(
  base64: string,
  name: string,
  size: { width: number; height: number },
  attributes: Record<string, string> = {},
) {
  view?.close();
  view?.remove();
  book?.destroy();
  book = null;
  warnings.length = loads.length = relocations.length = drawnAtLoad.length = 0;
  view = document.createElement("vellis-view") as View;
  view.style.cssText = `display:block;width:${size.width}px;height:${size.height}px`;
  view.logger = {
    debug() {},
    info() {},
    error() {},
    warn: (...args) => warnings.push(args.map(String).join(" ")),
  };
  view.addEventListener("load", (e) => {
    loads.push((e as CustomEvent).detail.index);
    loadedDocs.add((e as CustomEvent).detail.doc);
    drawnAtLoad.push(currentRendered(view!.renderer as unknown as PdfLayout));
  });
  view.addEventListener("relocate", (e) => {
    const { section, reason } = (e as CustomEvent).detail;
    relocations.push({ index: section.current, reason, next: section.next });
  });
  document.body.replaceChildren(view);
  await view.open(new File([decode(base64)], name));
  zoomLevels.length = 0;
  view.renderer!.addEventListener("zoom-change", (e) => zoomLevels.push((e as CustomEvent).detail.zoomLevel));
  for (const [key, value] of Object.entries(attributes)) view.renderer!.setAttribute(key, value);
  await view.init({});
  await until(() => loads.length > 0);
  return viewState();
}

function viewState() {
  const renderer = view!.renderer!;
  const fxl = renderer.localName === "vellis-fxl" ? (renderer as unknown as FixedLayout) : null;
  return {
    renderer: renderer.localName,
    index: view!.lastLocation?.section.current,
    next: view!.lastLocation?.section.next,
    contents: renderer.getContents().map((c) => c.index),
    width: renderer.getContainerWidth(),
    portrait: fxl?.portrait,
    toc: (view!.book!.toc ?? []).map((item) => item.href),
    warnings: [...warnings],
  };
}

async function viewAct(action: "next" | "prev" | "goTo", target?: number | string) {
  const count = relocations.length;
  await (action === "goTo" ? view!.goTo(target!) : view![action]());
  await until(() => relocations.length > count, 5_000);
  return viewState();
}

/**
 * Where the fixed-layout pages shown lie in the renderer, in pixels from its top left, with
 * whether each document is the one "load" gave, and how many pages hold a document.
 */
function fxlGeometry() {
  const renderer = view!.renderer!;
  const box = renderer.getBoundingClientRect();
  const pages = renderer.getContents().map(({ index, doc }) => {
    const rect = doc.defaultView!.frameElement!.getBoundingClientRect();
    return {
      index,
      left: Math.round(rect.left - box.left),
      top: Math.round(rect.top - box.top),
      right: Math.round(box.right - rect.right),
      bottom: Math.round(box.bottom - rect.bottom),
      loaded: loadedDocs.has(doc),
    };
  });
  return { width: Math.round(box.width), height: Math.round(box.height), pages };
}

function setFlow(flow: string) {
  const count = relocations.length;
  view!.renderer!.setAttribute("flow", flow);
  return until(() => relocations.length > count, 5_000).then(viewState);
}

// The PDF layout's loaded pages and whether the current one shows its rendering.
// The current page's first rendering has ended (its neighbours load only after it).
function currentRendered(layout: PdfLayout): boolean {
  const page = layout.shadowRoot!.querySelector(`.page[data-index="${layout.index}"]`);
  return !!page?.querySelector("iframe") && !page.classList.contains("loading");
}

async function pdfState() {
  const layout = view!.renderer as unknown as PdfLayout;
  const current = layout.getContents()[0];
  const rendered = await until(
    () =>
      !!current?.doc.querySelector("#canvas canvas") &&
      !!current.doc.querySelector(".textLayer .endOfContent") &&
      currentRendered(layout),
    10_000,
  );
  return {
    current: layout.index,
    loaded: layout.loadedPages,
    rendered,
    text: current?.doc.querySelector(".textLayer")?.textContent ?? "",
    canDrag: layout.classList.contains("pdf-can-drag"),
  };
}

// A press and a move on the layout's empty space; reports whether it became a drag.
function pressAndMove(dx: number, dy: number) {
  const layout = view!.renderer as unknown as PdfLayout;
  const rect = layout.getBoundingClientRect();
  const at = {
    clientX: rect.left + 5,
    clientY: rect.top + rect.height / 2,
    button: 0,
    pointerId: 1,
    bubbles: true,
  };
  layout.dispatchEvent(new PointerEvent("pointerdown", at));
  window.dispatchEvent(
    new PointerEvent("pointermove", { ...at, clientX: at.clientX + dx, clientY: at.clientY + dy }),
  );
  const dragging = layout.dragging;
  window.dispatchEvent(new PointerEvent("pointerup", at));
  return dragging;
}

// Paragraph placement: layouts handed in, a sentence highlighted, its paragraph moved to the
// reading area, and the viewport state measured before and after.
async function readAloud(pages: unknown[], pageIndex: number, sentence: string) {
  const pdf = view!.book as unknown as PdfBook & {
    setPdfParagraphPages(pages: unknown[]): void;
    highlightPdfParagraph(page: number, offset: number, sentence: string): { blockIndex: number } | null;
  };
  const layout = view!.renderer as unknown as PdfLayout;
  pdf.setPdfParagraphPages(pages);
  const highlighted = pdf.highlightPdfParagraph(pageIndex, 0, sentence);
  if (!highlighted) return null;
  await until(
    () => layout.getActiveParagraphViewportState(pageIndex, highlighted.blockIndex).dir !== undefined,
  );
  const before = layout.getActiveParagraphViewportState(pageIndex, highlighted.blockIndex);
  const found = await layout.scrollParagraphToReadingAreaTop(pageIndex, highlighted.blockIndex, false);
  await new Promise((r) => requestAnimationFrame(r));
  const after = layout.getActiveParagraphViewportState(pageIndex, highlighted.blockIndex);
  return { highlighted, before, found, after };
}

const paragraphClicks: unknown[] = [];

// Hands in a page layout and reports where its first paragraph box lies in this page's coordinates.
async function showParagraphs(pages: unknown[], pageIndex: number) {
  const pdf = view!.book as unknown as PdfBook & {
    setPdfParagraphPages(pages: unknown[]): void;
    setPdfParagraphClickHandler(fn: (detail: unknown) => void): void;
  };
  paragraphClicks.length = 0;
  pdf.setPdfParagraphClickHandler((detail) => paragraphClicks.push(detail));
  pdf.setPdfParagraphPages(pages);
  const layout = view!.renderer as unknown as PdfLayout;
  const doc = () => layout.getContents().find((c) => c.index === pageIndex)?.doc;
  await until(() => !!doc()?.querySelector(".pdfParagraphBox"));
  const frame = doc()!.defaultView!.frameElement!.getBoundingClientRect();
  const box = doc()!.querySelector(".pdfParagraphBox")!.getBoundingClientRect();
  return { x: frame.left + box.left + box.width / 2, y: frame.top + box.top + box.height / 2 };
}

// The paragraph layer's hover and click state on a page, as drawn.
function paragraphState(pageIndex: number) {
  const layout = view!.renderer as unknown as PdfLayout;
  const doc = layout.getContents().find((c) => c.index === pageIndex)!.doc;
  const box = doc.querySelector<HTMLElement>(".pdfParagraphBox")!;
  const group = doc.querySelector<HTMLElement>(".pdfParagraphHoverExpansionGroup")!;
  return {
    hovered: box.classList.contains("pdfParagraphBoxHovered"),
    documentHover: doc.documentElement.classList.contains("pdf-paragraph-hover"),
    active: box.classList.contains("pdfParagraphBoxActive"),
    groupOpacity: doc.defaultView!.getComputedStyle(group).opacity,
    clicks: paragraphClicks,
  };
}

// The first text-layer span of a page: where its text starts and ends in this page's coordinates.
function textSpanAt(pageIndex: number) {
  const layout = view!.renderer as unknown as PdfLayout;
  const doc = layout.getContents().find((c) => c.index === pageIndex)!.doc;
  const frame = doc.defaultView!.frameElement!.getBoundingClientRect();
  const span = doc.querySelector(".textLayer span")!.getBoundingClientRect();
  const y = frame.top + span.top + span.height / 2;
  return { start: { x: frame.left + span.left + 1, y }, end: { x: frame.left + span.right - 1, y } };
}

// The selected text of a page document, and whether its text layer is being selected in.
function selectionState(pageIndex: number) {
  const layout = view!.renderer as unknown as PdfLayout;
  const doc = layout.getContents().find((c) => c.index === pageIndex)!.doc;
  return {
    text: doc.getSelection()?.toString() ?? "",
    selecting: !!doc.querySelector(".textLayer.selecting"),
    dragging: layout.dragging,
  };
}

// Starts loading a far page, leaves it at once, and reports whether its frame ever stays.
async function leaveWhileLoading(far: number) {
  const layout = view!.renderer as unknown as PdfLayout;
  const section = view!.book!.sections[far]! as unknown as {
    load(fresh?: boolean): Promise<{ onUnload(): void }>;
  };
  const load = section.load.bind(section);
  let released = false;
  section.load = async (fresh) => {
    const descriptor = await load(fresh);
    const unload = descriptor.onUnload;
    descriptor.onUnload = () => {
      released = true;
      unload();
    };
    return descriptor;
  };
  const going = view!.goTo(far);
  await view!.goTo(0);
  await going;
  const page = layout.shadowRoot!.querySelector(`.page[data-index="${far}"]`)!;
  const settled = await until(() => released && !page.querySelector("iframe") && currentRendered(layout));
  return { settled, loaded: layout.loadedPages, current: layout.index };
}

Object.assign(window, {
  pdfTest: {
    readAloud,
    leaveWhileLoading,
    showParagraphs,
    paragraphState,
    textSpanAt,
    selectionState,
    async loadOrder(count: number) {
      await until(() => loads.length >= count);
      return loads.map((index, i) => ({ index, currentDrawn: drawnAtLoad[i] }));
    },
    zoomChanges,
    open,
    showPage,
    unloadWhileRendering,
    paragraphsAfterUnload,
    resolveHref,
    cover,
    workerState,
    opened,
    openView,
    viewAct,
    setFlow,
    fxlGeometry,
    pdfState,
    pressAndMove,
  },
});
document.documentElement.dataset.ready = "true";
