// The language read-aloud sends with a batch: the book's language (metadata checked against a
// detection of a sample from the middle of the book), or, for a PDF batch, one detected from the
// batch text.
import { francAll } from "franc";
import { toTwoLetter } from "@/store/import/language";

const ALIASES: Record<string, string> = {
  zh: "zho chi chinese 中文 汉语 漢語 华语 簡體中文 简体中文 繁體中文 繁体中文 zh-hans zh-hant",
  en: "eng english 英语 英文 英語",
  ja: "jpn japanese 日语 日文 日本語 日本语",
  ko: "kor korean 韩语 韩文 韓語 한국어",
  fr: "fra fre french français 法语 法文",
  de: "deu ger german deutsch 德语 德文",
  es: "spa spanish español 西班牙语",
  it: "ita italian italiano 意大利语",
  pt: "por portuguese português 葡萄牙语",
  ru: "rus russian русский 俄语",
  ar: "ara arabic العربية 阿拉伯语",
  ms: "msa may malay melayu 马来语",
  th: "tha thai ไทย 泰语",
  hu: "hun hungarian magyar 匈牙利语",
  hi: "hin hindi हिन्दी 印地语",
  fil: "tl tgl filipino tagalog 菲律宾语",
  vi: "vie vietnamese tiếng việt 越南语",
  pl: "pol polish polski 波兰语",
  da: "dan danish dansk 丹麦语",
  cs: "ces cze czech čeština 捷克语",
  bg: "bul bulgarian български 保加利亚语",
  el: "ell gre greek ελληνικά 希腊语",
  id: "ind in indonesian bahasa indonesia 印度尼西亚语 印尼语",
  nl: "nld dut dutch nederlands 荷兰语",
  tr: "tur turkish türkçe 土耳其语",
  no: "nor nob nno nb nn norwegian norsk 挪威语",
  sv: "swe swedish svenska 瑞典语",
  fi: "fin finnish suomi 芬兰语",
  ro: "ron rum romanian română 罗马尼亚语",
  uk: "ukr ukrainian українська 乌克兰语",
  fa: "fas per persian farsi فارسی 波斯语",
  he: "heb iw hebrew עברית 希伯来语",
  ur: "urd urdu اردو 乌尔都语",
  bn: "ben bengali bangla বাংলা 孟加拉语",
  ta: "tam tamil தமிழ் 泰米尔语",
  te: "tel telugu తెలుగు 泰卢固语",
  kn: "kan kannada ಕನ್ನಡ 卡纳达语",
  ml: "mal malayalam മലയാളം 马拉雅拉姆语",
  mr: "mar marathi मराठी 马拉地语",
  gu: "guj gujarati ગુજરાતી 古吉拉特语",
  pa: "pan punjabi panjabi ਪੰਜਾਬੀ 旁遮普语",
  sk: "slk slo slovak slovenčina 斯洛伐克语",
  sl: "slv slovenian slovene slovenščina 斯洛文尼亚语",
  hr: "hrv croatian hrvatski 克罗地亚语",
  sr: "srp serbian српски 塞尔维亚语",
  lt: "lit lithuanian lietuvių 立陶宛语",
  lv: "lav latvian latviešu 拉脱维亚语",
  et: "est estonian eesti 爱沙尼亚语",
  sw: "swa swahili kiswahili 斯瓦希里语",
  ca: "cat catalan català 加泰罗尼亚语",
  af: "afr afrikaans 南非荷兰语",
};

/** Lower-case alias → language code, each code also its own alias. */
const LOOKUP = (() => {
  const map = new Map<string, string>();
  for (const [code, aliases] of Object.entries(ALIASES)) {
    map.set(code, code);
    // Multi-word names are kept whole; others split at blanks.
    for (const alias of aliases.split(" ")) map.set(alias, code);
    for (const name of ["tiếng việt", "bahasa indonesia"]) if (aliases.includes(name)) map.set(name, code);
  }
  return map;
})();

/** One of the read-aloud languages for a language tag or name; undefined for others. */
export function normaliseLanguage(value: string | null | undefined): string | undefined {
  const key = (value ?? "").trim().toLowerCase().replace(/_/g, "-");
  if (!key) return undefined;
  return LOOKUP.get(key) ?? LOOKUP.get(key.split("-")[0]!);
}

const HAN = /\p{Script=Han}/gu;
const KANA = /[\p{Script=Hiragana}\p{Script=Katakana}]/gu;
const count = (text: string, pattern: RegExp) => text.match(pattern)?.length ?? 0;

