import { describe, expect, it } from "vitest";
import * as CFI from "@/engine/cfi";

// The standard's sample content document.
const CHAPTER = `<html xmlns="http://www.w3.org/1999/xhtml"><head><title>c</title></head><body id="body01">
<p>one</p><p>two</p><p>three</p><p>four</p><p id="para05">xxx<em>yyy</em>0123456789</p>
<p>six</p><p>seven</p><img id="svgimg" src="foo.svg" alt="x"/><p>nine</p></body></html>`;

const PACKAGE = `<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="bookid">
<metadata/><manifest/><spine><itemref id="introref" idref="intro"/><itemref id="chap01ref" idref="chap01"/></spine></package>`;

const parseXHTML = (text: string): Document => new DOMParser().parseFromString(text, "application/xhtml+xml");

const chapter = (): Document => parseXHTML(CHAPTER);
const para05 = (doc: Document): Element => doc.getElementById("para05")!;

describe("parse and print", () => {
  it.each([
    "epubcfi(/6/4[chap01ref]!/4[body01]/10[para05]/3:10)",
    "epubcfi(/6/4[chap01ref]!/4[body01]/16[svgimg])",
    "epubcfi(/6/4[chap01ref]!/4[body01]/10[para05]/1:0)",
    "epubcfi(/6/4[chap01ref]!/4[body01]/10[para05]/2/1:3)",
    "epubcfi(/6/4[chap01ref]!/4[body01]/10[para05],/2/1:1,/3:4)",
    "epubcfi(/6/4!/4/2~23.5)",
    "epubcfi(/6/4!/4/2@100:200)",
    "epubcfi(/6/4!/4/2~23.5@5.75:97.6)",
    "epubcfi(/6/4[chap01ref]!/4[body01]/10[para05]/3:10[yyy,zzz;s=b])",
    "epubcfi(/6/4[chap01ref]!/4[body01]/10[para^[05^]]/3:10)",
  ])("round-trips %s", (cfi) => {
    const parsed = CFI.parse(cfi);
    expect(parsed).not.toBeNull();
    expect(CFI.toString(parsed!)).toBe(cfi);
  });

  it("reads steps, ids, offsets and assertions", () => {
    const parsed = CFI.parse(
      "epubcfi(/6/4[chap01ref]!/4[body01]/10[para05]/3:10[yyy,zzz;s=b])",
    ) as CFI.CFIPath;
    expect(parsed).toHaveLength(2);
    expect(parsed[0]).toEqual([{ index: 6 }, { index: 4, id: "chap01ref" }]);
    expect(parsed[1]![1]).toEqual({ index: 10, id: "para05" });
    expect(parsed[1]![2]).toEqual({ index: 3, offset: 10, text: ["yyy", "zzz"], side: "b" });
  });

  it("keeps escaped characters literal", () => {
    const parsed = CFI.parse("epubcfi(/6/4[a^,b^;c^^d]!/2)") as CFI.CFIPath;
    expect(parsed[0]![1]!.id).toBe("a,b;c^d");
  });

  it("moves an offset-only range start onto the parent's last step", () => {
    const parsed = CFI.parse("epubcfi(/6/4!/4/10/3,:1,:4)") as CFI.CFIRange;
    expect(parsed.start).toEqual([[{ index: 3, offset: 1 }]]);
    expect(parsed.end).toEqual([[{ index: 3, offset: 4 }]]);
  });

  it("tells CFIs by their wrapper", () => {
    expect(CFI.isCFI("epubcfi(/6/4)")).toBe(true);
    expect(CFI.isCFI("epubcfi(/6/4")).toBe(false);
    expect(CFI.isCFI(42)).toBe(false);
  });
});

