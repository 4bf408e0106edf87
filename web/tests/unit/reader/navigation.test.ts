import { describe, expect, it } from "vitest";
import { buildTree, expandToward, flatten, type ContentsItem } from "@/reader/toc/tree";
import { centredScrollTop, isRowVisible, rowWindow } from "@/reader/toc/rowWindow";
import { draggedWidth, sideBarCssWidth } from "@/reader/sidebar/width";
import {
  FOOTNOTE_EXTRACT_FAILED,
  isHiddenNote,
  noteContent,
  noteKindOf,
  noteReferenceOf,
  widenTarget,
} from "@/reader/footnotes/detect";

const item = (label: string, href: string | null, subitems: ContentsItem[] = []): ContentsItem => ({
  label,
  href,
  subitems,
});

const toc = [
  item("Cover", "cover.xhtml"),
  item("Part I", null, [
    item("One", "one.xhtml", [item("One A", "one.xhtml#a"), item("One B", "one.xhtml#b")]),
    item("Two", "two.xhtml"),
    item("Two again", "two.xhtml"),
  ]),
  item("Notes", "notes.xhtml"),
];

describe("contents tree", () => {
  const tree = buildTree(toc);

  it("keys nodes by sibling indexes with depth, position and sibling counts", () => {
    const node = tree.byKey.get("1.0.1")!;
    expect(node.item.label).toBe("One B");
    expect([node.depth, node.position, node.siblingCount]).toEqual([2, 2, 2]);
    expect(node.parent?.key).toBe("1.0");
    expect(tree.byKey.get("2")).toMatchObject({ depth: 0, position: 3, siblingCount: 3 });
  });

  it("maps each href to its first node in document order", () => {
    expect(tree.byHref.get("two.xhtml")?.key).toBe("1.1");
    expect(tree.byHref.has("")).toBe(false);
  });

  it.each([
    [[], ["0", "1", "2"]],
    [["1"], ["0", "1", "1.0", "1.1", "1.2", "2"]],
    [
      ["1", "1.0"],
      ["0", "1", "1.0", "1.0.0", "1.0.1", "1.1", "1.2", "2"],
    ],
    [["1.0"], ["0", "1", "2"]],
  ])("flattens with %j expanded", (expanded, keys) => {
    expect(flatten(tree.roots, new Set(expanded)).map((n) => n.key)).toEqual(keys);
  });

  it("expands toward a node without collapsing anything, and keeps the set when nothing is new", () => {
    const first = expandToward(new Set(["2"]), tree.byHref.get("one.xhtml#b"));
    expect([...first].sort()).toEqual(["1", "1.0", "2"]);
    expect(expandToward(first, tree.byHref.get("one.xhtml#a"))).toBe(first);
  });

  it("builds and flattens contents nested deeper than the call stack", () => {
    let deep: ContentsItem[] = [];
    for (let i = 0; i < 20_000; i++) deep = [item(`n${i}`, `s${i}.xhtml`, deep)];
    const big = buildTree(deep);
    const all = new Set(big.byKey.keys());
    expect(flatten(big.roots, all)).toHaveLength(20_000);
  });
});

describe("row window", () => {
  it.each([
    [0, 370, 37, 5000, [0, 18]],
    [3700, 370, 37, 5000, [92, 118]],
    [5000 * 37 - 370, 370, 37, 5000, [4982, 5000]],
    [0, 370, 37, 3, [0, 3]],
    [0, 370, 37, 0, [0, 0]],
  ])("scrollTop %i in %i px of %i px rows × %i", (top, height, row, count, expected) => {
    const window = rowWindow(top, height, row, count);
    expect(window).toEqual(expected);
    if (count >= 5000) expect(window[1] - window[0]).toBeLessThanOrEqual(Math.ceil(height / row) + 16);
  });

  it.each([
    [100, 37, 370, 5000, 100 * 37 - (370 - 37) / 2],
    [2, 37, 370, 5000, 0],
    [4999, 37, 370, 5000, 5000 * 37 - 370],
    [5, 37, 370, 8, 0],
  ])("centres row %i", (index, row, height, count, expected) => {
    expect(centredScrollTop(index, row, height, count)).toBeCloseTo(expected);
  });

  it("knows whole rows in view", () => {
    expect(isRowVisible(10, 37, 370, 370)).toBe(true);
    expect(isRowVisible(19, 37, 370, 370)).toBe(true);
    expect(isRowVisible(20, 37, 370, 370)).toBe(false);
    expect(isRowVisible(9, 37, 370, 370)).toBe(false);
  });
});

