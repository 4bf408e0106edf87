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
    // The active sentence is grown as its expansion group is: 4 units sideways, a fifth of its height.
    expect(boxes[1]!.classList.contains("pdfParagraphBoxActiveExpanded")).toBe(true);
    expect([boxes[1]!.style.left, boxes[1]!.style.top, boxes[1]!.style.height]).toEqual([
      "133px",
      "49px",
      "7px",
    ]);
    expect(element.dataset.paragraphBoxes).toBe("off");
    const groups = [...element.querySelectorAll<HTMLElement>(".pdfParagraphHoverExpansionGroup")];
    expect(
      groups.map((g) => [
        g.dataset.segmentKey,
        g.classList.contains("pdfParagraphHoverExpansionGroupActive"),
      ]),
    ).toEqual([
      ["0:0", false],
      ["0:1", true],
    ]);
    expect((groups[1]!.firstElementChild as HTMLElement).style.left).toBe("133px");
  });
});

// Draws each page of the layer into a document of its own (viewport 300 × 400: half the layout's
// units), as the page frames do.
function drawPages(layer: ParagraphLayer, count: number) {
  return Array.from({ length: count }, (_, index) => {
    const doc = document.implementation.createHTMLDocument("");
    const element = doc.createElement("div");
    doc.body.append(element);
    layer.draw(doc, element, index, { width: 300, height: 400 });
    return { doc, element, redraw: () => layer.draw(doc, element, index, { width: 300, height: 400 }) };
  });
}

const classesOf = (element: HTMLElement, selector: string, name: string) =>
  [...element.querySelectorAll<HTMLElement>(selector)].map((e) => [
    e.dataset.segmentKey,
    e.classList.contains(name),
  ]);

describe("released pages", () => {
  it("forgets a page's drawing with its document, but not for an older document of the page", () => {
    const { layer } = layerWith([[lineBlock("One page.", 100)], [lineBlock("Another page.", 100)]]);
    const [first, second] = drawPages(layer, 2);
    const older = document.implementation.createHTMLDocument("");
    layer.release(1, older);
    layer.release(0, first!.doc);
    expect(layer.drawnPages).toEqual([1]);
    layer.release(1, second!.doc);
    expect(layer.drawnPages).toEqual([]);
  });
});

