// The PDF benchmark's page: a `vellis-view` showing a generated PDF, and the bare renderer
// (getDocument, getPage, render on a plain canvas) at the same scale as the baseline.
import * as pdfjs from "pdfjs-dist";
import { defineView, type View } from "../src/engine";
import { PDF_ASSET_DIR } from "../src/engine/pdf";
import type { PdfLayout } from "../src/engine/pdfView";

defineView();
const decode = (base64: string) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
let bytes: Uint8Array<ArrayBuffer> = new Uint8Array();
let view: View | null = null;
const urls = { created: 0, revoked: 0 };
const create = URL.createObjectURL.bind(URL);
const revoke = URL.revokeObjectURL.bind(URL);
URL.createObjectURL = (object) => (urls.created++, create(object));
URL.revokeObjectURL = (url) => (urls.revoked++, revoke(url));

async function until(condition: () => boolean, timeout = 20_000) {
  const end = performance.now() + timeout;
  while (!condition()) {
    if (performance.now() > end) throw new Error("timed out");
    await new Promise((r) => requestAnimationFrame(r));
  }
}

const layout = () => view!.renderer as unknown as PdfLayout;
const rendered = (index: number) =>
  !!layout()
    .getContents()
    .find((c) => c.index === index)
    ?.doc.querySelector("#canvas canvas");

async function load(base64: string) {
  bytes = decode(base64);
}

/** Milliseconds from `open` to the first page rendered, and the scale it was rendered at. */
async function openView(zoom = "", paragraphs = false) {
  view?.close();
  view?.remove();
  for (const refs of Object.values(kept)) refs.length = 0;
  view = document.createElement("vellis-view") as View;
  view.style.cssText = "display:block;width:1000px;height:760px";
  document.body.replaceChildren(view);
  const started = performance.now();
  await view.open(new File([bytes], "bench.pdf"));
  if (zoom) layout().setAttribute("zoom", zoom);
  await view.init({});
  await until(() => rendered(0));
  const ms = performance.now() - started;
  // Every page's paragraphs, as the reader gives them once the book is parsed: each page shown
  // then draws its paragraph layer.
  if (paragraphs)
    (view.book as unknown as { setPdfParagraphPages(pages: unknown[]): void }).setPdfParagraphPages(
      view.book!.sections.map((_, page_idx) => ({
        page_idx,
        page_size: [612, 792],
        para_blocks: [{ type: "text", markdown: `Page ${page_idx + 1} heading`, bbox: [72, 60, 540, 120] }],
      })),
    );
  const page = layout().shadowRoot!.querySelector<HTMLElement>('.page[data-index="0"]')!;
  return { ms, scale: page.offsetWidth / 612 };
}

/**
 * The bare renderer: document, first page and its rendering at the scale. It is given the data the
 * page needs to draw the same glyphs as the book does (the standard fonts, character maps and
 * decoders); without them it would fill the text in with a system font instead.
 */
async function bare(scale: number) {
  const started = performance.now();
  const port = new Worker(new URL(PDF_ASSET_DIR + "pdf.worker.min.mjs", document.baseURI), {
    type: "module",
  });
  const worker = new pdfjs.PDFWorker({ port: port as never });
  const task = pdfjs.getDocument({
    data: bytes.slice(),
    worker,
    disableFontFace: true,
    cMapUrl: new URL(PDF_ASSET_DIR + "cmaps/", document.baseURI).href,
    cMapPacked: true,
    standardFontDataUrl: new URL(PDF_ASSET_DIR + "standard_fonts/", document.baseURI).href,
    wasmUrl: new URL(PDF_ASSET_DIR + "wasm/", document.baseURI).href,
  });
  const pdf = await task.promise;
  const page = await pdf.getPage(1);
  const viewport = page.getViewport({ scale: scale * (devicePixelRatio || 1) });
  const canvas = document.createElement("canvas");
  canvas.width = viewport.width;
  canvas.height = viewport.height;
  await page.render({ canvas, viewport }).promise;
  const ms = performance.now() - started;
  await task.destroy();
  worker.destroy();
  port.terminate();
  return { ms };
}

// Weak references to what each page passed by had (its document, window, canvas, text layer), to
// count what outlives its page once the script heap has collected.
const seen = new WeakSet<Document>();
const kept: Record<string, WeakRef<object>[]> = { docs: [], windows: [], canvases: [], textLayers: [] };
function track() {
  for (const { doc } of layout().getContents()) {
    if (seen.has(doc)) continue;
    seen.add(doc);
    kept.docs!.push(new WeakRef(doc));
    if (doc.defaultView) kept.windows!.push(new WeakRef(doc.defaultView));
    const canvas = doc.querySelector("#canvas canvas");
    if (canvas) kept.canvases!.push(new WeakRef(canvas));
    const text = doc.querySelector(".textLayer");
    if (text) kept.textLayers!.push(new WeakRef(text));
  }
}

/** How many of the tracked objects are still alive (of those tracked), after garbage enough to
 * start full collections (the script heap's own, which WebKit gives no call for). */
async function alive() {
  for (let round = 0; round < 20; round++) {
    const junk: unknown[] = [];
    for (let i = 0; i < 1_000_000; i++) junk.push({ i, s: String(i) });
    await new Promise((r) => setTimeout(r, 200));
  }
  return Object.fromEntries(
    Object.entries(kept).map(([name, refs]) => [
      name,
      { alive: refs.filter((r) => r.deref()).length, of: refs.length },
    ]),
  ) as Record<string, { alive: number; of: number }>;
}

/** Goes to each of the pages `from` to `to` (not included) in turn; the most pages ever loaded
 * at once on the way. */
async function pass(from: number, to: number) {
  let most = 0;
  for (let index = from; index < to; index++) {
    await view!.goTo(index);
    await until(() => rendered(index));
    track();
    most = Math.max(most, layout().loadedPages.length);
  }
  return { most };
}

const pageCount = async () => view!.book!.sections.length;

async function close() {
  const before = { ...urls };
  view?.close();
  view?.remove();
  view = null;
  return { createdBefore: before.created, ...urls };
}

/** Lets the page idle for `ms` milliseconds (the memory readings' spacing). */
const nextTick = (ms: number) => new Promise((r) => setTimeout(r, ms));

Object.assign(window, { pdfBench: { alive, load, openView, bare, pass, pageCount, close, nextTick } });
