import { describe, expect, it } from "vitest";
import { SectionWindows, WINDOW_CHARS, WINDOWED_ABOVE } from "@/engine/sectionWindows";

const PARAGRAPH = "x".repeat(999);

function documentOf(body: string): Document {
  const doc = document.implementation.createHTMLDocument("");
  doc.body.innerHTML = body;
  return doc;
}

const paragraphs = (count: number, from = 0) =>
  Array.from({ length: count }, (_, i) => `<p id="p${from + i}">${PARAGRAPH}</p>`).join("");

const hidden = (element: Element | null) => (element as HTMLElement).style.display === "none";
const perWindow = Math.floor(WINDOW_CHARS / PARAGRAPH.length);

describe("section windows", () => {
  it("leaves a section of ordinary length whole", () => {
    const count = Math.floor(WINDOWED_ABOVE / PARAGRAPH.length);
    expect(SectionWindows.create(documentOf(paragraphs(count)))).toBeNull();
  });

  it.each([
    ["paragraphs in the body", (n: number) => paragraphs(n), 0],
    [
      "paragraphs in one wrapper",
      (n: number) => `<div><h1>Title</h1><section>${paragraphs(n)}</section></div>`,
      1,
    ],
  ])("cuts %s into windows and shows one at a time", (_name, body, offset) => {
    const count = perWindow * 3 + 10;
    const doc = documentOf(body(count));
    const windows = SectionWindows.create(doc)!;
    expect(windows.count).toBe(4);
    expect(windows.current).toBe(0);
    const first = doc.getElementById("p0");
    const third = doc.getElementById(`p${perWindow * 2 + 5}`)!;
    expect([hidden(first), hidden(third)]).toEqual([false, true]);
    // Containers that were cut are never hidden; their small children are units.
    expect(hidden(doc.body.firstElementChild)).toBe(false);
    expect(windows.shown()).toHaveLength(perWindow + offset);
    expect(windows.windowOf(third.firstChild!)).toBe(2);
    expect(windows.show(2)).toBe(true);
    expect([hidden(first), hidden(third)]).toEqual([true, false]);
    expect(windows.show(2)).toBe(false);
  });

  it("maps fractions between the section and its windows, seamlessly at their edges", () => {
    const windows = SectionWindows.create(documentOf(paragraphs(perWindow * 4)))!;
    expect(windows.locate(0)).toEqual([0, 0]);
    expect(windows.locate(1)).toEqual([3, 1]);
    for (let i = 0; i < windows.count; i++) {
      const [start, startShare] = windows.locate(windows.edge(i, 0));
      const [end, endShare] = windows.locate(windows.edge(i, 1));
      expect([start, end]).toEqual([i, i]);
      expect(startShare).toBeLessThan(0.01);
      expect(endShare).toBeGreaterThan(0.99);
    }
    windows.show(1);
    expect(windows.fractionOf(0).fraction).toBeCloseTo(0.25);
    expect(windows.fractionOf(1, 0.5)).toEqual({ fraction: 0.5, size: 0.125 });
  });

  it("gives a shown unit back its own display and keeps an uncuttable one whole", () => {
    const huge = `<p id="huge">${"y".repeat(WINDOW_CHARS * 2)}</p>`;
    const own = `<div id="own" style="display: flex"><span>${PARAGRAPH}</span></div>`;
    const doc = documentOf(own + huge + paragraphs(perWindow));
    const windows = SectionWindows.create(doc)!;
    const [element, big] = [doc.getElementById("own")!, doc.getElementById("huge")!];
    expect(windows.windowOf(big)).toBe(1);
    expect(hidden(big)).toBe(true);
    windows.show(1);
    expect(windows.shown()).toEqual([big]);
    expect(hidden(element)).toBe(true);
    windows.show(0);
    expect(element.style.display).toBe("flex");
    expect(hidden(big)).toBe(true);
  });
});
