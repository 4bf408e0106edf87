// The search history: newest first, no duplicates, at most 20 entries, kept in the local cache.
import { getLocalCacheItem, setLocalCacheItems } from "@/frame/localCache";

export const HISTORY_KEY = "palvex_search_history";
export const HISTORY_LIMIT = 20;

export function pushHistory(list: readonly string[], query: string): string[] {
  const text = query.trim();
  if (text === "") return [...list];
  return [text, ...list.filter((entry) => entry !== text)].slice(0, HISTORY_LIMIT);
}

export function removeHistory(list: readonly string[], query: string): string[] {
  return list.filter((entry) => entry !== query);
}

/** The stored history; anything that is not a list of texts reads as empty. */
export function readHistory(): string[] {
  const value = getLocalCacheItem(HISTORY_KEY);
  let list: unknown = value;
  if (typeof value === "string") {
    try {
      list = JSON.parse(value);
    } catch {
      return [];
    }
  }
  if (!Array.isArray(list)) return [];
  return list.filter((entry): entry is string => typeof entry === "string").slice(0, HISTORY_LIMIT);
}

export function writeHistory(list: readonly string[]): void {
  setLocalCacheItems({ [HISTORY_KEY]: JSON.stringify(list) });
}
