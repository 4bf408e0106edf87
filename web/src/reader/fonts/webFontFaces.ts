// The faces of the Latin reader fonts from the public web-font service, for the book style sheet:
// the service's style sheet is fetched once and only its font-face rules are kept, rebuilt from
// descriptors whose values are checked (http(s) files only, the family quoted), shown with swap;
// the built-in Chinese families never come from there (their files come from the font database).
import { fontOrigins } from "@/services/config";
import { CJK_FONTS, cssFamily } from "./fontList";

export const WEB_FONT_FAMILIES = ["Bitter", "Literata", "Merriweather", "Roboto", "Noto Sans", "Fira Code"];

/** The service's style sheet of the families. */
export function webFontSheetUrl(origin = fontOrigins.webFontService): string {
  const families = WEB_FONT_FAMILIES.map((family) => `family=${family.replace(/ /g, "+")}`).join("&");
  return `${origin}/css2?${families}&display=swap`;
}

const unquote = (value: string) => value.trim().replace(/^(["'])(.*)\1$/s, "$2");

// A source list of url("http(s)://…") entries, each with an optional format: nothing else passes.
const SOURCE =
  /^url\(\s*(["']?)(https?:\/\/[^"'()\s\\]+)\1\s*\)(?:\s+format\(\s*(["']?)([a-z0-9-]+)\3\s*\))?$/i;

function sourcesOf(value: string): string | null {
  const entries = value.split(",").map((entry) => entry.trim());
  const kept: string[] = [];
  for (const entry of entries) {
    const match = SOURCE.exec(entry);
    if (!match) return null;
    kept.push(`url("${match[2]}")${match[4] ? ` format("${match[4].toLowerCase()}")` : ""}`);
  }
  return kept.length ? kept.join(", ") : null;
}

const CHECKED: Readonly<Record<string, RegExp>> = {
  "font-style": /^(normal|italic|oblique)$/,
  "font-weight": /^\d{1,4}( \d{1,4})?$/,
  "font-stretch": /^\d{1,3}(\.\d+)?%( \d{1,3}(\.\d+)?%)?$/,
  "unicode-range": /^U\+[0-9A-F?]{1,6}(-[0-9A-F]{1,6})?(, ?U\+[0-9A-F?]{1,6}(-[0-9A-F]{1,6})?)*$/i,
};

/** The font-face rules of a style sheet's text, rebuilt from their checked descriptors. */
export function webFontFaces(css: string, excluded: readonly string[] = CJK_FONTS): string {
  const rules: string[] = [];
  const banned = new Set(excluded.map((family) => family.toLowerCase()));
  for (const [, body] of css.replace(/\/\*[\s\S]*?\*\//g, "").matchAll(/@font-face\s*\{([^{}]*)\}/gi)) {
    const descriptors = new Map<string, string>();
    for (const declaration of body!.split(";")) {
      const colon = declaration.indexOf(":");
      if (colon < 0) continue;
      descriptors.set(declaration.slice(0, colon).trim().toLowerCase(), declaration.slice(colon + 1).trim());
    }
    const family = unquote(descriptors.get("font-family") ?? "");
    const src = sourcesOf(descriptors.get("src") ?? "");
    if (!family || !src || banned.has(family.toLowerCase())) continue;
    const parts = [`font-family: ${cssFamily(family)}`];
    for (const [name, pattern] of Object.entries(CHECKED)) {
      const value = descriptors.get(name);
      if (value !== undefined && pattern.test(value)) parts.push(`${name}: ${value}`);
    }
    parts.push("font-display: swap", `src: ${src}`);
    rules.push(`@font-face { ${parts.join("; ")}; }`);
  }
  return rules.join("\n");
}

let loaded: Promise<string> | null = null;

/**
 * The web-font faces, fetched once (without credentials or referrer); a failure (the service
 * down) or an answer without faces gives none and is tried again at the next call.
 */
export function loadWebFontFaces(fetcher: typeof fetch = fetch): Promise<string> {
  loaded ??= fetcher(webFontSheetUrl(), { credentials: "omit", referrerPolicy: "no-referrer" })
    .then(async (response) => {
      if (!response.ok) throw new Error(`Font HTTP status: ${response.status}`);
      const faces = webFontFaces(await response.text());
      if (!faces) throw new Error("No font faces");
      return faces;
    })
    .catch((error: unknown) => {
      loaded = null;
      console.warn("font.web_faces.failed", error instanceof Error ? error.message : String(error));
      return "";
    });
  return loaded;
}
