// The language table's labels (translation keys) of the languages a translation may target.
export const LANGUAGE_LABELS: Record<string, string> = {
  zh: "lang_chinese",
  en: "lang_english",
  ja: "lang_japanese",
  ko: "lang_korean",
  fr: "lang_french",
  de: "lang_german",
  es: "lang_spanish",
  pt: "lang_portuguese",
  ru: "lang_russian",
  it: "lang_italian",
  vi: "lang_vietnamese",
  th: "lang_thai",
  ar: "lang_arabic",
  bg: "lang_bulgarian",
  bn: "lang_bengali",
  ca: "lang_catalan",
  cs: "lang_czech",
  da: "lang_danish",
  el: "lang_greek",
  fi: "lang_finnish",
  fil: "lang_filipino",
  he: "lang_hebrew",
  hi: "lang_hindi",
  hr: "lang_croatian",
  hu: "lang_hungarian",
  id: "lang_indonesian",
  kn: "lang_kannada",
  ms: "lang_malay",
  nl: "lang_dutch",
  no: "lang_norwegian",
  pl: "lang_polish",
  ro: "lang_romanian",
  sk: "lang_slovak",
  sl: "lang_slovenian",
  sv: "lang_swedish",
  ta: "lang_tamil",
  te: "lang_telugu",
  tr: "lang_turkish",
  uk: "lang_ukrainian",
  yue: "lang_cantonese",
};

export const UNKNOWN_LANGUAGE_LABEL = "full_book_translate_unknown_language";

/** The label key of a language; the unknown label for none. */
export const labelOf = (code: string | undefined): string =>
  (code && LANGUAGE_LABELS[code.split("-")[0]!.toLowerCase()]) || UNKNOWN_LANGUAGE_LABEL;

/** Whether the dialog may confirm: a known source whose label differs from the target's. */
export function canConfirm(source: string | undefined, target: string, t: (key: string) => string): boolean {
  if (!source || labelOf(source) === UNKNOWN_LANGUAGE_LABEL) return false;
  return t(labelOf(source)) !== t(labelOf(target));
}
