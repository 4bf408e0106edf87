import { describe, expect, it, vi } from "vitest";
import { BookProgressModel, TocLocator } from "@/engine/progress";
import { NavigationHistory } from "@/engine/history";
import { mapTextOffset, textNodes, walkText } from "@/engine/text";
import { rewriteStyleSheet } from "@/engine/styles";
import {
  defaultTranslationConfig,
  documentFilter,
  resolveCFIInDocument,
  translationFilter,
} from "@/engine/translation";
import * as CFI from "@/engine/cfi";
import type { TOCItem } from "@/engine/types";

describe("BookProgressModel", () => {
  const sections = [
    { size: 3000 },
    { size: 0 },
    { size: 1500, linear: "no" },
    { size: 1500 },
    { size: 1500 },
  ];
  const model = new BookProgressModel(sections);

  it("weighs linear sections by size", () => {
    expect(model.sizes).toEqual([3000, 0, 0, 1500, 1500]);
    expect(model.sectionFractions).toEqual([0, 0.5, 0.5, 0.5, 0.75, 1]);
  });

  it("computes fraction, locations and time", () => {
    expect(model.getProgress(3, 0.5, 0.25)).toEqual({
      fraction: (3000 + 750 + 375) / 6000,
      location: { current: Math.floor(3750 / 1500), next: Math.floor(4125 / 1500), total: 4 },
      time: { section: (0.5 * 1500) / 1600, total: (6000 - 3750) / 1600 },
    });
  });

  it.each([
    [-1, [0, 0]],
    [0, [0, 0]],
    [1, [4, 1]],
    [2, [4, 1]],
    [0.25, [0, 0.5]],
    [0.5, [3, 0]],
    [0.875, [4, 0.5]],
  ])("places fraction %s in section and fraction %j", (fraction, [index, inSection]) => {
    const [i, f] = model.getSection(fraction);
    expect(i).toBe(index);
    expect(f).toBeCloseTo(inSection!, 10);
  });

  it("skips a zero-size section at the start of a fraction forwards", () => {
    const m = new BookProgressModel([{ size: 100 }, { size: 0 }, { size: 100 }]);
    expect(m.getSection(0.5)[0]).toBe(2);
  });
});

describe("TocLocator", () => {
  const doc = new DOMParser().parseFromString(
    `<html xmlns="http://www.w3.org/1999/xhtml"><body><p>pre</p><h1 id="a">A</h1><p>one</p><h2 id="b">B</h2><p>two</p></body></html>`,
    "application/xhtml+xml",
  );
  const toc = (): TOCItem[] => [
    { label: "Intro", href: "s0.xhtml", subitems: null },
    {
      label: "A",
      href: "s1.xhtml#a",
      subitems: [{ label: "B", href: "s1.xhtml#b", subitems: null }],
    },
    { label: "C", href: "s3.xhtml", subitems: null },
  ];
  const book = {
    sections: [{ id: "s0.xhtml" }, { id: "s1.xhtml" }, { id: "s2.xhtml" }, { id: "s3.xhtml" }],
    splitTOCHref: (href: string) => href.split("#") as [string, string | undefined],
    getTOCFragment: (d: Document, id: string) => d.getElementById(id),
  };
  const rangeAt = (node: Node, offset: number) => {
    const range = doc.createRange();
    range.setStart(node, offset);
    return range;
  };

  it("numbers items depth first and finds the item of a position", async () => {
    const items = toc();
    const locator = await TocLocator.create(items, book);
    expect([items[0]!.id, items[1]!.id, items[1]!.subitems![0]!.id, items[2]!.id]).toEqual([0, 1, 2, 3]);
    expect(locator.getProgress(0)?.label).toBe("Intro");
    expect(locator.getProgress(1)?.label).toBe("A");
    const [pre, , p1, , p2] = [...doc.body.childNodes];
    expect(locator.getProgress(1, rangeAt(p1!.firstChild!, 1))?.label).toBe("A");
    expect(locator.getProgress(1, rangeAt(p2!.firstChild!, 1))?.label).toBe("B");
    expect(locator.getProgress(1, rangeAt(pre!.firstChild!, 1))?.label).toBe("Intro");
    expect(locator.getProgress(2, rangeAt(p2!.firstChild!, 1))?.label).toBe("B");
    expect(locator.getProgress(3)?.label).toBe("C");
  });

  it("gives null without a group", async () => {
    const locator = await TocLocator.create([{ label: "C", href: "s3.xhtml", subitems: null }], book);
    expect(locator.getProgress(0)).toBeNull();
    expect((await TocLocator.create(undefined, book)).getProgress(0)).toBeNull();
  });
});

