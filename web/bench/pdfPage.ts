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
async function openView(zoom = "") {
  view?.close();
  view?.remove();
  view = document.createElement("vellis-view") as View;
  view.style.cssText = "display:block;width:1000px;height:760px";
  document.body.replaceChildren(view);
  const started = performance.now();
  await view.open(new File([bytes], "bench.pdf"));
  if (zoom) layout().setAttribute("zoom", zoom);
  await view.init({});
  await until(() => rendered(0));
  const ms = performance.now() - started;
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

/** Goes to each of the pages `from` to `to` (not included) in turn; the most pages ever loaded
 * at once on the way. */
async function pass(from: number, to: number) {
  let most = 0;
  for (let index = from; index < to; index++) {
    await view!.goTo(index);
    await until(() => rendered(index));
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

Object.assign(window, { pdfBench: { load, openView, bare, pass, pageCount, close, nextTick } });
