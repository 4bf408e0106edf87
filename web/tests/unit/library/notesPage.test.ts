import { describe, expect, it } from "vitest";
import {
  applyGuestNoteChange,
  guestNotebooks,
  jumpTargetOf,
  noteEntriesOf,
} from "@/app/library/notes/notesPage";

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
});
