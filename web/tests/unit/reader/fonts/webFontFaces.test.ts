import { describe, expect, it, vi } from "vitest";
import { loadWebFontFaces, webFontFaces, webFontSheetUrl } from "@/reader/fonts/webFontFaces";

const SHEET = `/* latin */
@font-face {
  font-family: 'Bitter';
  font-style: italic;
  font-weight: 100 900;
  font-display: block;
  src: url(https://fonts.example/s/bitter/v1/a.woff2) format('woff2');
  unicode-range: U+0000-00FF, U+0131;
}
@font-face { font-family: "Roboto"; src: url("https://fonts.example/r.ttf"); }
@font-face { font-family: "霞鹜文楷"; src: url(https://fonts.example/wenkai.ttf) format("truetype"); }
body { color: red; }`;

describe("the web-font service's faces", () => {
  it("keeps the families' faces with their checked descriptors, shown with swap, and no built-in Chinese family", () => {
    expect(webFontFaces(SHEET).split("\n")).toEqual([
      `@font-face { font-family: "Bitter"; font-style: italic; font-weight: 100 900; unicode-range: U+0000-00FF, U+0131; font-display: swap; src: url("https://fonts.example/s/bitter/v1/a.woff2") format("woff2"); }`,
      `@font-face { font-family: "Roboto"; font-display: swap; src: url("https://fonts.example/r.ttf"); }`,
    ]);
  });

  it.each([
    ["a file: source", `@font-face { font-family: A; src: url(file:///etc/font.ttf); }`],
    ["a data source", `@font-face { font-family: A; src: url(data:font/ttf;base64,AAAA); }`],
    [
      "a local name beside a file",
      `@font-face { font-family: A; src: local(A), url(https://f.example/a.ttf); }`,
    ],
    [
      "a quote breaking out",
      `@font-face { font-family: A; src: url("https://f.example/a.ttf") format("x"), url('a") ; }`,
    ],
    ["no family", `@font-face { src: url(https://f.example/a.ttf); }`],
  ])("drops a face with %s", (_, css) => expect(webFontFaces(css)).toBe(""));

  it("a family name enters only quoted and escaped; one that closes the rule drops the face", () => {
    expect(webFontFaces(`@font-face { font-family: 'A"\\x'; src: url(https://f.example/a.ttf); }`)).toBe(
      `@font-face { font-family: "A\\22 \\5c x"; font-display: swap; src: url("https://f.example/a.ttf"); }`,
    );
    expect(
      webFontFaces(`@font-face { font-family: "A\\"} body{color:red"; src: url(https://f.example/a.ttf); }`),
    ).toBe("");
  });

  it("is fetched once without credentials or referrer; a failure gives none and is tried again", async () => {
    const fetcher = vi
      .fn<typeof fetch>()
      .mockRejectedValueOnce(new TypeError("down"))
      .mockResolvedValue(new Response(SHEET));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    expect(await loadWebFontFaces(fetcher)).toBe("");
    expect(await loadWebFontFaces(fetcher)).toContain('"Bitter"');
    await loadWebFontFaces(fetcher);
    expect(fetcher).toHaveBeenCalledTimes(2);
    expect(fetcher.mock.calls[0]).toEqual([
      webFontSheetUrl(),
      { credentials: "omit", referrerPolicy: "no-referrer" },
    ]);
    expect(webFontSheetUrl("https://f.example")).toBe(
      "https://f.example/css2?family=Bitter&family=Literata&family=Merriweather&family=Roboto&family=Noto+Sans&family=Fira+Code&display=swap",
    );
    warn.mockRestore();
  });
});
