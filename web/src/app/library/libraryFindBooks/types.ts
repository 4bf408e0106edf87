// The records of book search: stores, results of the stores and of the AI.

export interface BookStore {
  id: string;
  name: string;
}

export interface StoreResult {
  title?: string;
  author?: string;
  cover?: string;
  s3Id?: string;
  detailUrl?: string;
  storeId?: string;
  format?: string;
  price?: string | number;
  fileSize?: string | number;
  description?: string;
  publisher?: string;
  year?: string | number;
  language?: string;
  id?: string;
  bookId?: string;
  name?: string;
}

export interface AiResult {
  title: string;
  author: string;
  recommendedWords?: string;
  cover?: string;
}

/** Either kind of result, as the detail page receives it. */
export type SearchResult = StoreResult & { recommendedWords?: string };

function text(value: unknown): string | undefined {
  if (typeof value === "string") return value;
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  return undefined;
}

const RESULT_TEXT_FIELDS = [
  "title",
  "author",
  "cover",
  "s3Id",
  "detailUrl",
  "storeId",
  "format",
  "price",
  "fileSize",
  "description",
  "publisher",
  "year",
  "language",
  "id",
  "bookId",
  "name",
  "recommendedWords",
] as const;

/** A result from outside input: only the known fields, each as text. */
export function resultOf(value: unknown): SearchResult | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const source = value as Record<string, unknown>;
  const result: Record<string, string> = {};
  for (const field of RESULT_TEXT_FIELDS) {
    const entry = text(source[field]);
    if (entry !== undefined && entry !== "") result[field] = entry;
  }
  if (!result.title && result.name) result.title = result.name;
  return result as SearchResult;
}

/** The results of a "BOOK" event: one result or a list. */
export function resultsOfEvent(data: string): StoreResult[] {
  let value: unknown;
  try {
    value = JSON.parse(data);
  } catch {
    return [];
  }
  const list = Array.isArray(value) ? value : [value];
  return list.map(resultOf).filter((result): result is StoreResult => result !== null);
}

/** The AI results of an "AI_QUERY_RESULT" event. */
export function aiResultsOfEvent(data: string): AiResult[] {
  let value: unknown;
  try {
    value = JSON.parse(data);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const results: AiResult[] = [];
  for (const entry of value) {
    const result = resultOf(entry);
    if (!result?.title) continue;
    results.push({
      title: result.title,
      author: result.author ?? "",
      recommendedWords: result.recommendedWords,
    });
  }
  return results;
}

/** The follow-up queries of an "AI_QUERY_EXTRA" event. */
export function suggestionsOfEvent(data: string): string[] {
  try {
    const value = JSON.parse(data) as { suggestions?: unknown };
    const list = Array.isArray(value?.suggestions) ? value.suggestions : [];
    return list.filter((entry): entry is string => typeof entry === "string" && entry.trim() !== "");
  } catch {
    return [];
  }
}
