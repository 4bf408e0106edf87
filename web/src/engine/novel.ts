// Novel detection: expressive and multi-role reading are offered for dialogue-heavy books in a
// supported language. The measure is the share of the opening text that stands inside quotes.
import type { Book, Logger } from "./types";
import { LARGE_SECTION_BYTES } from "./sectionWindows";

export const ELIGIBILITY_CACHE_KEY = "emotionBookEligibleMap";
export const ELIGIBILITY_FAILED = "book eligibility failed:";
export const DEFAULT_LANGUAGES = ["zh", "zh-CN"];

const PAIRS: Record<string, string> = { "“": "”", "‘": "’", "「": "」", "『": "』", '"': '"', "'": "'" };

const normalise = (tag: string) => tag.toLowerCase().replace(/_/g, "-");

/** The language matches an entry when equal, or of the same primary language with one of them regionless. */
export function languageMatches(language: string, list: string[]): boolean {
  const lang = normalise(language);
  const [primary, ...rest] = lang.split("-");
  return list.some((entry) => {
    const other = normalise(entry);
    if (other === lang) return true;
    const [otherPrimary, ...otherRest] = other.split("-");
    return otherPrimary === primary && (rest.length === 0 || otherRest.length === 0);
  });
}

/** Non-white-space code points inside quotation pairs over all non-white-space code points. */
export function quoteRatio(text: string): number {
  let total = 0;
  let quoted = 0;
  let closing: string | null = null;
  for (const char of text) {
    if (/\s/u.test(char)) continue;
    if (closing !== null) {
      if (char === closing) {
        closing = null;
        continue;
      }
    } else if (PAIRS[char] !== undefined) {
      closing = PAIRS[char]!;
      continue;
    }
    total++;
    if (closing !== null) quoted++;
  }
  return total ? quoted / total : 0;
}

export interface EligibilityOptions {
  maxSections?: number;
  charsPerSection?: number;
  quoteRatioThreshold?: number;
  supportedLanguages?: string[];
  bookLanguage?: string | null;
}

export async function isNovelEligible(book: Book, options: EligibilityOptions = {}): Promise<boolean> {
  const {
    maxSections = 20,
    charsPerSection = 3000,
    quoteRatioThreshold = 0.2,
    supportedLanguages = DEFAULT_LANGUAGES,
    bookLanguage,
  } = options;
  if (!book.sections.length || book.isPDF) return false;
  const language = bookLanguage ?? "";
  if (!languageMatches(language, supportedLanguages.length ? supportedLanguages : ["zh"])) return false;
  for (const section of book.sections.slice(0, maxSections)) {
    if (section.size > LARGE_SECTION_BYTES) continue;
    let doc: Document | undefined;
    try {
      doc = await section.createDocument?.();
    } catch {
      continue;
    }
    const text = (doc?.body?.textContent ?? "").replace(/\s+/g, " ").trim().slice(0, charsPerSection);
    if (quoteRatio(text) >= quoteRatioThreshold) return true;
  }
  return false;
}

export const eligibilityCacheKey = (
  bookKey: string,
  bookLanguage: string,
  namespace = "emotion",
  supportedLanguages = DEFAULT_LANGUAGES,
) =>
  [
    namespace,
    bookKey,
    supportedLanguages
      .map((l) => l.toLowerCase())
      .sort()
      .join(","),
    bookLanguage,
  ].join(":");

/** The reader cache the eligibility results are kept in. */
export interface EligibilityCache {
  get(key: string): Promise<unknown> | unknown;
  set(key: string, value: unknown): Promise<void> | void;
}

export interface ViewEligibilityOptions {
  enabled?: boolean;
  cacheNamespace?: string;
  supportedLanguages?: string[];
  hasDocument?: boolean;
  bookLanguage?: string | null;
  logger?: Pick<Logger, "error">;
}

/**
 * A reader view's eligibility: false at once, then the cached or newly computed result. The reader
 * page calls it again whenever the book, its document, the detected language or the options change.
 */
export async function updateViewEligibility(
  bookKey: string,
  book: Book | null,
  cache: EligibilityCache,
  setEligible: (eligible: boolean) => void,
  options: ViewEligibilityOptions = {},
): Promise<void> {
  const { enabled = true, cacheNamespace = "emotion", supportedLanguages = DEFAULT_LANGUAGES } = options;
  setEligible(false);
  if (!enabled || !book || options.hasDocument === false || !options.bookLanguage) return;
  try {
    const key = eligibilityCacheKey(bookKey, options.bookLanguage, cacheNamespace, supportedLanguages);
    const stored = ((await cache.get(ELIGIBILITY_CACHE_KEY)) ?? {}) as Record<string, boolean>;
    if (typeof stored[key] === "boolean") {
      setEligible(stored[key]);
      return;
    }
    const eligible = await isNovelEligible(book, { supportedLanguages, bookLanguage: options.bookLanguage });
    await cache.set(ELIGIBILITY_CACHE_KEY, { ...stored, [key]: eligible });
    setEligible(eligible);
  } catch (error) {
    (options.logger ?? console).error(ELIGIBILITY_FAILED, error);
  }
}