/** The detector's candidates as read-aloud languages, best first, with confidence 0…1. */
function candidates(sample: string): [string, number][] {
  const out: [string, number][] = [];
  for (const [code, score] of francAll(sample, { minLength: 10 })) {
    if (code === "und") continue;
    const lang = normaliseLanguage(toTwoLetter(code) ?? (code === "cmn" ? "zh" : code));
    if (lang && !out.some(([l]) => l === lang)) out.push([lang, score]);
  }
  return out;
}

export interface BookLanguage {
  lang: string;
  /** True when nothing was found and `lang` is the interface language. */
  fallback: boolean;
}

/** The book's language from its metadata languages and a content sample. */
export function chooseBookLanguage(
  metadata: readonly string[],
  sample: string,
  interfaceLanguage: string,
): BookLanguage {
  const meta = [...new Set(metadata.map(normaliseLanguage).filter((l): l is string => !!l))];
  let found: string | undefined;
  const ranked = sample.trim() ? candidates(sample) : [];
  if (ranked.length) {
    found = ranked[0]![0];
    const second = ranked[1];
    if (second && ranked[0]![1] - second[1] < 0.2 && !meta.includes(found) && meta.includes(second[0]))
      found = second[0];
    if (found === "ja" && meta.length === 1 && meta[0] === "zh") {
      const han = count(sample, HAN);
      const kana = count(sample, KANA);
      if (han >= 20 && kana < 0.05 * (han + kana)) found = "zh";
    }
  } else if (meta.length === 1) found = meta[0];
  else if (meta.length > 1) found = meta.find((l) => l === normaliseLanguage(interfaceLanguage));
  if (found) return { lang: found, fallback: false };
  return { lang: interfaceLanguage.toLowerCase().split(/[-_]/)[0] || "en", fallback: true };
}

export const SAMPLE_HALF = 500;

/**
 * Up to 1,000 characters around the middle of the book: the sections are tried from the middle
 * outward until one has text; the sample is taken around that text's middle and extended from the
 * neighbouring sections when the text is short.
 */
export async function middleSample(
  sectionCount: number,
  textOf: (index: number) => Promise<string> | string,
): Promise<string> {
  const middle = Math.floor(sectionCount / 2);
  const cache = new Map<number, string>();
  const text = async (i: number) => {
    if (!cache.has(i)) cache.set(i, (await textOf(i)).trim());
    return cache.get(i)!;
  };
  for (let step = 0; step <= sectionCount; step++) {
    for (const index of step ? [middle - step, middle + step] : [middle]) {
      if (index < 0 || index >= sectionCount) continue;
      const own = await text(index);
      if (!own) continue;
      const centre = Math.floor(own.length / 2);
      let before = own.slice(Math.max(0, centre - SAMPLE_HALF), centre);
      let after = own.slice(centre, centre + SAMPLE_HALF);
      for (let i = index - 1; before.length < SAMPLE_HALF && i >= 0; i--)
        before = ((await text(i)) + " " + before).slice(-SAMPLE_HALF);
      for (let i = index + 1; after.length < SAMPLE_HALF && i < sectionCount; i++)
        after = (after + " " + (await text(i))).slice(0, SAMPLE_HALF);
      return (before + after).trim();
    }
  }
  return "";
}

export const PDF_LANGUAGE_SAMPLE = 1_000;

/** The language of a PDF batch from its first 1,000 characters; undefined when undetermined. */
export function detectBatchLanguage(text: string): string | undefined {
  const sample = text.slice(0, PDF_LANGUAGE_SAMPLE);
  const han = count(sample, HAN);
  const kana = count(sample, KANA);
  const letters = count(sample, /\p{L}/gu);
  const cjk = han + kana;
  if (cjk >= 10 && cjk >= letters / 2) {
    if (kana >= 2 && kana >= 0.05 * cjk) return "ja";
    if (han >= 20) return "zh";
    return undefined;
  }
  if (letters >= 20) return candidates(sample)[0]?.[0];
  return undefined;
}

export interface BatchLanguageInput {
  book?: BookLanguage;
  isPdf: boolean;
  isSsml: boolean;
  /** The voice's language (primary subtag); "zh" when not known. */
  voiceLang?: string;
  text: string;
  /** Per-book cache of a PDF detection. */
  cache?: { lang?: string };
}

/** The language sent with a batch. */
export function batchLanguage({ book, isPdf, isSsml, voiceLang, text, cache }: BatchLanguageInput): string {
  const voice = voiceLang || "zh";
  if (book && !book.fallback) return book.lang;
  if (!isPdf || isSsml) return voice;
  if (cache?.lang) return cache.lang;
  const detected = normaliseLanguage(detectBatchLanguage(text));
  if (detected && cache) cache.lang = detected;
  return detected ?? voice;
}