describe("hostile CFIs give null", () => {
  const huge = "epubcfi(" + "/2".repeat(50_000) + ")";
  const manySteps = "epubcfi(" + "/2".repeat(CFI.MAX_CFI_STEPS + 1) + ")";
  const indirected = "epubcfi(" + Array.from({ length: 100 }, () => "/2").join("!") + ")";
  it.each([
    ["empty", ""],
    ["no steps", "epubcfi()"],
    ["non-numeric", "epubcfi(/6/x!/4)"],
    ["negative", "epubcfi(/6/-4)"],
    ["huge number", "epubcfi(/6/99999999999999999999999999999999999999)"],
    ["number past the index limit", "epubcfi(/6/4294967296)"],
    ["huge", huge],
    ["too many steps", manySteps],
    ["deeply indirected", indirected],
    ["unterminated assertion", "epubcfi(/6/4[abc)"],
    ["two commas", "epubcfi(/6/4,/2)"],
    ["four parts", "epubcfi(/6,/2,/4,/6)"],
    ["stray characters", "epubcfi(/6/4 /2)"],
    ["spatial without y", "epubcfi(/6/4@12)"],
    ["nul", "epubcfi(/6/4[a\u0000b])"],
    ["double offset", "epubcfi(/6/4:1:2)"],
  ])("%s", (_name, cfi) => {
    const started = performance.now();
    expect(CFI.parse(cfi)).toBeNull();
    expect(CFI.toRange(chapter(), cfi)).toBeNull();
    expect(performance.now() - started).toBeLessThan(1_000);
  });

  it("deep but valid paths that lead nowhere throw CFIError strictly and give null leniently", () => {
    const cfi = "epubcfi(" + "/4".repeat(500) + ")";
    expect(() => CFI.toRange(chapter(), cfi)).toThrow(CFI.CFIError);
    expect(CFI.toRange(chapter(), "epubcfi(/99)", () => CFI.filters.ACCEPT)).toBeNull();
  });
});

describe("compare", () => {
  const ordered = [
    "epubcfi(/6/2!/4/2/1:0)",
    "epubcfi(/6/4[chap01ref]!/4[body01]/10[para05]/1:0)",
    "epubcfi(/6/4[chap01ref]!/4[body01]/10[para05]/1:2)",
    "epubcfi(/6/4[chap01ref]!/4[body01]/10[para05]/2/1:3)",
    "epubcfi(/6/4[chap01ref]!/4[body01]/10[para05]/3:10)",
    "epubcfi(/6/4[chap01ref]!/4[body01]/16[svgimg])",
    "epubcfi(/6/6!/4/2/1:0)",
  ];
  it("sorts by step index and then by the last step's offset", () => {
    const shuffled = [...ordered].reverse();
    expect(shuffled.sort(CFI.compare)).toEqual(ordered);
  });
  it("compares ranges by start and then by end", () => {
    const a = "epubcfi(/6/4!/4/10,/1:0,/1:2)";
    const b = "epubcfi(/6/4!/4/10,/1:0,/3:1)";
    expect(CFI.compare(a, b)).toBe(-1);
    expect(CFI.compare(b, a)).toBe(1);
    expect(CFI.compare(a, a)).toBe(0);
    expect(CFI.compare("epubcfi(/6/4!/4/10/1:0)", a)).toBe(-1);
  });
  it("collapses ranges to their ends", () => {
    const range = "epubcfi(/6/4!/4/10,/2/1:1,/3:4)";
    expect(CFI.collapse(range)).toBe("epubcfi(/6/4!/4/10/2/1:1)");
    expect(CFI.collapse(range, true)).toBe("epubcfi(/6/4!/4/10/3:4)");
    expect(CFI.collapse("epubcfi(/6/4)")).toBe("epubcfi(/6/4)");
  });
});

