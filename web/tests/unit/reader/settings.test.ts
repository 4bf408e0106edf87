import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { analogous, darken, desaturate, lighten, mix, triad } from "@/reader/settings/color";
import { paletteOf, readerDataTheme, themeCodeOf } from "@/reader/settings/themes";
import {
  DEFAULT_VIEW_SETTINGS,
  isAtDefaults,
  loadGlobalViewSettings,
  resetChange,
  RevealCounter,
} from "@/reader/settings/defaults";
import { PAGE_MODES } from "@/reader/settings/pageModes";
import {
  rendererUpdateOf,
  SAVE_DEBOUNCE_MS,
  ViewSettingsApplier,
  type SettingsHost,
  type SettingsView,
} from "@/reader/settings/apply";
import { fontStyles, getStyles, layoutStyles, readerFontFamily } from "@/reader/settings/styleSheet";
import type { ViewSettings } from "@/reader/settings/types";
import { readerStyleSheet } from "@/reader/settings/readerStyle";

const platform = { mobile: false, language: "en" };

describe("colour operations", () => {
  it.each([
    ["lighten", () => lighten("#008b8b", 30), "#25ffff"],
    ["darken", () => darken("#f1e8d0", 12), "#e3d1a1"],
    ["desaturate", () => desaturate(darken("#f1e8d0", 15), 20), "#d1c5a3"],
    ["analogous", () => analogous("#6B79FB"), "#6bb3fb"],
    ["triad", () => triad("#88c0d0"), "#d088c0"],
    ["mix 20 %", () => mix("#6B79FB", "#131316", 20), "#5965cd"],
    ["short hex", () => darken("#fff", 0), "#ffffff"],
  ])("%s", (_name, run, expected) => expect(run()).toBe(expected));
});

describe("palettes", () => {
  it.each([
    [
      "sepia",
      false,
      {
        "base-100": "#f1e8d0",
        "base-200": "#ebdebc",
        "base-300": "#e3d1a1",
        "base-content": "#5b4636",
        neutral: "#d1c5a3",
        "neutral-content": "#827b75",
        primary: "#008b8b",
        secondary: "#25ffff",
        accent: "#008b53",
      },
    ],
    [
      "nord",
      true,
      {
        "base-100": "#2e3440",
        "base-200": "#39404f",
        "base-300": "#485164",
        "base-content": "#d8dee9",
        neutral: "#5e5e5e",
        "neutral-content": "#a7acb4",
        primary: "#88c0d0",
        secondary: "#367789",
        accent: "#d088c0",
      },
    ],
  ])("%s (dark %s) derives its shades in HSL", (name, dark, expected) => {
    expect(paletteOf(name, dark)).toEqual(expected);
  });

  it("default keeps its fixed greys in both states", () => {
    expect(paletteOf("default", false)).toMatchObject({
      "base-100": "#ffffff",
      "base-200": "#F5F5FA",
      "base-300": "#EBEBF3",
      neutral: "#8F90A1",
      "neutral-content": "#4b4c59",
    });
    expect(paletteOf("default", true)).toMatchObject({
      "base-100": "#09090B",
      "base-200": "#18181B",
      "base-300": "#3F3F46",
      neutral: "#71717A",
      "neutral-content": "#8C8C8C",
    });
  });

  it("an unknown theme is default; data-theme names the state", () => {
    expect(themeCodeOf("plaid", true)).toEqual(themeCodeOf("default", true));
    expect(themeCodeOf("sky", false)).toMatchObject({ bg: "#cedef5", fg: "#262d48", primary: "#2d53e5" });
    expect(readerDataTheme("gruvbox", true)).toBe("gruvbox-dark");
    expect(readerDataTheme("plaid", false)).toBe("default-light");
  });
});

describe("loaded view settings", () => {
  it.each([
    ["a margin above the range", { verticalMarginPercent: 35 }, { verticalMarginPercent: 20 }],
    ["a text margin", { verticalMarginPercent: "12" }, { verticalMarginPercent: 5 }],
    ["a legacy gap", { gapPercent: 8 }, { gapPercentSingle: 8, gapPercentDouble: 8, gapPercentScroll: 8 }],
    ["a legacy gap above the range", { gapPercent: 30 }, { gapPercentSingle: 20, gapPercentScroll: 20 }],
    [
      "a mode gap before the legacy one",
      { gapPercent: 8, gapPercentDouble: 3 },
      { gapPercentDouble: 3, gapPercentSingle: 8 },
    ],
    ["nothing stored", undefined, { gapPercentSingle: 5, verticalMarginPercent: 5, lineHeight: 1.6 }],
  ])("%s", (_name, stored, expected) => {
    expect(loadGlobalViewSettings(stored as never, platform)).toMatchObject(expected);
  });

  it.each([
    [
      { mobile: true, language: "en" },
      { fullJustification: false, animated: true, textIndent: 0 },
    ],
    [
      { mobile: false, language: "ja-JP" },
      { fullJustification: true, textIndent: 2 },
    ],
    [
      { mobile: false, language: "de" },
      { fullJustification: true, textIndent: 0, animated: false },
    ],
  ])("overrides for %o", (where, expected) => {
    expect(loadGlobalViewSettings(undefined, where)).toMatchObject(expected);
  });
});

