// Hooks for the shelf's scroll test in our binary: books written straight into the guest's
// profile database, some with stored covers, what the shelf shows where the pointer would be once
// it has scrolled, and the pictures its tiles hold.
import { bookCoverPath, IndexedDbFileSystem } from "../../src/store/fileSystem";
import { upsertLibraryBooks } from "../../src/store/library";
import { GUEST_DATABASE, type BookRecord } from "../../src/store/types";

const nextFrame = () => new Promise<number>((resolve) => requestAnimationFrame(resolve));

const bookOf = (i: number): BookRecord => ({
  bookId: `scroll-${i}`,
  hash: i.toString(16).padStart(32, "b"),
  title: `Scrolled book ${i}`,
  author: "Shelf",
  format: "EPUB",
  createdAt: 1_000 + i,
  updatedAt: 1_000 + i,
  downloadedAt: 1_000 + i,
});

const shelfScrollPage = {
  /** Stored covers of the given sizes for books `from` on; their files' sizes in bytes. */
  async covers(from: number, sizes: [number, number][]): Promise<number[]> {
    const fs = new IndexedDbFileSystem(GUEST_DATABASE);
    const bytes: number[] = [];
    for (const [i, [width, height]] of sizes.entries()) {
      const canvas = new OffscreenCanvas(width, height);
      const context = canvas.getContext("2d")!;
      context.fillStyle = "#a33";
      context.fillRect(0, 0, width, height);
      const blob = await canvas.convertToBlob({ type: "image/png" });
      await fs.writeFile(bookCoverPath(bookOf(from + i)), "Books", blob);
      bytes.push(blob.size);
    }
    return bytes;
  },

  /** The stored cover files' sizes of books `from` to `from + count - 1`. */
  async storedCovers(from: number, count: number): Promise<number[]> {
    const fs = new IndexedDbFileSystem(GUEST_DATABASE);
    return Promise.all(
      Array.from(
        { length: count },
        async (_, i) => (await fs.readBlob(bookCoverPath(bookOf(from + i)), "Books"))?.size ?? 0,
      ),
    );
  },

  /** The picture the tile of book `key` shows, once it shows its stored cover (null before). */
  async tilePicture(key: string) {
    const tile = document.querySelector(`.book-tile[data-book-key="${key}"]`);
    const image = tile?.querySelector("img");
    if (!image?.src.startsWith("blob:") || !image.complete || !image.naturalWidth) return null;
    return { width: image.naturalWidth, height: image.naturalHeight };
  },

  async seed(count: number): Promise<void> {
    const books = Array.from({ length: count }, (_, i) => bookOf(i));
    await upsertLibraryBooks(GUEST_DATABASE, books);
  },

  /**
   * Scrolls the shelf by `by` px and answers, after two frames, what is hit at the middle of the
   * sticky filter bar and the book key of the tile hit at the middle of each tile in view below it.
   */
  async scrollAndHit(by: number) {
    const page = document.querySelector<HTMLElement>(".library-page")!;
    page.scrollTop += by;
    await nextFrame();
    await nextFrame();
    const bar = document.querySelector<HTMLElement>(".library-sticky")!.getBoundingClientRect();
    const underBar = document.elementFromPoint(bar.left + bar.width / 2, bar.top + bar.height / 2);
    const view = page.getBoundingClientRect();
    const tiles = [...page.querySelectorAll<HTMLElement>(".book-tile")].flatMap((tile) => {
      const rect = tile.getBoundingClientRect();
      const x = rect.left + rect.width / 2;
      const y = rect.top + rect.height / 2;
      if (y <= bar.bottom || y >= view.bottom) return [];
      const hit = document.elementFromPoint(x, y)?.closest<HTMLElement>(".book-tile");
      return [{ key: tile.dataset.bookKey, hit: hit?.dataset.bookKey ?? null }];
    });
    return {
      scrollTop: page.scrollTop,
      barOnTop: Boolean(underBar?.closest(".library-sticky")),
      tiles,
    };
  },
};

(window as unknown as { shelfScrollPage: typeof shelfScrollPage }).shelfScrollPage = shelfScrollPage;
