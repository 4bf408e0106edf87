import { describe, expect, it } from "vitest";
import { ParagraphLayer, groupLines, wordOf } from "../../../src/engine/pdfParagraphLayer";
import type { ParagraphBlock } from "../../../src/engine/pdfParagraphs";

describe("line grouping", () => {
  it.each<[string, [number, number, number, number][], [number, number, number, number][]]>([
    [
      "one line",
      [
        [0, 0, 5, 10],
        [6, 1, 10, 11],
      ],
      [[0, 0, 10, 11]],
    ],
    [
      "two lines",
      [
        [0, 0, 5, 10],
        [0, 12, 5, 22],
      ],
      [
        [0, 0, 5, 10],
        [0, 12, 5, 22],
      ],
    ],
    [
      "touching boxes are not one line",
      [
        [0, 0, 5, 10],
        [6, 10, 9, 20],
      ],
      [
        [0, 0, 5, 10],
        [6, 10, 9, 20],
      ],
    ],
    [
      "an overlap under half the smaller height",
      [
        [0, 0, 5, 10],
        [6, 6, 9, 16],
      ],
      [
        [0, 0, 5, 10],
        [6, 6, 9, 16],
      ],
    ],
    [
      "a small mark on the line",
      [
        [0, 0, 5, 10],
        [6, 7, 7, 9],
      ],
      [[0, 0, 7, 10]],
    ],
  ])("%s", (_, boxes, lines) => expect(groupLines(boxes)).toEqual(lines));
});

describe("words", () => {
  it.each<[string, number, number, string | null]>([
    ["Hello, world.", 0, 5, "Hello"],
    ["Hello, world.", 5, 1, null],
    ["Hello, world.", 12, 0, null],
    ["Hello, world.", 6, 1, null],
    ["Hello, world.", 7, 0, "w"],
  ])("%j at %d for %d is %j", (sentence, index, length, word) =>
    expect(wordOf(sentence, index, length)).toBe(word),
  );
});

// A block whose characters sit on one line, one 10-unit box per character.
function lineBlock(text: string, y: number): ParagraphBlock {
  return {
    type: "text",
    markdown: text,
    bbox: [0, y, text.length * 10, y + 10],
    chars: [...text].flatMap((c, i) => (c === " " ? [] : [[c, i * 10, y, i * 10 + 10, y + 10]])),
  };
}

function layerWith(pages: ParagraphBlock[][], continued = false) {
  const redraws: number[][] = [];
  const layer = new ParagraphLayer(pages.length, (p) => redraws.push(p));
  layer.store.setPages(
    pages.map((blocks, page_idx) => ({ page_idx, page_size: [600, 800], para_blocks: blocks })),
  );
  if (continued)
    layer.store.setContinuations([
      { fromPageIndex: 0, fromPath: ["para_blocks", 0], toPageIndex: 1, toPath: ["para_blocks", 0] },
    ]);
  return { layer, redraws };
}

describe("highlights", () => {
  it("highlights a sentence that crosses a stored page break on both pages", () => {
    const { layer } = layerWith(
      [
        [lineBlock("It starts on the bottom of page three", 700)],
        [lineBlock("and ends on page four.", 10), lineBlock("Another paragraph follows here.", 40)],
      ],
      true,
    );
    const result = layer.highlightParagraph(
      0,
      0,
      "It starts on the bottom of page three and ends on page four.",
    );
    expect(result).toEqual({ pageIndex: 0, matchedOffset: 0, blockIndex: 0 });
    expect([...layer.state(0).blocks]).toEqual([0]);
    expect([...layer.state(1).blocks]).toEqual([0]);
    expect([...layer.state(1).segments]).toEqual(["0:0"]);
  });

  it("finds a sentence on the next page when it is not on this one", () => {
    const { layer } = layerWith([
      [lineBlock("Page one text is here.", 10)],
      [lineBlock("Page two text is here.", 10)],
    ]);
    expect(layer.highlightParagraph(0, 0, "Page two text is here.")).toEqual({
      pageIndex: 1,
      matchedOffset: 0,
      blockIndex: 0,
    });
    expect(layer.state(0).blocks.size).toBe(0);
  });

  it("marks a word's characters, refuses punctuation, and spills a word across the break", () => {
    const { layer, redraws } = layerWith(
      [[lineBlock("The quick brown fo", 700)], [lineBlock("x jumps over the dog.", 10)]],
      true,
    );
    const sentence = "The quick brown fox jumps over the dog.";
    expect(layer.highlightWord(0, 0, sentence, 4, 5)).toEqual({ pageIndex: 0, blockIndex: 0 });
    expect([...layer.state(0).characters]).toEqual([3, 4, 5, 6, 7]);
    const count = redraws.length;
    expect(layer.highlightWord(0, 0, sentence, 4, 5)).toEqual({ pageIndex: 0, blockIndex: 0 });
    expect(redraws).toHaveLength(count);
    expect(layer.highlightWord(0, 0, sentence, 38, 1)).toBe(false);
    expect(layer.highlightWord(0, 0, sentence, 16, 3)).toEqual({ pageIndex: 0, blockIndex: 0 });
    expect([...layer.state(0).characters]).toEqual([13, 14]);
    expect([...layer.state(1).characters]).toEqual([0]);
    expect(layer.highlightWord(0, 0, sentence, 20, 5)).toEqual({ pageIndex: 1, blockIndex: 0 });
    expect([...layer.state(1).characters]).toEqual([1, 2, 3, 4, 5]);
    expect(layer.state(0).characters.size).toBe(0);
  });

  it("draws sentence lines scaled to the viewport, skipping malformed blocks", () => {
    const { layer } = layerWith([
      [
        lineBlock("A first sentence of words. A second one on it.", 100),
        { type: "text", markdown: "No box.", bbox: [1, 2] },
      ],
    ]);
    layer.highlightParagraph(0, 0, "A second one on it.");
    const doc = document.implementation.createHTMLDocument("");
    const element = doc.createElement("div");
    layer.draw(doc, element, 0, { width: 300, height: 400 });
    const boxes = [...element.querySelectorAll<HTMLElement>(".pdfParagraphBox")];
    expect(boxes.map((b) => [b.dataset.segmentKey, b.classList.contains("pdfParagraphBoxActive")])).toEqual([
      ["0:0", false],
      ["0:1", true],
    ]);
    expect(boxes[1]!.style.left).toBe("135px");
    expect(boxes[1]!.style.top).toBe("50px");
    expect(element.dataset.paragraphBoxes).toBe("off");
  });
});