describe("ranges", () => {
  it("resolves the standard's examples in the sample document", () => {
    const doc = chapter();
    const p = para05(doc);
    const text = (cfi: string) => CFI.toRange(doc, cfi)!;
    const a = text("epubcfi(/6/4[chap01ref]!/4[body01]/10[para05]/3:10)");
    expect(a.startContainer).toBe(p.lastChild);
    expect(a.startOffset).toBe(10);
    const b = text("epubcfi(/6/4[chap01ref]!/4[body01]/10[para05]/2/1:3)");
    expect(b.startContainer).toBe(p.querySelector("em")!.firstChild);
    expect(b.startOffset).toBe(3);
    const img = text("epubcfi(/6/4[chap01ref]!/4[body01]/16[svgimg])");
    expect(img.startContainer).toBe(doc.body);
    expect(doc.body.childNodes[img.startOffset]).toBe(doc.getElementById("svgimg"));
    const r = text("epubcfi(/6/4[chap01ref]!/4[body01]/10[para05],/2/1:1,/3:4)");
    expect(r.toString()).toBe("yy0123");
  });

  it("prefers an id assertion over the step index", () => {
    const doc = chapter();
    doc.body.insertBefore(doc.createElementNS("http://www.w3.org/1999/xhtml", "p"), doc.body.firstChild);
    const r = CFI.toRange(doc, "epubcfi(/4[body01]/10[para05]/3:2)")!;
    expect(r.startContainer).toBe(para05(doc).lastChild);
  });

  it.each([
    ["a text range", (d: Document) => [para05(d).lastChild!, 2, para05(d).lastChild!, 7] as const],
    ["across elements", (d: Document) => [para05(d).firstChild!, 1, para05(d).lastChild!, 4] as const],
    ["collapsed", (d: Document) => [para05(d).lastChild!, 3, para05(d).lastChild!, 3] as const],
    ["element boundaries", (d: Document) => [d.body, 1, d.body, 5] as const],
    ["end of body", (d: Document) => [d.body, 0, d.body, d.body.childNodes.length] as const],
  ])("round-trips %s", (_name, make) => {
    const doc = chapter();
    const [sc, so, ec, eo] = make(doc);
    const range = doc.createRange();
    range.setStart(sc, so);
    range.setEnd(ec, eo);
    const cfi = CFI.fromRange(range);
    expect(CFI.parse(cfi)).not.toBeNull();
    const back = CFI.toRange(doc, cfi)!;
    expect(back.toString()).toBe(range.toString());
    expect(CFI.fromRange(back)).toBe(cfi);
  });

  it("counts a run of adjacent text and CDATA nodes as one position", () => {
    const doc = chapter();
    const p = para05(doc);
    p.appendChild(doc.createTextNode("ABC"));
    const range = doc.createRange();
    range.setStart(p.lastChild!, 1);
    range.collapse(true);
    expect(CFI.fromRange(range)).toBe("epubcfi(/4[body01]/10[para05]/3:11)");
    expect(CFI.toRange(doc, "epubcfi(/4/10/3:11)")!.startContainer).toBe(p.lastChild);
  });

  it("factors common steps out as the parent", () => {
    const doc = chapter();
    const p = para05(doc);
    const range = doc.createRange();
    range.setStart(p.firstChild!, 1);
    range.setEnd(p.lastChild!, 4);
    expect(CFI.fromRange(range)).toBe("epubcfi(/4[body01]/10[para05],/1:1,/3:4)");
  });

  it.each([
    ["epubcfi(/6/4[chap01ref])", "epubcfi(/4/10,/1:1,/3:4)"],
    ["/6/4", "epubcfi(/4/10)"],
    ["epubcfi()", "epubcfi(/4/10)"],
    ["epubcfi(/6/4)", ""],
  ])("joins a base %s and an in-document CFI %s by indirection", (base, cfi) => {
    expect(CFI.underBase(base)(cfi)).toBe(CFI.joinIndir(base, cfi));
  });

  it("joins a base and an in-document CFI by indirection", () => {
    expect(CFI.joinIndir("epubcfi(/6/4[chap01ref])", "epubcfi(/4/10,/1:1,/3:4)")).toBe(
      "epubcfi(/6/4[chap01ref]!/4/10,/1:1,/3:4)",
    );
  });

  it("gives base CFIs of spine items and placeholders", () => {
    const pkg = new DOMParser().parseFromString(PACKAGE, "application/xml");
    const refs = [...pkg.getElementsByTagName("itemref")];
    expect(CFI.fromElements(refs)).toEqual(["epubcfi(/6/2[introref])", "epubcfi(/6/4[chap01ref])"]);
    expect(CFI.toElement(pkg, (CFI.parse("epubcfi(/6/4[chap01ref])") as CFI.CFIPath)[0]!)).toBe(refs[1]);
    expect(CFI.fake.fromIndex(3)).toBe("epubcfi(/6/8)");
    expect(CFI.fake.toIndex((CFI.parse("epubcfi(/6/8)") as CFI.CFIPath)[0]!)).toBe(3);
  });

  it("drops rejected and flattens skipped nodes under a filter", () => {
    const doc = chapter();
    const p = para05(doc);
    const before = doc.createRange();
    before.setStart(p.lastChild!, 2);
    before.setEnd(p.lastChild!, 5);
    const cfi = CFI.fromRange(before);
    const note = doc.createElementNS("http://www.w3.org/1999/xhtml", "span");
    note.setAttribute("data-translation", "yes");
    note.textContent = "translated";
    p.insertBefore(note, p.firstChild);
    const filter = (node: Node) =>
      node.nodeType === 1 && (node as Element).getAttribute("data-translation") === "yes"
        ? CFI.filters.REJECT
        : CFI.filters.ACCEPT;
    const after = CFI.toRange(doc, cfi, filter)!;
    expect(after.toString()).toBe("234");
    const range = doc.createRange();
    range.setStart(p.lastChild!, 2);
    range.setEnd(p.lastChild!, 5);
    expect(CFI.fromRange(range, filter)).toBe(cfi);
  });

  describe("a text span's CFI is its range's", () => {
    const MIXED = `<html xmlns="http://www.w3.org/1999/xhtml"><body id="b"><p id="a">one <em>two</em> three</p>
<div><span data-translation="yes">gone</span><span data-skip="">sk<i>ip</i></span>tail</div>
<p>x<![CDATA[cd]]>y<b data-translation="yes">no</b>z</p><br/><p data-translation="yes">hidden</p></body></html>`;
    const byAttribute = (node: Node) =>
      node.nodeType !== 1
        ? CFI.filters.ACCEPT
        : (node as Element).hasAttribute("data-skip")
          ? CFI.filters.SKIP
          : (node as Element).getAttribute("data-translation") === "yes"
            ? CFI.filters.REJECT
            : CFI.filters.ACCEPT;
    const skipRoot = (node: Node) =>
      (node as Element).localName === "html" ? CFI.filters.SKIP : CFI.filters.ACCEPT;
    it.each([
      ["no filter", undefined],
      ["rejecting and skipping", byAttribute],
      ["skipping the document element", skipRoot],
    ] as const)("for every pair of text places, %s", (_, filter) => {
      const doc = parseXHTML(MIXED);
      const walker = doc.createTreeWalker(doc, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_CDATA_SECTION);
      const texts: Text[] = [];
      for (let n = walker.nextNode(); n; n = walker.nextNode()) texts.push(n as Text);
      // jsdom sets no range boundary inside a CDATA section: only its start is taken there.
      const places = texts.flatMap((t) =>
        Array.from({ length: t.nodeType === Node.TEXT_NODE ? t.length + 1 : 1 }, (_, i) => [t, i] as const),
      );
      let compared = 0;
      CFI.withSlotCache(() => {
        for (const [start, so] of places)
          for (const [end, eo] of places) {
            if (start.compareDocumentPosition(end) & Node.DOCUMENT_POSITION_PRECEDING) continue;
            if (start === end && eo < so) continue;
            const outcome = (make: () => string) => {
              try {
                return make();
              } catch (error) {
                return (error as Error).name;
              }
            };
            const range = doc.createRange();
            range.setStart(start, so);
            range.setEnd(end, eo);
            expect(outcome(() => CFI.fromTextSpan(start, so, end, eo, filter))).toBe(
              outcome(() => CFI.fromRange(range, filter)),
            );
            compared++;
          }
      });
      expect(compared).toBeGreaterThan(1000);
    });

    it.each([
      ["in order", (i: number) => i],
      ["in reverse", (i: number) => 299 - i],
      ["back and forth", (i: number) => (i * 97) % 300],
    ] as const)("for the paragraphs of a long body asked %s", (_, nth) => {
      const paragraphs = Array.from({ length: 300 }, (_, i) =>
        i % 7 ? `<p>p${i}</p>` : `<div id="d${i}">d${i}</div>`,
      );
      const doc = parseXHTML(
        `<html xmlns="http://www.w3.org/1999/xhtml"><body>${paragraphs.join("")}</body></html>`,
      );
      const texts = Array.from(doc.body.children, (e) => e.firstChild as Text);
      CFI.withSlotCache(() => {
        for (let i = 0; i < texts.length; i++) {
          const text = texts[nth(i)]!;
          const range = doc.createRange();
          range.setStart(text, 0);
          range.setEnd(text, 2);
          expect(CFI.fromTextSpan(text, 0, text, 2)).toBe(CFI.fromRange(range));
          expect(CFI.textSpansUnder("epubcfi(/6/4)")(text, 0, text, 2)).toBe(
            CFI.underBase("epubcfi(/6/4)")(CFI.fromRange(range)),
          );
        }
      });
    });
  });

  it("reads the outside manager's positions", () => {
    expect(CFI.fromCalibrePos("epubcfi(/4/2/4/10/3:2)")).toBe("epubcfi(/6/4!/4/10/3:2)");
    expect(
      CFI.fromCalibreHighlight({ spine_index: 1, start_cfi: "/2/4/10/1:1", end_cfi: "/2/4/10/3:4" }),
    ).toBe("epubcfi(/6/4!,/4/10/1:1,/4/10/3:4)");
  });
});
