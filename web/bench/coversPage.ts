// The shelf's covers benchmark, page side: books with large generated covers written straight
// into the guest's profile database, the shelf shown until every cover in view is drawn, and the
// baseline: the same stored covers as plain images of a tile's size, each decoded whole.
import { bookCoverPath, IndexedDbFileSystem } from "../src/store/fileSystem";
import { upsertLibraryBooks } from "../src/store/library";
import { GUEST_DATABASE, type BookRecord } from "../src/store/types";
import { nextFrame } from "./benchPageTools";

function go(path: string): void {
  history.pushState(null, "", path);
  window.dispatchEvent(new Event("quorvel:navigation"));
}

async function until(check: () => boolean, what: string, timeoutMs = 60_000): Promise<void> {
  const deadline = performance.now() + timeoutMs;
  while (!check()) {
    if (performance.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await nextFrame();
  }
}

const books: BookRecord[] = [];
const fs = () => new IndexedDbFileSystem(GUEST_DATABASE);

const inView = (element: Element) => {
  const rect = element.getBoundingClientRect();
  return rect.bottom > 0 && rect.top < innerHeight && rect.right > 0 && rect.left < innerWidth;
};

const shelfImages = () =>
  [...document.querySelectorAll<HTMLImageElement>(".book-tile img")].filter((image) => inView(image));

const coversPage = {
  /** `count` books whose covers are `width` × `height` JPEGs; the stored bytes in all. */
  async seed(count: number, width: number, height: number): Promise<number> {
    let bytes = 0;
    for (let i = 0; i < count; i += 1) {
      const book: BookRecord = {
        bookId: `cover-bench-${i}`,
        hash: i.toString(16).padStart(32, "c"),
        title: `Cover book ${i}`,
        author: "Bench",
        format: "EPUB",
        createdAt: 1_000 + i,
        updatedAt: 1_000 + i,
        downloadedAt: 1_000 + i,
      };
      const canvas = new OffscreenCanvas(width, height);
      const context = canvas.getContext("2d")!;
      const gradient = context.createLinearGradient(0, 0, width, height);
      gradient.addColorStop(0, `hsl(${(i * 37) % 360} 70% 40%)`);
      gradient.addColorStop(1, `hsl(${(i * 37 + 120) % 360} 70% 70%)`);
      context.fillStyle = gradient;
      context.fillRect(0, 0, width, height);
      context.fillStyle = "#fff";
      context.font = `${Math.round(width / 8)}px sans-serif`;
      context.fillText(`Book ${i}`, width / 10, height / 3);
      const blob = await canvas.convertToBlob({ type: "image/jpeg", quality: 0.85 });
      bytes += blob.size;
      await fs().writeFile(bookCoverPath(book), "Books", blob);
      books.push(book);
    }
    await upsertLibraryBooks(GUEST_DATABASE, books);
    return bytes;
  },

  /** Leaves the library (the starting point of both measures). */
  async away(): Promise<void> {
    go("/library/notes");
    await until(() => !document.querySelector(".library-page"), "the library to close");
  },

  /** Shows the shelf until every cover in view is drawn from its stored file; how many are. */
  async shelf(): Promise<number> {
    go("/library");
    await until(() => {
      const images = shelfImages();
      return (
        images.length > 0 &&
        images.every((image) => image.src.startsWith("blob:") && image.complete && image.naturalWidth > 0)
      );
    }, "the covers in view");
    const images = shelfImages();
    await Promise.all(images.map((image) => image.decode().catch(() => undefined)));
    await nextFrame();
    await nextFrame();
    return images.length;
  },

  /** The stored sizes of the covers in view (to check that the files were left as they were). */
  async storedSizes(): Promise<number[]> {
    return Promise.all(
      books.map(async (book) => (await fs().readBlob(bookCoverPath(book), "Books"))?.size ?? 0),
    );
  },

  /** The largest picture a shelf image in view holds, in pixels. */
  async largestShown(): Promise<number> {
    return Math.max(0, ...shelfImages().map((image) => image.naturalWidth * image.naturalHeight));
  },

  /** The baseline: the first `count` stored covers as plain images of a tile's size, in view and
   * decoded, laid over the page. */
  async plain(count: number): Promise<void> {
    const layer = document.createElement("div");
    layer.id = "covers-bench-plain";
    Object.assign(layer.style, {
      position: "fixed",
      inset: "0",
      zIndex: "1000",
      background: "#fff",
      display: "flex",
      flexWrap: "wrap",
      alignContent: "flex-start",
    });
    document.body.append(layer);
    const images: HTMLImageElement[] = [];
    for (const book of books.slice(0, count)) {
      const blob = await fs().readBlob(bookCoverPath(book), "Books");
      const image = document.createElement("img");
      Object.assign(image.style, { width: "128px", height: "192px", objectFit: "cover" });
      image.src = URL.createObjectURL(blob!);
      layer.append(image);
      images.push(image);
    }
    await Promise.all(images.map((image) => image.decode()));
    await nextFrame();
    await nextFrame();
  },

  /** Lets the page idle for `ms` milliseconds (the memory readings' spacing). */
  idle: (ms: number) => new Promise((resolve) => setTimeout(resolve, ms)),
};

(window as unknown as { coversPage: typeof coversPage }).coversPage = coversPage;
