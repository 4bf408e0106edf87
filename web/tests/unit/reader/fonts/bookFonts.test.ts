import { describe, expect, it } from "vitest";
import { READER_STYLE_ATTRIBUTE } from "@/engine/sanitize";
import { removeBookFonts, splitSources } from "@/reader/fonts/bookFonts";

// The test's own document stands in for a section's (its style sheets are parsed).
function docOf(css: string, body = "<p>x</p>"): Document {
  const style = document.createElement("style");
  style.textContent = css;
  document.head.replaceChildren(style);
  document.body.innerHTML = body;
  return document;
}

const rulesText = (doc: Document) =>
  Array.from(doc.styleSheets)
    .flatMap((sheet) => Array.from(sheet.cssRules, (rule) => rule.cssText))
    .join("\n");

describe("removing the book's fonts", () => {
  it("drops font families of rules, nested ones included, and keeps the rest of each rule", () => {
    const doc = docOf(
      `p { font-family: "Book Serif"; color: red; } @media screen { h1 { font-family: Book; margin: 0; } }`,
    );
    removeBookFonts(doc);
    const text = rulesText(doc);
    expect(text).not.toContain("font-family");
    expect(text).toContain("color: red");
    expect(text).toContain("margin: 0");
  });

  it("leaves the reader's own styles, which carry the chosen family", () => {
    const doc = docOf(`p { font-family: Book; }`);
    const reader = document.createElement("style");
    reader.setAttribute(READER_STYLE_ATTRIBUTE, "");
    reader.textContent = `* { font-family: var(--reader-font) !important; }`;
    doc.head.append(reader);
    removeBookFonts(doc);
    expect(rulesText(doc)).toMatch(/^p \{ *\}\n\* \{ font-family: var\(--reader-font\)/);
  });

  // (This document model drops every font source it cannot load, so the faces themselves are
  // compared in the browser; here the style text.)
  it("drops sources on the local disk from style text and keeps the others", () => {
    const doc = docOf(
      `@font-face { font-family: A; src: url("file:///usr/a.ttf") format("truetype"), url(blob:x) format("woff2"); }`,
    );
    removeBookFonts(doc);
    const text = doc.querySelector("style")!.textContent!;
    expect(text).not.toContain("file:///");
    expect(text).toContain('url(blob:x) format("woff2")');
  });

  it("drops inline font families", () => {
    const doc = docOf("", `<p style="font-family: Book; color: blue">x</p>`);
    removeBookFonts(doc);
    const style = doc.querySelector("p")!.getAttribute("style")!;
    expect(style).not.toContain("font-family");
    expect(style).toContain("color: blue");
  });

  it.each([
    ['url("a,b.ttf") format("truetype"), local(X)', ['url("a,b.ttf") format("truetype")', "local(X)"]],
    ["url(a.ttf)", ["url(a.ttf)"]],
    ["", []],
  ])("splits %j", (list, entries) => expect(splitSources(list)).toEqual(entries));
});
