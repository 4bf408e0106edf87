// Finding a cited passage in the open book. The service quotes passages with its own spacing and
// sometimes only roughly, so the search tries the passage as given, then with white space
// collapsed, then without blanks around punctuation, then cut clause by clause from its end while
// at least four clauses are left. Each attempt takes the view's first result or gives up after a
// time limit and moves on; a search that fails ends the whole search without a place.
import type { View } from "@/engine";

export const SEARCH_TIMEOUT_MS = 128_000;
export const MIN_CLAUSES = 4;

const CLAUSE_MARK = /[,.!?，。！？]/;
const CLAUSE_MARKS = /[,.!?，。！？]/g;

export class SearchTimeoutError extends Error {
  constructor(ms: number) {
    super(`Search operation timed out after ${ms}ms`);
  }
}

const clauseCount = (text: string): number =>
  text.split(CLAUSE_MARKS).filter((piece) => piece.trim() !== "").length;

/** Cut before the last clause mark that has text before it ("" when there is none). */
function cutLastClause(text: string): string {
  let end = text.length;
  while (end > 0 && (CLAUSE_MARK.test(text[end - 1]!) || /\s/.test(text[end - 1]!))) end--;
  for (let at = end - 1; at > 0; at--) if (CLAUSE_MARK.test(text[at]!)) return text.slice(0, at);
  return "";
}

/** The forms of a passage searched in turn, distinct and non-blank. */
export function passageAttempts(passage: string): string[] {
  const collapsed = passage.replace(/\s+/g, " ");
  const tight = collapsed.replace(/\s*([,.!?，。！？])\s*/g, "$1");
  const forms = [passage, collapsed, tight];
  for (let shorter = cutLastClause(tight); shorter && clauseCount(shorter) >= MIN_CLAUSES;) {
    forms.push(shorter);
    shorter = cutLastClause(shorter);
  }
  return [...new Set(forms.map((form) => form.trim()).filter((form) => form !== ""))];
}

/** The CFI of a search item: a result's own, else its first sub-result's. */
export function resultCfi(item: unknown): string | null {
  if (typeof item !== "object" || item === null) return null;
  const entry = item as { cfi?: unknown; subitems?: unknown };
  if (typeof entry.cfi === "string" && entry.cfi !== "") return entry.cfi;
  if (Array.isArray(entry.subitems)) {
    const first = entry.subitems[0] as { cfi?: unknown } | undefined;
    if (typeof first?.cfi === "string" && first.cfi !== "") return first.cfi;
  }
  return null;
}

export interface SearchSettings {
  matchCase?: boolean;
  matchWholeWords?: boolean;
  matchDiacritics?: boolean;
}

type Searchable = Pick<View, "search"> & Partial<Pick<View, "clearSearch">>;

async function firstResult(view: Searchable, query: string, settings: SearchSettings): Promise<string> {
  for await (const item of view.search({ ...settings, query, hideAnnotations: true })) {
    if (item === "done") break;
    const cfi = resultCfi(item);
    if (cfi) return cfi;
  }
  return "";
}

function withTimeout<T>(work: Promise<T>, ms: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new SearchTimeoutError(ms)), ms);
  });
  return Promise.race([work, limit]).finally(() => clearTimeout(timer));
}

async function attempts(
  view: Searchable,
  passage: string,
  settings: SearchSettings,
  timeoutMs: number,
): Promise<string> {
  for (const query of passageAttempts(passage)) {
    try {
      const cfi = await withTimeout(firstResult(view, query, settings), timeoutMs);
      if (cfi) return cfi;
    } catch (error) {
      if (!(error instanceof SearchTimeoutError)) return "";
    }
  }
  return "";
}

/**
 * The CFI of the passage in the book, or "" when no attempt finds it or a search fails. The view
 * forgets the results afterwards: kept, the next search would take the underline of a source gone
 * to at the same place away with them.
 */
export async function findPassage(
  view: Searchable,
  passage: string,
  settings: SearchSettings = {},
  timeoutMs = SEARCH_TIMEOUT_MS,
): Promise<string> {
  try {
    return await attempts(view, passage, settings, timeoutMs);
  } finally {
    view.clearSearch?.();
  }
}