describe("reset and reveal", () => {
  it("is inert right after a reset and live after a change of any member it restores", () => {
    const changed = { ...DEFAULT_VIEW_SETTINGS, lineHeight: 2.2, overrideLayout: true, defaultFontSize: 30 };
    expect(isAtDefaults(changed)).toBe(false);
    const reset = { ...changed, ...resetChange() };
    expect(isAtDefaults(reset)).toBe(true);
    expect(reset.defaultFontSize).toBe(30);
    expect(isAtDefaults({ ...reset, writingMode: "vertical-rl" })).toBe(false);
  });

  it("reveals after 20 clicks each within 1,500 ms, and a longer pause starts over", () => {
    const counter = new RevealCounter();
    let now = 0;
    for (let i = 0; i < 19; i++) expect(counter.click((now += 1500))).toBe(false);
    expect(counter.click((now += 1501))).toBe(false);
    for (let i = 0; i < 18; i++) expect(counter.click((now += 100))).toBe(false);
    expect(counter.click((now += 100))).toBe(true);
    expect(counter.click(now + 60_000)).toBe(true);
  });
});

describe("style sheet", () => {
  const light = { bg: "#ffffff", fg: "#131316", primary: "#6B79FB" };
  const sepia = { bg: "#f1e8d0", fg: "#5b4636", primary: "#008b8b" };

  it("makes paragraph layout important only when overriding", () => {
    const plain = layoutStyles({ ...DEFAULT_VIEW_SETTINGS, lineHeight: 2 }, light);
    expect(plain).toContain("line-height: 2;");
    const overriding = layoutStyles({ ...DEFAULT_VIEW_SETTINGS, lineHeight: 2, overrideLayout: true }, light);
    expect(overriding).toContain("line-height: 2 !important;");
  });

  it("re-colours elements only off a white background, and links are mixed toward the text", () => {
    expect(layoutStyles(DEFAULT_VIEW_SETTINGS, light)).not.toContain("background-color: #ffffff !important");
    const css = layoutStyles(DEFAULT_VIEW_SETTINGS, sepia);
    expect(css).toContain("background-color: #f1e8d0 !important");
    expect(css).toContain(`color: ${mix("#008b8b", "#5b4636", 20)} !important`);
    const dark = layoutStyles(DEFAULT_VIEW_SETTINGS, { bg: "#09090B", fg: "#ffffff", primary: "#6B79FB" });
    expect(dark).toContain(`color: ${mix("#6B79FB", "#ffffff", 50)} !important`);
  });

  it.each([
    ["Serif", '"Bitter", "MiSans L3", serif'],
    ["sans-serif", '"Roboto", "MiSans L3", sans-serif'],
    ["MONOSPACE", '"Consolas", "MiSans L3", monospace'],
    ["Fantasy", '"Bitter", "MiSans L3", serif'],
  ])("the reader font for %s", (defaultFont, family) => {
    expect(readerFontFamily({ ...DEFAULT_VIEW_SETTINGS, defaultFont })).toBe(family);
  });

  it("sizes the font attributes from the minimum and the default size", () => {
    const css = fontStyles(DEFAULT_VIEW_SETTINGS, 20);
    for (const [size, px] of [
      [1, 8],
      [2, 12],
      [3, 20],
      [4, 24],
      [5, 30],
      [6, 40],
      [7, 60],
    ])
      expect(css).toContain(`font[size="${size}"] { font-size: ${px}px; }`);
  });

  it("fills members a stored record lacks from the defaults", () => {
    const css = readerStyleSheet({ lineHeight: 2.2, defaultFont: 7 as unknown as string });
    expect(css).toContain("line-height: 2.2;");
    expect(css).toContain("font-size: 16px !important");
    expect(css).toContain('"Bitter", "MiSans L3", serif');
  });

  it("joins the parts with the faces and the user's style sheet, larger on mobile", () => {
    const settings = { ...DEFAULT_VIEW_SETTINGS, userStylesheet: "p { color: red }" };
    const css = getStyles(settings, light, { fontFaces: "@font-face { font-family: X; }", mobile: true });
    expect(css).toContain("font-size: 20px !important");
    expect(css.indexOf("@font-face")).toBeLessThan(css.indexOf("p { color: red }"));
    expect(css.endsWith("p { color: red }")).toBe(true);
  });
});

