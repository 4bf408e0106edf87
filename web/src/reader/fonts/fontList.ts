// The reader's font families: the built-in downloadable Chinese families, the picker's lists and
// their order, the sources of the downloadable families (the service's list merged over the
// built-ins), and family names made safe for style sheets.

export type FontFormat = "opentype" | "truetype" | "woff" | "woff2" | "svg";

export interface FontSource {
  family: string;
  url: string;
  format: FontFormat;
  remoteId?: number;
  size?: number;
  platform?: string;
  /** The first source of its family. */
  primary: boolean;
}

export interface RemoteFontEntry {
  name?: unknown;
  url?: unknown;
  id?: unknown;
  size?: unknown;
  platform?: unknown;
}

export const FONT_PATH = "/static/file/static/font/zh-CN/";
export const BUILTIN_FONTS: readonly [family: string, type: "otf" | "ttf"][] = [
  ["寒蝉半圆体", "otf"],
  ["思源宋体", "otf"],
  ["思源黑体", "ttf"],
  ["朱雀仿宋", "ttf"],
  ["阿里妈妈方圆体", "ttf"],
  ["霞鹜文楷", "ttf"],
];

export const CJK_FONTS = BUILTIN_FONTS.map(([family]) => family);
export const SERIF_FONTS = [
  ...CJK_FONTS,
  "Bitter",
  "Literata",
  "Merriweather",
  "Vollkorn",
  "Georgia",
  "Times New Roman",
];
export const SANS_SERIF_FONTS = ["Roboto", "Noto Sans", "Open Sans", "Helvetica", "Arial"];
export const MONOSPACE_FONTS = ["Fira Code", "Lucida Console", "Consolas", "Courier New"];
export const FALLBACK_FONT = "MiSans L3";

const FORMATS: Record<string, FontFormat> = {
  otf: "opentype",
  ttf: "truetype",
  woff: "woff",
  woff2: "woff2",
  svg: "svg",
};

/** The format named by the URL's extension (query and fragment left out); "truetype" otherwise. */
export function fontFormatOf(url: string): FontFormat {
  const path = url.replace(/[?#].*$/s, "");
  const extension = /\.([a-z0-9]+)$/i.exec(path)?.[1]?.toLowerCase() ?? "";
  return FORMATS[extension] ?? "truetype";
}

/** Only http and https addresses are kept from outside lists. */
export function isWebUrl(url: string): boolean {
  try {
    const { protocol } = new URL(url);
    return protocol === "http:" || protocol === "https:";
  } catch {
    return false;
  }
}

export function builtinSources(staticOrigin: string): FontSource[] {
  return BUILTIN_FONTS.map(([family, type]) => ({
    family,
    url: `${staticOrigin}${FONT_PATH}${encodeURIComponent(family)}.${type}`,
    format: type === "otf" ? "opentype" : "truetype",
    primary: true,
  }));
}

/** The answer of the font list call: a list, or an envelope whose `data` is one. */
export function remoteEntries(answer: unknown): RemoteFontEntry[] {
  const list = Array.isArray(answer) ? answer : (answer as { data?: unknown } | null)?.data;
  return Array.isArray(list) ? list.filter((entry) => typeof entry === "object" && entry !== null) : [];
}

/**
 * The downloadable sources: the remote entries (without a name or web URL, or repeating a URL,
 * left out) followed by the built-ins whose family the remote list lacks.
 */
export function mergeFontSources(remote: RemoteFontEntry[], builtins: FontSource[]): FontSource[] {
  const seen = new Set<string>();
  const families = new Set<string>();
  const sources: FontSource[] = [];
  for (const entry of remote) {
    const family = typeof entry.name === "string" ? entry.name.trim() : "";
    const url = typeof entry.url === "string" ? entry.url.trim() : "";
    if (!family || !url || !isWebUrl(url) || seen.has(url)) continue;
    seen.add(url);
    sources.push({
      family,
      url,
      format: fontFormatOf(url),
      ...(typeof entry.id === "number" ? { remoteId: entry.id } : {}),
      ...(typeof entry.size === "number" && entry.size > 0 ? { size: entry.size } : {}),
      ...(typeof entry.platform === "string" ? { platform: entry.platform } : {}),
      primary: !families.has(family),
    });
    families.add(family);
  }
  return [...sources, ...builtins.filter((source) => !families.has(source.family))];
}

export type LanguageGroup = "zh-CN" | "en" | "zh-TW" | "ja" | "ko" | "fr" | "other";
const GROUP_ORDER: readonly LanguageGroup[] = ["zh-CN", "en", "zh-TW", "ja", "ko", "fr", "other"];
const LATIN_FONTS = new Set(
  [...SERIF_FONTS, ...SANS_SERIF_FONTS, ...MONOSPACE_FONTS].filter((f) => !CJK_FONTS.includes(f)),
);

function groupOfPlatform(platform: string): LanguageGroup {
  const text = platform.toLowerCase().replace(/_/g, "-");
  if (["zh-tw", "zh-hant", "zh-hk", "繁"].some((mark) => text.includes(mark))) return "zh-TW";
  if (["zh", "cn", "hans", "简"].some((mark) => text.includes(mark))) return "zh-CN";
  if (text.startsWith("en") || text.includes("英")) return "en";
  if (text.startsWith("ja") || text.includes("jp") || text.includes("日")) return "ja";
  if (text.startsWith("ko") || text.includes("kr") || text.includes("韩")) return "ko";
  if (text.startsWith("fr") || text.includes("法")) return "fr";
  return "other";
}

export function languageGroupOf(family: string, platform = ""): LanguageGroup {
  const group = groupOfPlatform(platform);
  if (group !== "other") return group;
  if (CJK_FONTS.includes(family)) return "zh-CN";
  if (/[\u3040-\u30ff]/u.test(family)) return "ja";
  if (/[\uac00-\ud7af\u1100-\u11ff]/u.test(family)) return "ko";
  if (/\p{Script=Han}/u.test(family)) return "zh-CN";
  if (LATIN_FONTS.has(family)) return "en";
  return "other";
}

/** The picker's families: known lists and downloadable ones, by language group, the book's first. */
export function orderFonts(sources: FontSource[], bookGroup?: LanguageGroup | null): string[] {
  const platforms = new Map<string, string>();
  for (const source of sources)
    if (!platforms.has(source.family)) platforms.set(source.family, source.platform ?? "");
  const families = [
    ...new Set([...SERIF_FONTS, ...SANS_SERIF_FONTS, ...MONOSPACE_FONTS, ...sources.map((s) => s.family)]),
  ];
  const order =
    bookGroup && bookGroup !== "other"
      ? [bookGroup, ...GROUP_ORDER.filter((g) => g !== bookGroup)]
      : GROUP_ORDER;
  const groups = new Map<LanguageGroup, string[]>();
  for (const family of families) {
    const group = languageGroupOf(family, platforms.get(family));
    groups.set(group, [...(groups.get(group) ?? []), family]);
  }
  return order.flatMap((group) => {
    const members = groups.get(group) ?? [];
    if (group !== "zh-CN" && group !== "en") return members;
    return [...members].sort(new Intl.Collator(group).compare);
  });
}

/** A family name as a CSS string: quoted, every character but letters, digits, blanks and
 * hyphens written as a hex escape, so that no name can end the string or the rule. */
export function cssFamily(name: string): string {
  const escaped = name.replace(/[^\p{L}\p{N} _-]/gu, (c) => `\\${c.codePointAt(0)!.toString(16)} `);
  return `"${escaped}"`;
}
