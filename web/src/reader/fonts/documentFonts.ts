// The font set-up of a book document, once when it loads: the book's own fonts removed, the
// fallback and Japanese web fonts linked, local-first faces for the common Chinese families, the
// database faces, and the current family loaded when it is downloadable.
import { fontOrigins } from "@/services/config";
import { readStyleNonce } from "@/frame/styleNonce";
import type { ViewSettings } from "../settings/types";
import { loadIn, PARSE_TIMEOUT_MS } from "./activation";
import { removeBookFonts } from "./bookFonts";
import { sourceIsCached } from "./fontDatabase";
import { CJK_FONTS, cssFamily } from "./fontList";
import { currentFontOf, ensureSources, mountAllFaces } from "./fontService";

export const LOCAL_FACES_ID = "quorvel-local-fonts";
export const LINK_CLASS = "quorvel-font-link";

/** The style sheets every book document links: the fallback family and the Japanese serif. */
export function fontLinks(origins = fontOrigins): string[] {
  return [
    `${origins.cdn}/fonts/misans-l3/misans-l3.css`,
    `${origins.webFontService}/css2?family=Noto+Serif+JP:wght@400;700&display=swap`,
  ];
}

const LOCAL_FIRST: readonly [family: string, locals: string[], file: string][] = [
  ["FangSong", ["FangSong", "STFangsong", "仿宋"], "fangsong"],
  ["Kaiti", ["KaiTi", "STKaiti", "楷体"], "kaiti"],
  ["Heiti", ["SimHei", "STHeiti", "黑体"], "heiti"],
  ["XiHeiti", ["STXihei", "华文细黑"], "xiheiti"],
];

const local = (names: string[]) => names.map((name) => `local(${cssFamily(name)})`).join(", ");

/**
 * Faces that try the system's fonts first: the common Chinese families then a web-font site's files,
 * the built-in downloadable families by their local names only (their files come from the database).
 */
export function localFirstFaces(site = fontOrigins.webFontSite): string {
  const rules = LOCAL_FIRST.map(([family, names, file]) => {
    const base = `${site}/fonts/${file}/${file}`;
    const files = [
      `url("${base}.eot?#iefix") format("embedded-opentype")`,
      `url("${base}.woff2") format("woff2")`,
      `url("${base}.woff") format("woff")`,
      `url("${base}.ttf") format("truetype")`,
      `url("${base}.svg#${file}") format("svg")`,
    ];
    return `@font-face { font-family: ${cssFamily(family)}; font-display: swap; src: ${local(names)}, ${files.join(", ")}; }`;
  });
  for (const family of CJK_FONTS)
    rules.push(
      `@font-face { font-family: ${cssFamily(family)}; font-display: swap; src: ${local([family])}; }`,
    );
  return rules.join("\n");
}

export async function loadDocumentFonts(doc: Document, settings: Partial<ViewSettings>): Promise<void> {
  removeBookFonts(doc);
  const head = doc.head ?? doc.documentElement;
  if (!doc.querySelector(`link.${LINK_CLASS}`))
    for (const href of fontLinks()) {
      const link = doc.createElement("link");
      link.className = LINK_CLASS;
      link.rel = "stylesheet";
      link.href = href;
      link.referrerPolicy = "no-referrer";
      link.crossOrigin = "anonymous";
      head.append(link);
    }
  const nonce = readStyleNonce(document);
  if (!doc.getElementById(LOCAL_FACES_ID)) {
    const style = doc.createElement("style");
    style.id = LOCAL_FACES_ID;
    if (nonce) style.setAttribute("nonce", nonce);
    style.textContent = localFirstFaces();
    head.append(style);
  }
  const sources = await ensureSources();
  await mountAllFaces(doc);
  const family = currentFontOf(settings);
  const own = sources.filter((source) => source.family === family);
  if (!own.length) return;
  const cached = await Promise.all(own.map((source) => sourceIsCached(source).catch(() => false)));
  if (!cached.includes(true)) return;
  try {
    await loadIn(doc, family, PARSE_TIMEOUT_MS);
  } catch (error) {
    console.warn("font.document.failed", family, error);
  }
}
