// The per-user local cache: one local-storage record of small preferences,
// "userLocalCache." followed by the user id, or "defaultLocalCache" without a user.

export const DEFAULT_LOCAL_CACHE_KEY = "defaultLocalCache";
export const USER_LOCAL_CACHE_PREFIX = "userLocalCache.";

function storage(): Storage | null {
  try {
    return typeof window === "undefined" ? null : window.localStorage;
  } catch {
    return null;
  }
}

function readJson(key: string): unknown {
  const text = storage()?.getItem(key);
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// The signed-in user's id from the "user" record (written by the sign-in state), or none.
export function currentUserId(): string | null {
  const user = readJson("user");
  if (typeof user !== "object" || user === null) return null;
  const id = (user as { userId?: unknown }).userId;
  if (typeof id === "number") return String(id);
  return typeof id === "string" && id.trim() ? id : null;
}

export function localCacheKey(userId: string | null = currentUserId()): string {
  return userId ? `${USER_LOCAL_CACHE_PREFIX}${userId}` : DEFAULT_LOCAL_CACHE_KEY;
}

export function readLocalCache(key: string = localCacheKey()): Record<string, unknown> {
  const value = readJson(key);
  return typeof value === "object" && value !== null && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : {};
}

export function getLocalCacheItem(name: string, key: string = localCacheKey()): unknown {
  return readLocalCache(key)[name];
}

export function setLocalCacheItems(items: Record<string, unknown>, key: string = localCacheKey()): void {
  const next = { ...readLocalCache(key), ...items };
  try {
    storage()?.setItem(key, JSON.stringify(next));
  } catch (error) {
    console.error("failed to write the local cache", error);
  }
}

export function removeLocalCacheItem(name: string, key: string = localCacheKey()): void {
  const next = readLocalCache(key);
  delete next[name];
  try {
    storage()?.setItem(key, JSON.stringify(next));
  } catch (error) {
    console.error("failed to write the local cache", error);
  }
}
