// The shelf benchmark's page side, run inside our binary's page: 1,000 books with small generated
// covers written straight into the guest's profile database, the library scrolled at a constant
// speed against the same scroll over an empty container of equal height, and the page's object
// URLs counted from before the library was shown until after it was left.
import { bookCoverPath, IndexedDbFileSystem } from "../src/store/fileSystem";
import { upsertLibraryBooks } from "../src/store/library";
import { GUEST_DATABASE, type BookRecord } from "../src/store/types";
import { liveObjectUrls, nextFrame, trackObjectUrls } from "./benchPageTools";

const live = liveObjectUrls;

function go(path: string): void {
  history.pushState(null, "", path);
  window.dispatchEvent(new Event("quorvel:navigation"));
}

async function until(check: () => boolean, what: string, timeoutMs = 30_000): Promise<void> {
  const deadline = performance.now() + timeoutMs;
  while (!check()) {
    if (performance.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await nextFrame();
  }
}

/**
 * Blob URLs alive that no image in the document shows, less one for each cover on the shelf still
 * without its image (every book here has a cover): a cover whose image has loaded holds its URL
 * until the tile next renders, which the cache rightly does not count as unused.
 */
function unusedBlobs(): number {
  const shown = new Set(
    [...document.images].map((image) => image.src).filter((src) => src.startsWith("blob:")),
  );
  let count = 0;
  for (const url of live) if (!shown.has(url)) count += 1;
  const waiting = [...document.querySelectorAll<HTMLImageElement>(".book-cover img")].filter(
    (image) => !image.src.startsWith("blob:"),
  ).length;
  return Math.max(0, count - waiting);
}

// One stretch of a constant-speed scroll: `frames` frames of `pxPerFrame` each from where the
// element stands (from its top when `fromTop`), with each frame's time.
async function scrollAt(element: HTMLElement, pxPerFrame: number, frames: number, fromTop: boolean) {
  if (fromTop) {
    element.scrollTop = 0;
    await nextFrame();
    await nextFrame();
  }
  const deltas: number[] = [];
  let rows = 0;
  let peakUnused = 0;
  let last = await nextFrame();
  for (let frame = 0; frame < frames; frame += 1) {
    element.scrollTop += pxPerFrame;
    const now = await nextFrame();
    deltas.push(now - last);
    last = now;
    rows = Math.max(rows, element.querySelectorAll(".shelf-row").length);
    if (frame % 10 === 0) peakUnused = Math.max(peakUnused, unusedBlobs());
  }
  return { deltas, rows, peakUnused, reached: element.scrollTop };
}

// The empty container of the baseline, kept over the shelf between the stretches of its scroll.
let empty: HTMLDivElement | null = null;

const libraryBench = {
  /** Books `from` to `from + count - 1`, each with its cover file. */
  async seed(from: number, count: number): Promise<void> {
    const fs = new IndexedDbFileSystem(GUEST_DATABASE);
    const books: BookRecord[] = [];
    for (let i = from; i < from + count; i += 1) {
      const book: BookRecord = {
        bookId: `bench-${i}`,
        hash: i.toString(16).padStart(32, "a"),
        title: `Benchmark book ${i}`,
        author: "Bench",
        format: "EPUB",
        createdAt: 1_000 + i,
        updatedAt: 1_000 + i,
        downloadedAt: 1_000 + i,
      };
      const canvas = new OffscreenCanvas(60, 90);
      const context = canvas.getContext("2d")!;
      context.fillStyle = `hsl(${(i * 37) % 360} 60% 50%)`;
      context.fillRect(0, 0, 60, 90);
      await fs.writeFile(bookCoverPath(book), "Books", await canvas.convertToBlob({ type: "image/png" }));
      books.push(book);
    }
    for (let i = 0; i < books.length; i += 100)
      await upsertLibraryBooks(GUEST_DATABASE, books.slice(i, i + 100));
  },

  /** Leaves the library, starts counting object URLs, and shows the library again. */
  async enter(count: number): Promise<number> {
    go("/library/notes");
    await until(() => !document.querySelector(".library-page"), "the library to close");
    trackObjectUrls();
    const before = live.size;
    go("/library");
    await until(() => document.querySelectorAll(".book-tile").length > 0, "the shelf's tiles");
    await until(
      () => Number(document.querySelector(".shelf-grid")?.getBoundingClientRect().height ?? 0) > count,
      "the whole shelf",
    );
    return before;
  },

  scrollLibrary(pxPerFrame: number, frames: number, fromTop: boolean) {
    return scrollAt(document.querySelector<HTMLElement>(".library-page")!, pxPerFrame, frames, fromTop);
  },

  /** The same scroll over an empty container of the shelf's size and scroll height, above it;
   * made on the first stretch and removed after the last. */
  async scrollEmpty(pxPerFrame: number, frames: number, fromTop: boolean, last: boolean) {
    const shelf = document.querySelector<HTMLElement>(".library-page")!;
    if (!empty) {
      const rect = shelf.getBoundingClientRect();
      empty = document.createElement("div");
      Object.assign(empty.style, {
        position: "fixed",
        left: `${rect.left}px`,
        top: `${rect.top}px`,
        width: `${rect.width}px`,
        height: `${rect.height}px`,
        overflowY: "auto",
        zIndex: "1000",
        background: "#fff",
      });
      const filler = document.createElement("div");
      filler.style.height = `${shelf.scrollHeight}px`;
      empty.append(filler);
      document.body.append(empty);
    }
    try {
      return { ...(await scrollAt(empty, pxPerFrame, frames, fromTop)), scrollHeight: shelf.scrollHeight };
    } finally {
      if (last) {
        empty.remove();
        empty = null;
      }
    }
  },

  async leave(): Promise<number> {
    go("/library/notes");
    await until(() => !document.querySelector(".library-page"), "the library to close");
    let last = live.size;
    let stableSince = performance.now();
    await until(() => {
      if (live.size !== last) {
        last = live.size;
        stableSince = performance.now();
      }
      return performance.now() - stableSince > 1_000;
    }, "object URLs to settle");
    return live.size;
  },
};

(window as unknown as { libraryBench: typeof libraryBench }).libraryBench = libraryBench;
