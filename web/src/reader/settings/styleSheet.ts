// The style sheet that turns view settings and the reader theme into CSS inside each book
// document: a layout part, a font part, the web-font faces and the user's own style sheet.
// It only ever enters book documents (the renderer's `setStyles`), never the page.
import { isDarkColor, mix } from "./color";
import type { ThemeColors } from "@/frame/readerThemes";
import type { ViewSettings } from "./types";

export type LayoutInput = Pick<
  ViewSettings,
  | "overrideLayout"
  | "paragraphMargin"
  | "lineHeight"
  | "wordSpacing"
  | "letterSpacing"
  | "textIndent"
  | "fullJustification"
  | "hyphenation"
  | "zoomLevel"
  | "writingMode"
>;

export type FontInput = Pick<
  ViewSettings,
  | "serifFont"
  | "sansSerifFont"
  | "monospaceFont"
  | "defaultFont"
  | "minimumFontSize"
  | "fontWeight"
  | "overrideFont"
>;

// Elements the theme leaves alone: links, and the cover and background pieces some books draw.
const EXCLUDED = ["a", "#b1", "#b2", ".bg", ".vol", ".background", ".pdfParagraphLayer"];
const THEMED = `body *${EXCLUDED.map((s) => `:not(${s})`).join("")}${EXCLUDED.slice(1)
  .map((s) => `:not(${s} *)`)
  .join("")}`;

const NOTE_TYPES = ["footnote", "endnote", "note", "rearnote"];
// A book parsed as XHTML has namespaced epub:type attributes, one parsed as HTML plain ones.
const FOOTNOTE_ASIDES = NOTE_TYPES.flatMap((type) => [
  `aside[epub|type~="${type}"]`,
  `aside[epub\\:type~="${type}"]`,
]).join(", ");
export const FOOTNOTE_CLASSES = ".duokan-footnote-content, .duokan-footnote-item";

export function layoutStyles(settings: LayoutInput, theme: ThemeColors): string {
  const important = settings.overrideLayout ? " !important" : "";
  const { bg, fg, primary } = theme;
  const link = mix(primary, fg, isDarkColor(bg) ? 50 : 20);
  const writingMode = settings.writingMode === "auto" ? "" : `\n  writing-mode: ${settings.writingMode};`;
  const hyphens = settings.hyphenation ? "auto" : "manual";
  const recolour =
    bg.toLowerCase() !== "#ffffff"
      ? `\n  color: inherit !important;\n  background-color: ${bg} !important;`
      : "";
  return `@namespace epub "http://www.idpf.org/2007/ops";
html {
  color-scheme: light dark;
  color: ${fg} !important;
}
a, a:any-link {
  color: ${link} !important;
}
html {
  --theme-bg-color: ${bg};
  --default-text-align: ${settings.fullJustification ? "justify" : "start"};
  hanging-punctuation: allow-end last;
  orphans: 2;
  widows: 2;
}
[align="left"] { text-align: left; }
[align="right"] { text-align: right; }
[align="center"] { text-align: center; }
[align="justify"] { text-align: justify; }
hgroup p, header p {
  text-align: unset;
  hyphens: unset;
  -webkit-hyphens: unset;
}
pre {
  white-space: pre-wrap !important;
  tab-size: 2;
}
html[has-background], body[has-background] {
  background-color: var(--theme-bg-color);
}
html, body {
  color: ${fg} !important;${writingMode}
  text-align: var(--default-text-align);
  background-color: var(--theme-bg-color);
}
${THEMED} {
  border-color: currentColor !important;${recolour}
}
body {
  zoom: ${settings.zoomLevel / 100};
}
svg, img {
  background-color: transparent !important;
}
img {
  max-width: 100% !important;
  height: auto !important;
  object-fit: contain !important;
}
p, li, blockquote, dd {
  margin-top: ${settings.paragraphMargin}em${important};
  margin-bottom: ${settings.paragraphMargin}em${important};
  line-height: ${settings.lineHeight}${important};
  word-spacing: ${settings.wordSpacing}px${important};
  letter-spacing: ${settings.letterSpacing}px${important};
  text-indent: ${settings.textIndent}em${important};
  text-align: inherit;
  hyphens: ${hyphens};
  -webkit-hyphens: ${hyphens};
  hyphenate-limit-chars: auto 3 2;
  -webkit-hyphenate-limit-before: 3;
  -webkit-hyphenate-limit-after: 2;
  -webkit-hyphenate-limit-lines: 2;
  hanging-punctuation: allow-end last;
  widows: 2;
}
${FOOTNOTE_ASIDES}, ${FOOTNOTE_CLASSES} {
  display: none;
}
.calibre {
  color: unset;
}
${THEMED} {
  color: inherit !important;
}`;
}

// A family name (it may come from the service's font list) stays one CSS string: no quote,
// backslash or line break of its own.
const quote = (family: unknown) => `"${String(family).replace(/["\\\n\r\f]/g, "")}"`;

/** The family chosen by `defaultFont`, then the fallback family, then the generic one. */
export function readerFontFamily(settings: FontInput): string {
  const choice = String(settings.defaultFont).toLowerCase();
  const [family, generic] =
    choice === "monospace"
      ? [settings.monospaceFont, "monospace"]
      : choice === "sans-serif"
        ? [settings.sansSerifFont, "sans-serif"]
        : [settings.serifFont, "serif"];
  return `${quote(family)}, ${quote("MiSans L3")}, ${generic}`;
}

export function fontStyles(settings: FontInput, size: number): string {
  const important = settings.overrideFont ? " !important" : "";
  const min = settings.minimumFontSize;
  const sizes = [min, min * 1.5, size, size * 1.2, size * 1.5, size * 2, size * 3];
  return `html {
  --reader-font: ${readerFontFamily(settings)};
}
::selection {
  background-color: rgba(0, 123, 255, 0.15);
}
::highlight(hover-highlight) {
  background-color: rgba(201, 170, 118, 0.32);
}
html, body {
  font-family: var(--reader-font)${important};
  font-size: ${size}px !important;
  font-weight: ${settings.fontWeight};
}
${sizes.map((px, i) => `font[size="${i + 1}"] { font-size: ${px}px; }`).join("\n")}
p, li, blockquote, dd {
  font-size: ${size}px !important;
}
p *:not(rt, rp), li *:not(rt, rp), blockquote *:not(rt, rp), dd *:not(rt, rp) {
  font-size: inherit !important;
}
*, *::before, *::after {
  font-family: var(--reader-font)${important};
}`;
}

export interface StyleOptions {
  /** The font faces of the reader's web fonts (filled by the fonts feature). */
  fontFaces?: string;
  /** iOS and Android show text a quarter larger. */
  mobile?: boolean;
}

export function getStyles(settings: ViewSettings, theme: ThemeColors, options: StyleOptions = {}): string {
  const size = settings.defaultFontSize * (options.mobile ? 1.25 : 1);
  return [
    layoutStyles(settings, theme),
    fontStyles(settings, size),
    options.fontFaces ?? "",
    settings.userStylesheet,
  ].join("\n");
}