describe("NavigationHistory", () => {
  it("pushes, ignores duplicates, goes back and forward with events", () => {
    const history = new NavigationHistory();
    const pops: unknown[] = [];
    const changes = vi.fn();
    history.addEventListener("popstate", (e) => pops.push((e as CustomEvent).detail.state));
    history.addEventListener("index-change", changes);
    expect(history.index).toBe(-1);
    history.pushState("epubcfi(/6/2)");
    history.pushState("epubcfi(/6/2)");
    expect(history.states).toHaveLength(1);
    history.pushState({ fraction: 0.5 });
    history.pushState({ fraction: 0.5 });
    expect(history.states).toHaveLength(2);
    history.pushState("epubcfi(/6/4)");
    expect(changes).toHaveBeenCalledTimes(3);
    history.back();
    history.back();
    expect(pops).toEqual([{ fraction: 0.5 }, "epubcfi(/6/2)"]);
    expect(history.canGoBack).toBe(false);
    expect(history.canGoForward).toBe(true);
    history.pushState("epubcfi(/6/8)");
    expect(history.states).toEqual(["epubcfi(/6/2)", "epubcfi(/6/8)"]);
    history.replaceState("epubcfi(/6/10)");
    expect(history.states[1]).toBe("epubcfi(/6/10)");
    history.forward();
    expect(history.index).toBe(1);
    history.clear();
    expect(history.index).toBe(-1);
    expect(history.canGoBack).toBe(false);
  });
});

describe("text walker and offsets", () => {
  const html = () =>
    new DOMParser().parseFromString(
      `<body><p>Hello <b>brave</b> world</p><script>no</script><style>no</style><p>again</p></body>`,
      "text/html",
    );

  it("walks text below a document, without script and style", () => {
    expect(textNodes(html()).map((n) => n.nodeValue)).toEqual(["Hello ", "brave", " world", "again"]);
  });

  it("keeps only nodes inside a range", () => {
    const doc = html();
    const range = doc.createRange();
    range.setStart(doc.querySelector("b")!.firstChild!, 1);
    range.setEnd(doc.querySelectorAll("p")[1]!.firstChild!, 0);
    expect(textNodes(range).map((n) => n.nodeValue)).toEqual(["brave", " world", "again"]);
  });

  it("hands texts and a range factory to a matcher", () => {
    const doc = html();
    const matcher = function* (
      strs: string[],
      makeRange: (a: number, b: number, c: number, d: number) => Range,
    ) {
      const i = strs.indexOf("brave");
      yield makeRange(i, 0, i + 1, 3).toString();
    };
    expect([...walkText(doc, matcher)]).toEqual(["brave wo"]);
  });

  it.each([
    [0, 5, "Hello", "Hello "],
    [6, 5, "brave", "brave"],
    [4, 4, "o br", "brave"],
    [12, 5, "world", " world"],
  ])("maps offset %s length %s", (offset, length, text, endText) => {
    const doc = html();
    const range = doc.createRange();
    range.selectNodeContents(doc.querySelector("p")!);
    const span = mapTextOffset(range, offset, length)!;
    const r = doc.createRange();
    r.setStart(span.startNode, span.startNodeOffset);
    r.setEnd(span.node, span.offset);
    expect(r.toString()).toBe(text);
    expect(span.node.nodeValue).toBe(endText);
    expect(span.parentElement).toBe(span.node.parentElement);
  });

  it.each([
    [0, 0],
    [-1, 2],
    [1.5, 2],
    [0, 100],
    [Number.MAX_SAFE_INTEGER + 1, 1],
  ])("gives null for offset %s length %s", (offset, length) => {
    const doc = html();
    const range = doc.createRange();
    range.selectNodeContents(doc.querySelector("p")!);
    expect(mapTextOffset(range, offset, length)).toBeNull();
  });

  it("clips the first and last node to the range", () => {
    const doc = html();
    const range = doc.createRange();
    range.setStart(doc.querySelector("p")!.firstChild!, 2);
    range.setEnd(doc.querySelector("b")!.firstChild!, 3);
    const span = mapTextOffset(range, 0, 5)!;
    expect(span.startNodeOffset).toBe(2);
    expect(span.node.nodeValue).toBe("brave");
    expect(span.offset).toBe(1);
  });
});

describe("style-sheet rewriting", () => {
  it.each([
    ["h1 { page-break-before: always }", "h1 { -webkit-column-break-before: always }"],
    [
      "p{page-break-after:avoid;page-break-inside: avoid}",
      "p{-webkit-column-break-after:avoid;-webkit-column-break-inside: avoid}",
    ],
    [
      "p { break-before: page; break-after: avoid-page }",
      "p { break-before: column; break-after: avoid-column }",
    ],
    [
      "p { -epub-writing-mode: vertical-rl;-EPUB-hyphens: auto }",
      "p { writing-mode: vertical-rl;hyphens: auto }",
    ],
    ["p { break-inside: avoid }", "p { break-inside: avoid }"],
    ["a.-epub-x { color: red }", "a.-epub-x { color: red }"],
  ])("rewrites %s", (input, output) => {
    expect(rewriteStyleSheet(input)).toBe(output);
  });
});

