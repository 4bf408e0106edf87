// The import pipeline's test page, bundled and run in our binary's page: books are built here,
// imported into the guest profile database through the page's own import environment, and what
// was stored is read back.
import "@/store";
import { bookCoverPath } from "@/store/fileSystem";
import { WebAppService } from "@/store/appService";
import { importFiles, importStore, pageImportEnvironment, type ImportEnvironment } from "@/store/import";
import { imageTypeOf } from "@/store/covers";
import { buildEpub, paragraphs } from "./epub";
import { numberedPdf } from "./pdfWriter";

export const COVER_CANARY = "__coverCanary";
const hit = `try{parent.${COVER_CANARY}=1}catch(e){};try{top.${COVER_CANARY}=1}catch(e){};try{top.__QUORVEL_NATIVE__.call('desktop_startup_ready','{}');top.${COVER_CANARY}=2}catch(e){}`;

const service = new WebAppService(true);

function environment(): ImportEnvironment {
  return {
    ...pageImportEnvironment({ t: (key) => key, brandFilter: (text) => text, interfaceLanguage: () => "en" }),
    getAppService: async () => service,
    autoUpload: async () => false,
  };
}

async function hostileCoverBook(kind: "html" | "svg"): Promise<File> {
  const data =
    kind === "html"
      ? `<html xmlns="http://www.w3.org/1999/xhtml"><body><script>${hit}</script><img src="x" onerror="${hit}"/></body></html>`
      : `<svg xmlns="http://www.w3.org/2000/svg" width="60" height="90" onload="${hit}"><script>${hit}</script><rect width="60" height="90" fill="#c33"/></svg>`;
  const bytes = await buildEpub({
    title: `Cover ${kind}`,
    chapters: [{ id: "c1", title: "One", body: paragraphs(2) }],
    extras: [
      {
        id: "cover",
        href: kind === "html" ? "cover.xhtml" : "cover.svg",
        mediaType: kind === "html" ? "image/png" : "image/svg+xml",
        properties: "cover-image",
        data,
      },
    ],
  });
  return new File([new Uint8Array(bytes)], `cover-${kind}.epub`);
}

/** Waits for an image of `url` in the main document to load (true) or fail (false). */
function showImage(url: string): Promise<boolean> {
  const image = document.createElement("img");
  document.body.append(image);
  return new Promise<boolean>((resolve) => {
    image.onload = () => resolve(true);
    image.onerror = () => resolve(false);
    image.src = url;
  }).finally(() => image.remove());
}

const frame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

/** Imports both hostile books; answers what each stored as its cover and whether anything ran. */
async function coverSafety(): Promise<Record<string, unknown>> {
  const books = await Promise.all([hostileCoverBook("html"), hostileCoverBook("svg")]);
  const result = await importFiles(books, { importType: "select" }, environment());
  const covers: Record<string, unknown> = {};
  for (const book of result.books) {
    const blob = await service.fs.readBlob(bookCoverPath(book), "Books");
    const head = blob ? new Uint8Array(await blob.slice(0, 16).arrayBuffer()) : new Uint8Array();
    let shown: boolean | null = null;
    if (blob) {
      const url = URL.createObjectURL(blob);
      shown = await showImage(url);
      URL.revokeObjectURL(url);
    }
    covers[book.title] = { stored: Boolean(blob), type: blob ? imageTypeOf(head) : null, shown };
  }
  await frame();
  await frame();
  return {
    covers,
    results: result.results,
    canary: (window as unknown as Record<string, unknown>)[COVER_CANARY] ?? null,
  };
}

/**
 * Imports a batch of three PDFs, counting the page's workers: answers the results, which books
 * have a stored cover, and how many workers were started and ended by the batch's end.
 */
async function pdfBatchWorkers(): Promise<Record<string, unknown>> {
  const Original = window.Worker;
  let started = 0;
  let ended = 0;
  window.Worker = class extends Original {
    constructor(...args: ConstructorParameters<typeof Worker>) {
      super(...args);
      started += 1;
    }
    override terminate() {
      ended += 1;
      super.terminate();
    }
  };
  try {
    const files = [0, 1, 2].map(
      (i) => new File([numberedPdf(2 + i, { title: `Paper ${i}` })], `paper-${i}.pdf`),
    );
    const result = await importFiles(files, { importType: "select" }, environment());
    const covers: string[] = [];
    for (const book of result.books)
      if (await service.fs.exists(bookCoverPath(book), "Books")) covers.push(book.title);
    await new Promise((resolve) => setTimeout(resolve, 0));
    return { results: result.results, covers: covers.sort(), started, ended };
  } finally {
    window.Worker = Original;
  }
}

/**
 * Imports the given files (names and Base64 bytes) as one batch: answers each file's result, the
 * imported books' formats and titles, and the failure reasons the failed entries keep.
 */
async function importGiven(files: { name: string; base64: string }[]): Promise<Record<string, unknown>> {
  const given = files.map(
    ({ name, base64 }) => new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], name),
  );
  const result = await importFiles(given, { importType: "select" }, environment());
  return {
    results: result.results,
    books: result.books.map((book) => [book.format, book.title]),
    reasons: importStore
      .getState()
      .importingBooks.filter((entry) => entry.importStatus === "failed")
      .map((entry) => [entry.name, entry.failureReason ?? null]),
  };
}

Object.assign(window, { importTest: { coverSafety, pdfBatchWorkers, importGiven } });
