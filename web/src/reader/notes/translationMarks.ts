// Marks made in full-book translation text. Such a mark remembers the target language it was made
// under: the translation it lies in is only there while that language is shown, so under another
// target its range would fall back onto the original text, and it is hidden instead.
import type { Mark } from "./marks";

/** What the book shows of its full-book translation. */
export interface BookTranslationTarget {
  /** The language translations are made into. */
  targetLanguage: string;
  /** The book's own language ("" when not known). */
  sourceLanguage: string;
}

const same = (a: string, b: string) => a.trim().toLowerCase() === b.trim().toLowerCase();

/** The translation fields of a new mark: set only when its range takes in translation text. */
export function translationFieldsOf(
  inTranslation: boolean,
  target: BookTranslationTarget | null,
): Pick<Mark, "hasTranslation" | "targetLanguage"> {
  if (!inTranslation || !target?.targetLanguage) return {};
  return { hasTranslation: true, targetLanguage: target.targetLanguage };
}

/**
 * Whether a mark is hidden: it was made in translation text of another target language than the
 * book's current one (a book whose source and target language are the same hides nothing).
 */
export function hiddenUnderTarget(mark: Mark, target: BookTranslationTarget | null): boolean {
  if (mark.hasTranslation !== true) return false;
  if (typeof mark.targetLanguage !== "string" || !mark.targetLanguage) return false;
  if (!target?.targetLanguage) return false;
  if (target.sourceLanguage && same(target.sourceLanguage, target.targetLanguage)) return false;
  return !same(mark.targetLanguage, target.targetLanguage);
}