describe("translation-aware CFI resolution", () => {
  const config = defaultTranslationConfig();
  const build = () =>
    new DOMParser().parseFromString(
      `<html xmlns="http://www.w3.org/1999/xhtml"><body><p id="p1">Hello world</p><p id="p2">Second paragraph</p></body></html>`,
      "application/xhtml+xml",
    );
  const translate = (doc: Document, p: Element, text: string) => {
    const br = doc.createElementNS("http://www.w3.org/1999/xhtml", "br");
    const span = doc.createElementNS("http://www.w3.org/1999/xhtml", "span");
    span.setAttribute("data-translation", "yes");
    span.textContent = text;
    p.append(br, span);
    return span;
  };
  const rangeOf = (doc: Document, node: Node, start: number, endNode: Node, end: number) => {
    const r = doc.createRange();
    r.setStart(node, start);
    r.setEnd(endNode, end);
    return r;
  };

  it("resolves a CFI computed before a translation was inserted to the same text", () => {
    const doc = build();
    const p1 = doc.getElementById("p1")!;
    const cfi = CFI.fromRange(rangeOf(doc, p1.firstChild!, 6, p1.firstChild!, 11));
    translate(doc, p1, "Bonjour le monde");
    expect(resolveCFIInDocument(doc, cfi, { config })!.toString()).toBe("world");
    expect(
      CFI.fromRange(rangeOf(doc, p1.firstChild!, 6, p1.firstChild!, 11), translationFilter(config)),
    ).toBe(cfi);
  });

  it("leaves the filter out only in a document without translation content, where it keeps every node", () => {
    const doc = new DOMParser().parseFromString(
      `<html xmlns="http://www.w3.org/1999/xhtml"><body><h1>T <em>one</em></h1><p>a <b>b</b> c<br/>d</p>` +
        `<div><p>e<span> f</span></p>g <!-- h --> i</div></body></html>`,
      "application/xhtml+xml",
    );
    const filter = translationFilter(config);
    expect(documentFilter(doc, filter, config)).toBeUndefined();
    // Every span between two text places has the same CFI with the filter and without it.
    const texts = textNodes(doc);
    let compared = 0;
    for (const [a, start] of texts.entries())
      for (const end of texts.slice(a)) {
        const range = rangeOf(doc, start, 0, end, end.length);
        expect(CFI.fromRange(range)).toBe(CFI.fromRange(range, filter));
        compared++;
      }
    expect(compared).toBeGreaterThan(20);
    translate(doc, doc.querySelector("p")!, "x");
    expect(documentFilter(doc, filter, config)).toBe(filter);
    // Names and values a plain selector cannot spell keep the filter.
    for (const [attrName, attrValue, marked] of [
      ["data-t.r", 'a"] , [b', true],
      ["data-t:2", "1\\", true],
      ["data-t", "other", false],
      ["data-T_2", "yes-1", true],
    ] as const) {
      const own = { ...config, attrName, attrValue };
      const tagged = new DOMParser().parseFromString("<p>z</p>", "text/html");
      tagged.querySelector("p")!.setAttribute(attrName, attrValue.replace("other", "yes"));
      const ownFilter = translationFilter(own);
      expect(documentFilter(tagged, ownFilter, own) === ownFilter, `${attrName} ${attrValue}`).toBe(marked);
    }
    expect(documentFilter(doc, undefined, config)).toBeUndefined();
  });

  it("resolves a CFI whose end went with an absent translation to the end of the paragraph", () => {
    const doc = build();
    const p1 = doc.getElementById("p1")!;
    const span = translate(doc, p1, "Bonjour le monde");
    const cfi = CFI.fromRange(rangeOf(doc, p1.firstChild!, 6, span.firstChild!, 4));
    span.previousSibling!.remove();
    span.remove();
    const logs: unknown[][] = [];
    const logger = { debug() {}, info() {}, warn: (...a: unknown[]) => logs.push(a), error() {} };
    expect(resolveCFIInDocument(doc, cfi, { config, logger })!.toString()).toBe("world");
  });

  it("places a CFI wholly inside translation text at the next original text", () => {
    const doc = build();
    const p1 = doc.getElementById("p1")!;
    const span = translate(doc, p1, "Bonjour le monde");
    const cfi = CFI.fromRange(rangeOf(doc, span.firstChild!, 0, span.firstChild!, 4));
    span.previousSibling!.remove();
    span.remove();
    const range = resolveCFIInDocument(doc, cfi, { config })!;
    expect(range.collapsed).toBe(true);
    expect(range.startContainer.nodeValue).toBe("Hello world");
  });

  it("does nothing more than the strict resolution when disabled", () => {
    const doc = build();
    expect(
      resolveCFIInDocument(doc, "epubcfi(/4/2/9:0)", { config: { ...config, enabled: false } }),
    ).toBeNull();
    expect(resolveCFIInDocument(doc, "garbage", { config })).toBeNull();
  });
});
