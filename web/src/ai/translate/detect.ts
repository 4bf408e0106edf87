// Language detection for selection translation: the identifier's candidates above a low threshold,
// folded to macrolanguages and named by their two-letter codes, with the best one's confidence.
import { francAll } from "franc";
import { LANGUAGE_SAMPLE, toTwoLetter } from "@/store/import/language";

export interface DetectedLanguage {
  /** Two-letter code (the identifier's three-letter one for its bare guess); "" for none. */
  language: string;
  confidence: number;
}

export const DETECTION_THRESHOLD = 0.05;
/** A detection this sure is trusted over the book's or the page's language. */
export const RELIABLE_CONFIDENCE = 0.5;

const UNDETERMINED = new Set(["und", "mul", "mis", "zxx"]);

// Where this feature's folding differs from the import's: Indonesian counts as Malay, and the
// identifier's Zhuang variety as Zhuang.
const FOLDS: Record<string, string> = { ind: "msa", zyb: "zha" };

const CHINESE = new Set(["zh", "cmn", "yue", "wuu", "hak", "nan", "gan", "hsn"]);

/** The two-letter code of an identifier's answer, after this feature's folds. */
export function twoLetterCode(code: string): string | undefined {
  return toTwoLetter(FOLDS[code] ?? code);
}

export function isChinese(language: string | undefined): boolean {
  return language !== undefined && CHINESE.has(language.toLowerCase().split("-")[0] ?? "");
}

// Candidates without a two-letter code are left out: the identifier scores close varieties (Scots
// for plain English, say) that no request and no book language can name.
export function detectLanguage(text: string): DetectedLanguage {
  const sample = text.slice(0, LANGUAGE_SAMPLE);
  const scored = francAll(sample, { minLength: 1 });
  for (const [code, score] of scored) {
    if (score < DETECTION_THRESHOLD || UNDETERMINED.has(code)) continue;
    const language = twoLetterCode(code);
    if (language) return { language, confidence: score };
  }
  const guess = scored[0]?.[0] ?? "";
  return { language: UNDETERMINED.has(guess) ? "" : (twoLetterCode(guess) ?? guess), confidence: 0 };
}

/** The primary subtag of a language tag, lower case ("" for none). */
export function primaryLanguage(tag: string | null | undefined): string {
  return (tag ?? "").trim().split(/[-_]/)[0]?.toLowerCase() ?? "";
}
