import { describe, expect, it } from "vitest";
import { rangeHasTranslation } from "@/engine";

// An original paragraph with its translation appended after a line break, as full-book
// translation inserts it.
const html =
  '<p id="p">Hello world<br data-translation="yes"/><span data-translation="yes" data-translation-lang="fr">' +
  'Bonjour le monde</span></p><p id="q">Next</p>';

function fixture() {
  document.body.innerHTML = html;
  const p = document.getElementById("p")!;
  const original = p.firstChild as Text;
  const translated = p.querySelector("span")!.firstChild as Text;
  const next = document.getElementById("q")!.firstChild as Text;
  return { p, original, translated, next };
}

type Point = [Node, number];

describe("translation in a selection", () => {
  it.each<[string, (f: ReturnType<typeof fixture>) => [Point, Point], boolean]>([
    [
      "original text only",
      (f) => [
        [f.original, 0],
        [f.original, 5],
      ],
      false,
    ],
    [
      "up to the paragraph's end before its translation",
      (f) => [
        [f.original, 6],
        [f.p, 1],
      ],
      false,
    ],
    [
      "ending at the translation's first offset",
      (f) => [
        [f.original, 6],
        [f.translated, 0],
      ],
      false,
    ],
    [
      "into the translation",
      (f) => [
        [f.original, 6],
        [f.translated, 3],
      ],
      true,
    ],
    [
      "inside the translation",
      (f) => [
        [f.translated, 2],
        [f.translated, 7],
      ],
      true,
    ],
    [
      "across it into the next paragraph",
      (f) => [
        [f.original, 0],
        [f.next, 2],
      ],
      true,
    ],
    [
      "from its end into the next paragraph",
      (f) => [
        [f.translated, 16],
        [f.next, 2],
      ],
      false,
    ],
  ])("%s", (_name, points, expected) => {
    const f = fixture();
    const [[startNode, startOffset], [endNode, endOffset]] = points(f);
    const range = document.createRange();
    range.setStart(startNode, startOffset);
    range.setEnd(endNode, endOffset);
    expect(rangeHasTranslation(range)).toBe(expected);
  });
});