describe("side bar width", () => {
  it.each([
    ["15%", 1200, "clamp(15rem, 15vw, 45vw)"],
    ["22.5%", 1200, "clamp(15rem, 22.5vw, 45vw)"],
    ["", 1200, "clamp(15rem, 15vw, 45vw)"],
    ["300px", 1200, "clamp(15rem, 300px, 45vw)"],
    ["1px; color: red", 1200, "clamp(15rem, 15vw, 45vw)"],
    ["15%", 640, "100%"],
  ])("%j at %i px → %s", (stored, width, css) => {
    expect(sideBarCssWidth(stored, width)).toBe(css);
  });

  it.each([
    [1000, 1000, "45%"],
    [0, 1000, "5%"],
    [333.33, 1000, "33.33%"],
    [123.456, 1000, "12.35%"],
  ])("a drag to %i of %i px gives %s", (x, width, text) => {
    expect(draggedWidth(x, width)).toBe(text);
  });
});

describe("footnotes", () => {
  const page = (html: string) => {
    document.body.innerHTML = html;
    return (id: string) => document.getElementById(id)!;
  };

  it.each([
    ['<a id=l href="#n" role="doc-noteref">1</a>', false, "note"],
    ['<a id=l href="#n" epub:type="noteref">1</a>', false, "note"],
    ['<a id=l href="#n" epub:type="glossref">term</a>', false, "note"],
    ['<sup><a id=l href="#n">1</a></sup>', true, "likely"],
    ['<sup><a id=l href="#n">1</a></sup>', false, "no"],
    ['<a id=l href="#n"><sup>1</sup></a>', true, "likely"],
    ['<a id=l href="#n" style="vertical-align: super">1</a>', true, "likely"],
    ['<a id=l href="#n" style="vertical-align: 4px">1</a>', true, "likely"],
    ['<sup><a id=l href="#r" epub:type="backlink">↩</a></sup>', true, "no"],
    ['<sup><a id=l href="#r" role="doc-backlink">↩</a></sup>', true, "no"],
    ['<a id=l href="next.xhtml">Next chapter</a>', true, "no"],
  ])("%s (detect %s) → %s", (html, detect, expected) => {
    expect(noteReferenceOf(page(html)("l"), { detect })).toBe(expected);
  });

  it("follows when the engine asks", () => {
    expect(noteReferenceOf(page('<a id=l href="x">x</a>')("l"), { detect: false, follow: true })).toBe(
      "note",
    );
  });

  it.each([
    ["<p id=p>text <a id=t></a> more</p>", "p"],
    ["<div id=d><span><b id=t>x</b></span></div>", "d"],
    ["<a id=t></a><p id=next>The note.</p>", "next"],
  ])("widens %s to #%s", (html, id) => {
    const get = page(html);
    expect(widenTarget(get("t"))).toBe(get(id));
  });

  it("fails to extract a note with only inline neighbours", () => {
    const get = page("<a id=t></a><span>inline</span>");
    expect(() => widenTarget(get("t"))).toThrow(FOOTNOTE_EXTRACT_FAILED);
  });

  it.each([
    ["<ol><li id=li><p id=t>note</p></li></ol>", "t", "li"],
    ["<aside id=t><p>note</p></aside>", "t", "t"],
    ["<div class=note id=n><p id=t>note</p></div>", "t", "n"],
    ["<div id=w><p id=t></p>text</div>", "t", "w"],
    ["<div><p id=t>note</p></div>", "t", "t"],
  ])("the content of %s is #%s's", (html, target, expected) => {
    const get = page(html);
    expect(noteContent(get(target))).toBe(get(expected));
  });

  it.each([
    ['<aside id=e epub:type="rearnote"></aside>', "endnote", true],
    ['<aside id=e epub:type="footnote"></aside>', "footnote", true],
    ['<li id=e role="doc-endnote"></li>', "endnote", false],
    ['<li id=e role="doc-biblioentry"></li>', "biblioentry", false],
    ['<dd id=e role="definition"></dd>', "definition", false],
    ["<p id=e></p>", "note", false],
  ])("%s is a %s (hidden %s)", (html, kind, hidden) => {
    const element = page(html)("e");
    expect(noteKindOf(element)).toBe(kind);
    expect(isHiddenNote(element)).toBe(hidden);
  });
});
