// Matching found copies to an AI-proposed book by normalised title and author.

export interface MatchTarget {
  title?: string;
  author?: string;
}

/** Lower case, trimmed, keeping only word characters, blanks and CJK ideographs. */
export function normaliseName(text: unknown): string {
  return String(text ?? "")
    .toLowerCase()
    .replace(/[^\w\s\p{Unified_Ideograph}]/gu, "")
    .trim();
}

const related = (a: string, b: string) => a.includes(b) || b.includes(a);

/** An exact match of title and author, else the first copy whose both are related; or null. */
export function matchCopy<T extends MatchTarget>(target: MatchTarget, copies: readonly T[]): T | null {
  const title = normaliseName(target.title);
  const author = normaliseName(target.author);
  if (title === "") return null;
  const named = copies.map((copy) => ({
    copy,
    title: normaliseName(copy.title),
    author: normaliseName(copy.author),
  }));
  const exact = named.find((entry) => entry.title === title && entry.author === author);
  if (exact) return exact.copy;
  const close = named.find(
    (entry) => entry.title !== "" && related(entry.title, title) && related(entry.author, author),
  );
  return close?.copy ?? null;
}
