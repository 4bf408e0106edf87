import { describe, expect, it } from "vitest";
import { readerFontFamily } from "@/reader/settings/styleSheet";
import {
  builtinSources,
  cssFamily,
  fontFormatOf,
  languageGroupOf,
  mergeFontSources,
  orderFonts,
  remoteEntries,
} from "@/reader/fonts/fontList";

const ORIGIN = "https://static.test";

describe("font formats", () => {
  it.each([
    ["https://x/a.otf", "opentype"],
    ["https://x/a.TTF?v=2", "truetype"],
    ["https://x/a.woff2#top", "woff2"],
    ["https://x/a.woff", "woff"],
    ["https://x/a.svg", "svg"],
    ["https://x/a.eot", "truetype"],
    ["https://x/font", "truetype"],
  ])("%s → %s", (url, format) => expect(fontFormatOf(url)).toBe(format));
});

describe("downloadable sources", () => {
  const builtins = builtinSources(ORIGIN);
  it("builds the built-in URLs from the static origin", () => {
    expect(builtins[1]).toEqual({
      family: "思源宋体",
      url: `${ORIGIN}/static/file/static/font/zh-CN/${encodeURIComponent("思源宋体")}.otf`,
      format: "opentype",
      primary: true,
    });
  });
  it("a remote family replaces the built-in; repeated URLs, missing fields and non-web URLs are dropped", () => {
    const merged = mergeFontSources(
      remoteEntries({
        code: 0,
        data: [
          { name: "思源宋体", url: "https://cdn.test/song.woff2", id: 7, size: 100, platform: "zh-CN" },
          { name: "思源宋体", url: "https://cdn.test/song.woff2" },
          { name: "思源宋体", url: "https://cdn.test/song-2.ttf" },
          { name: "Evil", url: "javascript:alert(1)" },
          { name: "Local", url: "file:///etc/fonts/a.ttf" },
          { url: "https://cdn.test/nameless.ttf" },
          { name: "Urlless" },
        ],
      }),
      builtins,
    );
    expect(merged.filter((s) => s.family === "思源宋体")).toEqual([
      {
        family: "思源宋体",
        url: "https://cdn.test/song.woff2",
        format: "woff2",
        remoteId: 7,
        size: 100,
        platform: "zh-CN",
        primary: true,
      },
      { family: "思源宋体", url: "https://cdn.test/song-2.ttf", format: "truetype", primary: false },
    ]);
    expect(merged.map((s) => s.family)).not.toContain("Evil");
    expect(merged.map((s) => s.family)).not.toContain("Local");
    expect(merged).toHaveLength(2 + builtins.length - 1);
  });
  it("a list answer without data gives no entries", () => expect(remoteEntries({ code: 0 })).toEqual([]));
});

describe("language groups and the picker's order", () => {
  it.each([
    ["X", "zh_TW", "zh-TW"],
    ["X", "繁體", "zh-TW"],
    ["X", "zh-Hans", "zh-CN"],
    ["X", "en-US", "en"],
    ["X", "ja", "ja"],
    ["X", "kr", "ko"],
    ["X", "fr", "fr"],
    ["霞鹜文楷", "", "zh-CN"],
    ["ゴシック", "", "ja"],
    ["나눔", "", "ko"],
    ["楷体", "", "zh-CN"],
    ["Georgia", "", "en"],
    ["Mystery", "", "other"],
  ])("%s (%s) → %s", (family, platform, group) => expect(languageGroupOf(family, platform)).toBe(group));

  it("puts the book's group first, then the fixed order, with Chinese and English names sorted", () => {
    const sources = mergeFontSources(
      [{ name: "ゴシック", url: "https://cdn.test/g.ttf" }],
      builtinSources(ORIGIN),
    );
    const order = orderFonts(sources);
    expect(order.indexOf("Arial")).toBeGreaterThan(order.indexOf("霞鹜文楷"));
    expect(order.at(-1)).toBe("ゴシック");
    const english = order.filter((f) => languageGroupOf(f) === "en");
    expect(english).toEqual([...english].sort(new Intl.Collator("en").compare));
    expect(orderFonts(sources, "ja")[0]).toBe("ゴシック");
  });
});

describe("family names in style sheets", () => {
  it.each(['a"b', "a\\b", "a;b}c", "a\nb", 'x"; } body { color: red } @import url(y); "'])(
    "%j stays one declaration of one rule",
    (name) => {
      const style = document.createElement("style");
      style.textContent = `p { font-family: ${cssFamily(name)}; }`;
      document.head.append(style);
      try {
        const rules = style.sheet!.cssRules;
        expect(rules).toHaveLength(1);
        const declared = (rules[0] as CSSStyleRule).style;
        expect(declared).toHaveLength(1);
        expect(declared.getPropertyValue("font-family")).not.toBe("");
        expect(cssFamily(name).slice(1, -1)).not.toMatch(/[";{}\n]/);
      } finally {
        style.remove();
      }
    },
  );
  it.each(['a"b', "a\\b", "a\nb", "a\r\fb"])(
    "the reader's font stack with %j quotes it as one string",
    (name) => {
      const stack = readerFontFamily({
        defaultFont: "Serif",
        serifFont: name,
      } as Parameters<typeof readerFontFamily>[0]);
      const [family] = stack.split(", ");
      expect(family).toMatch(/^"[^"\\\n\r\f]*"$/);
    },
  );
  it("keeps letters and spaces as they are", () =>
    expect(cssFamily("Noto Sans 思源")).toBe('"Noto Sans 思源"'));
});
