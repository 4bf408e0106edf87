// The PDF adapter's test page: browser tests open generated PDFs through `window.pdfTest` and
// show single pages the way the PDF layout does (a sandboxed frame of the page document).
import { makeBook } from "../../src/engine";
import type { PdfBook } from "../../src/engine/pdf";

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

async function showPage(index: number, scale: number) {
  const descriptor = await book!.sections[index]!.load();
  const iframe = document.createElement("iframe");
  iframe.setAttribute("sandbox", "allow-same-origin allow-scripts");
  const loaded = new Promise((r) => iframe.addEventListener("load", r, { once: true }));
  iframe.srcdoc = descriptor.srcdoc;
  document.body.replaceChildren(iframe);
  await loaded;
  const doc = iframe.contentDocument!;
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
    policy: doc.querySelector("meta[http-equiv]")?.getAttribute("content"),
    layers: [...doc.body.children].map((e) => e.id || e.className),
  };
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

Object.assign(window, { pdfTest: { open, showPage, resolveHref, cover, workerState, opened } });
document.documentElement.dataset.ready = "";
