import { describe, expect, it } from "vitest";
import {
  applyRendererSettings,
  bookDirection,
  effectiveGapPercent,
  effectiveViewSettings,
  extraGapPixels,
  gapPixels,
  rendererAttributes,
} from "@/reader/settings/effective";
import { globalViewSettingsOf } from "@/store";

const base = { maxColumnCount: 2, scrolled: false, maxBlockSize: 1440, zoomLevel: 100 };

describe("effective view settings", () => {
  it.each([
    [{ verticalMarginPercent: 35 }, "verticalMarginPercent", 20],
    [{ verticalMarginPercent: "7" }, "verticalMarginPercent", 5],
    [{ gapPercent: 8 }, "gapPercentDouble", 8],
    [{ gapPercent: 30 }, "gapPercentScroll", 20],
    [{ gapPercent: 8, gapPercentSingle: 3 }, "gapPercentSingle", 3],
    [{ gapPercentDouble: -4 }, "gapPercentDouble", 0],
  ])("book settings %j give %s = %d", (viewSettings, field, expected) => {
    const view = effectiveViewSettings({
      globalViewSettings: {},
      isGlobal: false,
      config: { viewSettings },
      isPdf: false,
    });
    expect(view[field]).toBe(expected);
  });

  it("copies the global settings, never sharing them", () => {
    const global = { ...base, ttsConfigs: { ssmlRulesName: [] } };
    const view = effectiveViewSettings({
      globalViewSettings: global,
      isGlobal: true,
      config: {},
      isPdf: false,
    });
    (view.ttsConfigs as { ssmlRulesName: string[] }).ssmlRulesName.push("x");
    expect(global.ttsConfigs.ssmlRulesName).toEqual([]);
  });

  it.each([
    [true, { scrolled: false, maxColumnCount: 2 }, { scrolled: true, maxColumnCount: 1 }],
    [false, { scrolled: false, maxColumnCount: 2 }, { scrolled: false, maxColumnCount: 2 }],
    [false, undefined, { scrolled: false, maxColumnCount: 1 }],
  ])("a PDF (global %s, book %j) takes its page mode from the PDF settings", (isGlobal, book, expected) => {
    const view = effectiveViewSettings({
      globalViewSettings: { ...base, zoomLevel: 150 },
      globalPdfViewSettings: isGlobal
        ? { scrolled: true, maxColumnCount: 1 }
        : { scrolled: false, maxColumnCount: 1 },
      isGlobal,
      config: { viewSettings: { ...base, zoomLevel: 150 }, pdfViewSettings: book },
      isPdf: true,
    });
    expect({ scrolled: view.scrolled, maxColumnCount: view.maxColumnCount, zoom: view.zoomLevel }).toEqual({
      ...expected,
      zoom: 100,
    });
  });
});

describe("gaps and insets", () => {
  it("a spread with a 12 % gap renders a 5 % gap and insets 7 % of the window", () => {
    const view = { ...base, gapPercentDouble: 12 };
    expect(effectiveGapPercent(view)).toBe(5);
    expect(extraGapPixels(view, 1000)).toBeCloseTo(70);
    expect(gapPixels(view, 1000)).toBeCloseTo(120);
  });

  it.each([
    [{ ...base, maxColumnCount: 1, gapPercentSingle: 20 }, 20 / 1.2, 0],
    [{ ...base, scrolled: true, gapPercentScroll: 9 }, 9, 0],
    [{ ...base, gapPercentDouble: 3 }, 3, 0],
  ])("%j: renderer gap %d, inset %d", (view, gap, inset) => {
    expect(effectiveGapPercent(view)).toBeCloseTo(gap);
    expect(extraGapPixels(view, 1000)).toBe(inset);
  });

  it("a window of no width has no gap", () => {
    expect(gapPixels({ ...base, gapPercentDouble: 12 }, 0)).toBe(0);
    expect(extraGapPixels({ ...base, gapPercentDouble: 12 }, 0)).toBe(0);
  });
});

describe("renderer attributes", () => {
  it.each([
    ["horizontal-tb", "ltr"],
    ["horizontal-rl", "rtl"],
    ["vertical-rl", "rtl"],
    ["auto", "auto"],
    [undefined, "auto"],
  ])("writing mode %s reads %s", (mode, dir) => expect(bookDirection(mode)).toBe(dir));

  it("paginated spreads size columns by themselves; fixed layout fits the page at 100", () => {
    expect(
      rendererAttributes({ ...base, verticalMarginPercent: 7, animated: true }, { fixedLayout: true }),
    ).toEqual({
      flow: "paginated",
      "max-column-count": "2",
      "max-inline-size": "auto",
      "max-block-size": "1440px",
      "margin-percent": "7",
      gap: "5%",
      animated: "",
      zoom: "fit-page",
    });
    const scrolled = rendererAttributes({ ...base, scrolled: true, zoomLevel: 150 }, { fixedLayout: true });
    expect([scrolled.flow, scrolled["max-inline-size"], scrolled.animated, scrolled.zoom]).toEqual([
      "scrolled",
      "9999px",
      null,
      "1.5",
    ]);
  });

  it("writes max-inline-size only when it changes and hands the style sheet once", () => {
    const writes: string[] = [];
    const attrs = new Map<string, string>([["max-inline-size", "auto"]]);
    const styles: string[] = [];
    applyRendererSettings(
      {
        setAttribute: (n, v) => (writes.push(n), attrs.set(n, v)),
        removeAttribute: (n) => attrs.delete(n),
        getAttribute: (n) => attrs.get(n) ?? null,
        setStyles: (s) => styles.push(s),
      },
      { ...globalViewSettingsOf({}, { mobile: false, language: "en" }), ...base },
      { fixedLayout: false },
    );
    expect(writes).not.toContain("max-inline-size");
    expect(writes).toContain("gap");
    expect(styles).toHaveLength(1);
  });
});
