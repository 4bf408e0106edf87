import { describe, expect, it, vi } from "vitest";
import {
  applyGuestNoteChange,
  guestNotebooks,
  jumpTargetOf,
  jumpToNote,
  noteEntriesOf,
  type NoteJumpDeps,
} from "@/app/library/notes/notesPage";
import { useDownloadStore } from "@/store/shelf/openFlow";

const notes = (count: number) =>
  Array.from({ length: count }, (_, i) => ({ id: `n${i}`, type: "annotation", cfi: `c${i}`, note: "x" }));

const besideBookmark = {
  booknotes: [
    { id: "h", type: "annotation", cfi: "c", note: null },
    { id: "b", type: "bookmark", cfi: "c" },
  ],
};

describe("notes page", () => {
  it("lists only annotations with a range, never bookmarks or deleted marks", () => {
    const entries = noteEntriesOf([
      { id: "h", type: "annotation", cfi: "c1", text: "t", note: null },
      { id: "n", type: "annotation", cfi: "c2", text: "t", note: "n" },
      { id: "b", type: "bookmark", cfi: "c3", text: "t" },
      { id: "d", type: "annotation", cfi: "c4", deletedAt: 4 },
      { id: "x", type: "annotation" },
    ]);
    expect(entries.map((e) => [e.id, e.type])).toEqual([
      ["h", 1],
      ["n", 2],
    ]);
  });

  it("lists an account's notes in the store's listed form", () => {
    const entries = noteEntriesOf([
      { id: "h", type: 1, position: "c1", originalText: "t", note: null },
      { id: "n", type: 2, cfi: "c2", position: "c2", originalText: "u", note: "n" },
      { id: "x", type: 1, originalText: "t" },
    ]);
    expect(entries.map((e) => [e.id, e.type, e.position, e.originalText])).toEqual([
      ["h", 1, "c1", "t"],
      ["n", 2, "c2", "u"],
    ]);
  });

  it.each([
    ["one of five notes", { booknotes: notes(5) }, "n2", { noteCount: 4, highlightCount: 0 }],
    ["a highlight beside a bookmark", besideBookmark, "h", { noteCount: 0, highlightCount: 0 }],
    ["a bookmark's id leaves the highlight", besideBookmark, "b", { noteCount: 0, highlightCount: 1 }],
  ])("a guest deleting %s", (_name, config, id, counts) => {
    expect(applyGuestNoteChange(config, { kind: "delete", id }, 9).counts).toEqual(counts);
  });

  it("a guest's edit replaces the note and its time", () => {
    const { config } = applyGuestNoteChange(
      { booknotes: notes(1) },
      { kind: "edit", id: "n0", note: "new" },
      9,
    );
    expect(config.booknotes).toEqual([expect.objectContaining({ note: "new", updatedAt: 9 })]);
  });

  it("lists the guest's books with marks, keyed by hash for a derived book", () => {
    const list = guestNotebooks([
      { bookId: "a", hash: "ha", title: "A", noteCount: 1, highlightCount: 0 },
      { bookId: "b", hash: "hb", title: "B", noteCount: 0, highlightCount: 0 },
      { bookId: "c", hash: "hc", sourceBookId: "s", title: "C", highlightCount: 2, deletedAt: 1 },
    ]);
    expect(list.map((e) => [e.bookId, e.underlineCount, e.status])).toEqual([
      ["a", 0, 1],
      ["hc", 2, 0],
    ]);
  });

  it.each([
    ["an EPUB opens itself", { bookId: "e", format: "EPUB" }, [], "e"],
    ["a PDF without a converted EPUB opens nothing", { bookId: "p", format: "PDF" }, [], null],
    [
      "a PDF opens its converted EPUB",
      { bookId: "p", format: "PDF" },
      [{ bookId: "x", sourceBookId: "p", format: "EPUB" }],
      "x",
    ],
  ])("%s", (_name, listed, others, target) => {
    expect(jumpTargetOf(listed, [listed, ...others])?.bookId ?? null).toBe(target);
  });

  describe("jumping to a note", () => {
    const cloudOnly = { bookId: "c", hash: "hc", format: "EPUB", title: "Cloud", uploadedAt: 5 };

    function fakes(download: NoteJumpDeps["download"]) {
      const calls: unknown[][] = [];
      const deps: NoteJumpDeps = {
        library: () => [cloudOnly],
        download: vi.fn(download),
        save: (book) => void calls.push(["save", book.downloadedAt !== undefined]),
        notify: (kind, key, title) => void calls.push([kind, key, title]),
        spinner: (on) => void calls.push(["spinner", on]),
        openAt: (key, cfi) => void calls.push(["open", key, cfi]),
      };
      return { deps, calls };
    }

    it("downloads a book kept only on the service, then opens the reader at the note", async () => {
      const { deps, calls } = fakes(async (book) => {
        expect(useDownloadStore.getState().downloading["book:c"]).toBe(true);
        return { ...book };
      });
      expect(await jumpToNote(cloudOnly, "epubcfi(/6/2!/4/2,/1:0,/1:3)", deps)).toBe("opened");
      expect(calls.filter(([kind]) => kind !== "spinner")).toEqual([
        ["save", true],
        ["success", "library_download_success", "Cloud"],
        ["open", "c", "epubcfi(/6/2!/4/2,/1:0,/1:3)"],
      ]);
      expect(useDownloadStore.getState().downloading["book:c"]).toBeUndefined();
    });

    it("a failed download says so and opens nothing", async () => {
      const { deps, calls } = fakes(() => Promise.reject(new Error("offline")));
      expect(await jumpToNote(cloudOnly, "cfi", deps)).toBe("failed");
      expect(calls.filter(([kind]) => kind !== "spinner")).toEqual([
        ["error", "library_download_fail", "Cloud"],
      ]);
      expect(calls.at(-1)).toEqual(["spinner", false]);
    });

    it("a book already downloading is not asked for twice", async () => {
      const { deps, calls } = fakes(() => Promise.reject(new Error("unused")));
      useDownloadStore.getState().mark("book:c", true);
      try {
        expect(await jumpToNote(cloudOnly, "cfi", deps)).toBe("busy");
      } finally {
        useDownloadStore.getState().mark("book:c", false);
      }
      expect(deps.download).not.toHaveBeenCalled();
      expect(calls).toEqual([]);
    });

    it("a book on this device opens at once; a PDF without its EPUB not at all", async () => {
      const local = { ...cloudOnly, downloadedAt: 6 };
      const { deps, calls } = fakes(() => Promise.reject(new Error("unused")));
      expect(await jumpToNote(local, "cfi", deps)).toBe("opened");
      expect(await jumpToNote({ bookId: "p", format: "PDF", uploadedAt: 5 }, "cfi", deps)).toBe(
        "unavailable",
      );
      expect(deps.download).not.toHaveBeenCalled();
      expect(calls).toEqual([["open", "c", "cfi"]]);
    });

    it("a slow download shows the spinner after its delay", async () => {
      vi.useFakeTimers();
      try {
        let finish: (book: never) => void = () => undefined;
        const { deps, calls } = fakes(() => new Promise((resolve) => (finish = resolve)));
        const jump = jumpToNote(cloudOnly, "cfi", deps);
        await vi.advanceTimersByTimeAsync(199);
        expect(calls).toEqual([]);
        await vi.advanceTimersByTimeAsync(1);
        expect(calls).toEqual([["spinner", true]]);
        finish({ ...cloudOnly } as never);
        await jump;
        expect(calls.slice(0, 3)).toEqual([
          ["spinner", true],
          ["save", true],
          ["spinner", false],
        ]);
      } finally {
        vi.useRealTimers();
      }
    });
  });
});
