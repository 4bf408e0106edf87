// The interface languages and their fallback chains; no i18next here, so the tables
// can be tested and used on their own.

export const SUPPORTED_LANGUAGES = ["zh-CN", "zh-TW", "en", "ja", "ko", "es", "fr", "hi", "ru"] as const;
export type SupportedLanguage = (typeof SUPPORTED_LANGUAGES)[number];

const TURKIC_TO_RUSSIAN = ["kk", "ky", "tk", "uz", "ug", "tt"];

// i18next's fallback table: a key missing in a language is looked up along its chain.
export const FALLBACK_LANGUAGES: Record<string, string[]> = {
  "zh-HK": ["zh-TW", "zh-CN", "en"],
  "zh-TW": ["zh-CN", "en"],
  ...Object.fromEntries(TURKIC_TO_RUSSIAN.map((code) => [code, ["ru", "en"]])),
  default: ["en"],
};

export function fallbackChain(language: string): string[] {
  return FALLBACK_LANGUAGES[language] ?? FALLBACK_LANGUAGES.default ?? ["en"];
}

const CANONICAL = new Map<string, string>(
  [...SUPPORTED_LANGUAGES, "zh-HK", ...TURKIC_TO_RUSSIAN].map((code) => [code.toLowerCase(), code]),
);

// A detected or stored language tag, brought to a language of the tables: a supported language or
// one with a chain of its own keeps its spelling; other regional forms fall back to their base
// language when that is supported ("fr-CA" → "fr"); Chinese by script or region; anything else "en".
export function normalizeLanguage(tag: string | null | undefined): string {
  const text = (tag ?? "").trim().replace(/_/g, "-");
  if (!text) return "en";
  const lower = text.toLowerCase();
  const known = CANONICAL.get(lower);
  if (known) return known;
  const [base = "", ...rest] = lower.split("-");
  if (base === "zh") {
    const parts = new Set(rest);
    if (parts.has("hant") || parts.has("tw")) return "zh-TW";
    if (parts.has("hk") || parts.has("mo")) return "zh-HK";
    return "zh-CN";
  }
  return CANONICAL.get(base) ?? "en";
}

const DATE_LOCALES: Record<string, string> = {
  "zh-cn": "zh-cn",
  "zh-tw": "zh-tw",
  ja: "ja",
  ko: "ko",
  es: "es",
  fr: "fr",
  hi: "hi",
  ru: "ru",
};

function knownDateLocale(language: string): string | undefined {
  const code = language.toLowerCase();
  if (code === "en" || code.startsWith("en-")) return "en";
  return DATE_LOCALES[code];
}

// The date formatting locale (dayjs) for a language: "en" for any English and anything unknown.
export function dateLocaleFor(language: string | null | undefined): string {
  return knownDateLocale(language ?? "") ?? "en";
}

// The date locale of the first of the active languages (the current one, then its fallbacks)
// that has one, so "zh-HK" dates follow traditional Chinese.
export function dateLocaleForLanguages(languages: readonly string[]): string {
  for (const language of languages) {
    const locale = knownDateLocale(language);
    if (locale) return locale;
  }
  return "en";
}

// The language the native menu is built in: the resolved language, else the language, else "en".
export function menuLanguage(resolved: string | undefined, language: string | undefined): string {
  return resolved || language || "en";
}