describe("hover and clicks", () => {
  // Sentence 0:1 covers units 270–460 × 100–110 (135–230 × 50–55 in the viewport); its hover
  // rectangle reaches 4 units further sideways and a quarter of its height up and down.
  const twoSentences = () => layerWith([[lineBlock("A first sentence of words. A second one on it.", 100)]]);

  it.each<[string, number, number, string | null]>([
    ["inside the second sentence's line", 150, 52, "0:1"],
    ["in its hover rectangle, outside the line", 134, 49, "0:1"],
    ["inside the first sentence's line", 20, 52, "0:0"],
    ["beside both", 250, 52, null],
    ["above both", 150, 40, null],
  ])("hovers the sentence %s", (_, x, y, key) => {
    const { layer } = twoSentences();
    const [{ doc, element }] = drawPages(layer, 1) as [ReturnType<typeof drawPages>[number]];
    layer.pointerAt(0, doc, x, y);
    expect(layer.hoveredKey(0)).toBe(key);
    expect(doc.documentElement.classList.contains("pdf-paragraph-hover")).toBe(key !== null);
    for (const [boxKey, hovered] of classesOf(element, ".pdfParagraphBox", "pdfParagraphBoxHovered"))
      expect(hovered).toBe(boxKey === key);
    for (const [groupKey, hovered] of classesOf(
      element,
      ".pdfParagraphHoverExpansionGroup",
      "pdfParagraphHoverExpansionGroupHovered",
    ))
      expect(hovered).toBe(groupKey === key);
  });

  it("keeps the hovered sentence over a redraw, marks its characters when they are shown, and forgets it on leaving", () => {
    const { layer } = twoSentences();
    layer.setSettings({ characterBoxEnabled: true });
    const [page] = drawPages(layer, 1);
    layer.pointerAt(0, page!.doc, 150, 52);
    page!.redraw();
    expect(classesOf(page!.element, ".pdfParagraphBox", "pdfParagraphBoxHovered")).toEqual([
      ["0:0", false],
      ["0:1", true],
    ]);
    const hoveredCharacters = [...page!.element.querySelectorAll<HTMLElement>(".pdfCharacterBoxHovered")];
    expect(hoveredCharacters.map((c) => Number(c.dataset.characterIndex))).toEqual(
      [...Array(14).keys()].map((i) => i + 22),
    );
    layer.pointerLeft(0, page!.doc);
    expect(layer.hoveredKey(0)).toBeNull();
    expect(page!.element.querySelector(".pdfParagraphBoxHovered, .pdfCharacterBoxHovered")).toBeNull();
    expect(page!.doc.documentElement.classList.contains("pdf-paragraph-hover")).toBe(false);
  });

  it("makes a clicked sentence the page's only active one and starts reading at it", () => {
    const { layer, redraws } = layerWith([
      [
        lineBlock("A first sentence of words. A second one on it.", 100),
        lineBlock("Another block of text here.", 200),
      ],
    ]);
    const clicks: unknown[] = [];
    layer.clickHandler = (detail) => clicks.push(detail);
    layer.highlightParagraph(0, 50, "Another block of text here.");
    const [page] = drawPages(layer, 1);
    const click = (x: number, y: number) => {
      const event = new MouseEvent("click", { clientX: x, clientY: y, bubbles: true, cancelable: true });
      page!.doc.body.dispatchEvent(event);
      return event.defaultPrevented;
    };
    const before = redraws.length;
    expect(click(150, 52)).toBe(true);
    expect(clicks).toEqual([{ sectionIndex: 0, textOffset: 27 }]);
    expect([...layer.state(0).blocks]).toEqual([0]);
    expect([...layer.state(0).segments]).toEqual(["0:1"]);
    expect(redraws.slice(before)).toEqual([[0]]);
    expect(click(250, 150)).toBe(false);
    expect(clicks).toHaveLength(1);
  });

  it("starts at the paragraph without sentence boxes, and leaves links and text selections alone", () => {
    const { layer } = layerWith([[lineBlock("Some words. And more words in here.", 100)]]);
    layer.setSettings({ paragraphSplitEnabled: false });
    const clicks: unknown[] = [];
    layer.clickHandler = (detail) => clicks.push(detail);
    // The window's own document: only a document with a window has a selection.
    const element = document.createElement("div");
    const link = document.createElement("a");
    document.body.append(element, link);
    layer.draw(document, element, 0, { width: 300, height: 400 });
    const click = (target: Element) =>
      target.dispatchEvent(
        new MouseEvent("click", { clientX: 20, clientY: 52, bubbles: true, cancelable: true }),
      );
    click(link);
    const range = document.createRange();
    range.selectNodeContents(link.appendChild(document.createTextNode("selected")));
    document.getSelection()!.addRange(range);
    click(document.body);
    expect(clicks).toEqual([]);
    document.getSelection()!.removeAllRanges();
    click(document.body);
    expect(clicks).toEqual([{ sectionIndex: 0, textOffset: 0 }]);
    expect(layer.state(0).segments.size).toBe(0);
    element.remove();
    link.remove();
  });

  it("marks both ends of a continuation and the other end of a hovered one", () => {
    const { layer } = layerWith(
      [
        [lineBlock("It starts on the bottom of page three", 700)],
        [lineBlock("and ends on page four.", 10), lineBlock("Another paragraph follows here.", 40)],
      ],
      true,
    );
    const [first, second] = drawPages(layer, 2);
    expect(classesOf(first!.element, ".pdfParagraphBox", "pdfParagraphBoxConnected")).toEqual([
      ["0:0", true],
    ]);
    expect(classesOf(second!.element, ".pdfParagraphBox", "pdfParagraphBoxConnected")).toEqual([
      ["0:0", true],
      ["1:0", false],
    ]);
    layer.pointerAt(0, first!.doc, 20, 352);
    expect(layer.hoveredContinuation).toEqual({
      relation: "from",
      sourcePage: 0,
      partnerPage: 1,
      partnerKey: "0:0",
    });
    expect(classesOf(second!.element, ".pdfParagraphBox", "pdfParagraphBoxConnectedHover")).toEqual([
      ["0:0", true],
      ["1:0", false],
    ]);
    expect(
      classesOf(
        second!.element,
        ".pdfParagraphHoverExpansionGroup",
        "pdfParagraphHoverExpansionGroupConnectedHover",
      ),
    ).toEqual([
      ["0:0", true],
      ["1:0", false],
    ]);
    layer.pointerAt(1, second!.doc, 20, 7);
    expect(layer.hoveredContinuation).toEqual({
      relation: "to",
      sourcePage: 1,
      partnerPage: 0,
      partnerKey: "0:0",
    });
    expect(second!.element.querySelector(".pdfParagraphBoxConnectedHover")).toBeNull();
    expect(classesOf(first!.element, ".pdfParagraphBox", "pdfParagraphBoxConnectedHover")).toEqual([
      ["0:0", true],
    ]);
    layer.pointerLeft(1, second!.doc);
    expect(layer.hoveredContinuation).toBeNull();
    expect(first!.element.querySelector(".pdfParagraphBoxConnectedHover")).toBeNull();
  });
});