describe("applyViewSettings", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function world(global: boolean, books: { key: string; isPdf?: boolean }[]) {
    let globalSettings: ViewSettings = { ...DEFAULT_VIEW_SETTINGS };
    const log: string[] = [];
    const saves: { key: string; settings: ViewSettings; drop: boolean }[] = [];
    const views = books.map(({ key, isPdf = false }) => {
      let settings: ViewSettings = { ...DEFAULT_VIEW_SETTINGS, ...(isPdf ? PAGE_MODES.scroll : {}) };
      const view: SettingsView = {
        key,
        isPdf,
        viewSettings: () => settings,
        setViewSettings: (next) => (settings = next),
        updateRenderer: (_s, update) => log.push(`${key}:${update}`),
        setDirection: (mode) => log.push(`${key}:dir ${mode}`),
        clearReadAloudHighlight: () => log.push(`${key}:clear`),
      };
      return view;
    });
    let settingsSaves = 0;
    const host: SettingsHost = {
      isGlobal: () => global,
      views: () => views,
      globalViewSettings: () => globalSettings,
      setGlobalViewSettings: (next) => (globalSettings = next),
      saveSettings: () => settingsSaves++,
      saveBookConfig: (key, settings, { dropPdfViewSettings }) =>
        saves.push({ key, settings, drop: dropPdfViewSettings }),
    };
    return {
      applier: new ViewSettingsApplier(host),
      views,
      log,
      saves,
      settingsSaves: () => settingsSaves,
      global: () => globalSettings,
    };
  }

  it.each([
    [{ gapPercentSingle: 8 }, "margins"],
    [{ gapPercentSingle: 8, gapPercentDouble: 8 }, "styles"],
    [{ maxColumnCount: 1 }, "layout"],
    [{ ...resetChange() }, "layout"],
    [{ zoomLevel: 120 }, "layout"],
    [{ lineHeight: 2 }, "styles"],
  ])("%o updates the renderer's %s", (change, update) => {
    expect(rendererUpdateOf(change as Partial<ViewSettings>)).toBe(update);
  });

  it("with global settings restyles every open book and saves settings and each config once after 400 ms of quiet", () => {
    const { applier, views, log, saves, settingsSaves, global } = world(true, [{ key: "a" }, { key: "b" }]);
    for (const lineHeight of [1.7, 1.8, 1.9]) {
      applier.apply("a", { lineHeight });
      vi.advanceTimersByTime(SAVE_DEBOUNCE_MS - 1);
    }
    expect(settingsSaves()).toBe(0);
    expect(saves).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(settingsSaves()).toBe(1);
    expect(saves.map((s) => s.key).sort()).toEqual(["a", "b"]);
    expect(saves.every((s) => s.settings.lineHeight === 1.9 && !s.drop)).toBe(true);
    expect(global().lineHeight).toBe(1.9);
    expect(views.map((v) => v.viewSettings().lineHeight)).toEqual([1.9, 1.9]);
    expect(log.filter((l) => l.endsWith("styles"))).toHaveLength(6);
  });

  it("keeps a PDF's page mode and zoom 100 in global changes and drops its PDF settings", () => {
    const { applier, views, log, saves } = world(true, [{ key: "epub" }, { key: "pdf", isPdf: true }]);
    applier.apply("epub", { ...PAGE_MODES.double, zoomLevel: 150 });
    expect(log.filter((l) => l.endsWith("clear"))).toEqual(["epub:clear", "pdf:clear"]);
    expect(views[0]!.viewSettings()).toMatchObject({ maxColumnCount: 2, zoomLevel: 150 });
    expect(views[1]!.viewSettings()).toMatchObject({ scrolled: true, maxColumnCount: 1, zoomLevel: 100 });
    vi.advanceTimersByTime(SAVE_DEBOUNCE_MS);
    expect(saves.find((s) => s.key === "pdf")?.drop).toBe(true);
    expect(saves.find((s) => s.key === "epub")?.drop).toBe(false);
  });

  it("with per-book settings changes only the current book and leaves the settings record alone", () => {
    const { applier, views, log, saves, settingsSaves, global } = world(false, [{ key: "a" }, { key: "b" }]);
    applier.apply("b", { writingMode: "vertical-rl" });
    expect(log).toEqual(["b:styles", "b:dir vertical-rl"]);
    expect(views[0]!.viewSettings().writingMode).toBe("auto");
    vi.advanceTimersByTime(SAVE_DEBOUNCE_MS);
    expect(settingsSaves()).toBe(0);
    expect(global().writingMode).toBe("auto");
    expect(saves).toEqual([{ key: "b", settings: views[1]!.viewSettings(), drop: false }]);
  });

  it("flush saves what is pending at once and only once", () => {
    const { applier, saves, settingsSaves } = world(true, [{ key: "a" }]);
    applier.apply("a", { fontWeight: 600 });
    applier.flush();
    vi.advanceTimersByTime(SAVE_DEBOUNCE_MS * 2);
    expect(settingsSaves()).toBe(1);
    expect(saves).toHaveLength(1);
  });
});
