import { afterEach, describe, expect, it } from "vitest";
import { Overlayer, splitByBlocks } from "@/engine/overlayer";

// jsdom lays nothing out: each range reports the rectangles the test gives its start node.
const rectsByNode = new Map<Node, DOMRect[]>();
function stubLayout() {
  const original = Object.getOwnPropertyDescriptor(Range.prototype, "getClientRects");
  Range.prototype.getClientRects = function (this: Range) {
    return (rectsByNode.get(this.startContainer) ?? []) as unknown as DOMRectList;
  };
  restore = () => {
    if (original) Object.defineProperty(Range.prototype, "getClientRects", original);
    else delete (Range.prototype as Partial<Range>).getClientRects;
  };
}
let restore = () => {};
afterEach(() => {
  rectsByNode.clear();
  restore();
});

const rect = (left: number, top: number, width: number, height: number) =>
  ({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top }) as DOMRect;

function doc() {
  const d = new DOMParser().parseFromString(
    "<body><div id='outer'><p id='a'>alpha text</p><p id='b'>beta <em>text</em></p></div><p id='c'></p></body>",
    "text/html",
  );
  return d;
}

const rangeOver = (d: Document, from: string, to: string) => {
  const range = d.createRange();
  range.setStart(d.getElementById(from)!.firstChild!, 0);
  range.setEnd(d.getElementById(to)!.lastChild!, 1);
  return range;
};

describe("Overlayer", () => {
  it("splits a range into one part per innermost block with text", () => {
    const d = doc();
    const parts = splitByBlocks(rangeOver(d, "a", "b"));
    expect(parts.map((p) => p.toString())).toEqual(["alpha text", "beta text"]);
    const inline = d.createRange();
    inline.selectNodeContents(d.querySelector("em")!);
    expect(splitByBlocks(inline).map((p) => p.toString())).toEqual(["text"]);
  });

  it.each([
    [{ x: 10, y: 10 }, "second"],
    [{ x: 0, y: 0 }, "second"],
    [{ x: 50, y: 10 }, "first"],
    [{ x: 100, y: 10 }, null],
    [{ x: 10, y: 40 }, null],
    [{ x: 60, y: 30 }, "first"],
  ])("hit-tests %j newest first, top and left inclusive", (point, key) => {
    stubLayout();
    const d = doc();
    const a = d.getElementById("a")!.firstChild!;
    const b = d.getElementById("b")!.firstChild!;
    rectsByNode.set(a, [rect(0, 0, 100, 20), rect(0, 20, 80, 20)]);
    rectsByNode.set(b, [rect(0, 0, 40, 20)]);
    const overlayer = new Overlayer();
    const first = d.createRange();
    first.selectNodeContents(d.getElementById("a")!);
    first.setStart(a, 0);
    const second = d.createRange();
    second.setStart(b, 0);
    second.setEnd(b, 2);
    overlayer.add("first", first, Overlayer.highlight);
    overlayer.add("second", second, Overlayer.underline);
    const hit = overlayer.hitTest(point);
    expect(hit[0] ?? null).toBe(key);
  });

  it("flags the tail badge, replaces drawings under one key and removes them", () => {
    stubLayout();
    const d = doc();
    const a = d.getElementById("a")!.firstChild!;
    rectsByNode.set(a, [rect(0, 30, 50, 20)]);
    const overlayer = new Overlayer();
    const range = d.createRange();
    range.setStart(a, 0);
    range.setEnd(a, 3);
    overlayer.add("note", range, Overlayer.highlight, { tailBadge: true });
    expect(overlayer.hitTest({ x: 55, y: 20 })).toEqual(["note", range, true]);
    expect(overlayer.hitTest({ x: 10, y: 35 })).toEqual(["note", range, false]);
    overlayer.add("note", range, Overlayer.outline);
    expect(overlayer.element.querySelectorAll("g")).toHaveLength(1);
    expect(overlayer.keys).toEqual(["note"]);
    overlayer.remove("note");
    expect(overlayer.hitTest({ x: 10, y: 35 })).toEqual([]);
    expect(overlayer.element.childNodes).toHaveLength(0);
  });

  it.each(["highlight", "underline", "strikethrough", "squiggly", "outline", "copyImage"] as const)(
    "draws %s as one SVG group",
    (style) => {
      const g = Overlayer[style]([rect(0, 0, 30, 10)], { src: "blob:x", dashed: true });
      expect(g.localName).toBe("g");
    },
  );
});
