// Hooks for the shelf's scroll test in our binary: books written straight into the guest's
// profile database, and what the shelf shows where the pointer would be once it has scrolled.
import { upsertLibraryBooks } from "../../src/store/library";
import { GUEST_DATABASE, type BookRecord } from "../../src/store/types";

const nextFrame = () => new Promise<number>((resolve) => requestAnimationFrame(resolve));

const shelfScrollPage = {
  async seed(count: number): Promise<void> {
    const books: BookRecord[] = Array.from({ length: count }, (_, i) => ({
      bookId: `scroll-${i}`,
      hash: i.toString(16).padStart(32, "b"),
      title: `Scrolled book ${i}`,
      author: "Shelf",
      format: "EPUB",
      createdAt: 1_000 + i,
      updatedAt: 1_000 + i,
      downloadedAt: 1_000 + i,
    }));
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
