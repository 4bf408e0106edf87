import { describe, expect, it } from "vitest";
import { MAX_PAGE_TURNS, rangeWithText, type Pages } from "@/tts/panel/readingPosition";

/** Pages of a book given by their texts; a turn past the last page brings no relocation. */
function pages(texts: string[]): Pages & { turns: number } {
  let at = 0;
  const book = {
    turns: 0,
    shown: () => {
      const node = document.createTextNode(texts[at]!);
      const range = document.createRange();
      range.selectNodeContents(node);
      return range;
    },
    turn: async () => {
      book.turns++;
      if (at >= texts.length - 1) return false;
      at++;
      return true;
    },
  };
  return book;
}

describe("where the play button starts reading", () => {
  it.each([
    ["the page shown when it has text", ["Text."], 0, "Text."],
    ["the first later page with text", ["", " \n ", "", "Chapter one."], 3, "Chapter one."],
    ["nothing when the turns reach the book's end", ["", ""], 2, null],
  ])("%s", async (_n, texts, turns, found) => {
    const book = pages(texts);
    const range = await rangeWithText(book);
    expect([book.turns, range?.toString() ?? null]).toEqual([turns, found]);
  });

  it("gives up after 300 turns", async () => {
    const book = pages(Array.from({ length: 400 }, (_, i) => (i === 350 ? "Late text." : "")));
    expect(await rangeWithText(book)).toBeNull();
    expect(book.turns).toBe(MAX_PAGE_TURNS);
  });
});
