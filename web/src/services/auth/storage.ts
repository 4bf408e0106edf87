// The page's local-storage side of the sign-in state: credentials an older build left, the page's
// copy of the logout mark, the user record and the session data cleared at logout. Every
// function takes the storage it works on, so tests hold it in hand.
import type { LogoutMark, UserRecord } from "./types";

export const USER_KEY = "user";
export const PENDING_LOGOUT_KEY = "desktop.pendingLogout";

const LEGACY_KEYS = [
  "token",
  "refreshToken",
  "userTokenExpire",
  "refreshTokenExpire",
  "legacyTokenExpire",
  "guestToken",
  "guestUser",
] as const;

const LEGACY_USER_KEYS = [
  "userTokenExpire",
  "refreshToken",
  "refreshTokenExpire",
  "guestRefreshToken",
  "legacyTokenExpire",
] as const;

/** Never kept in a user record: the desktop credentials are native. */
export const USER_CREDENTIAL_KEYS = [
  "token",
  "userToken",
  "accessToken",
  "refreshToken",
  "guestToken",
  "guestRefreshToken",
  "userTokenExpire",
  "refreshTokenExpire",
] as const;

const SESSION_KEYS = [
  "token",
  "refreshToken",
  "userTokenExpire",
  "refreshTokenExpire",
  "legacyTokenExpire",
  "user",
  "guestToken",
  "guestUser",
  "guestRefreshToken",
  "guestTokenExpire",
  "guestRefreshTokenExpire",
] as const;

const CACHE_FLAGS = ["guestBookSynced", "tempBooksAdded", "demoBooksFetched"] as const;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function parse(text: string | null): { ok: true; value: unknown } | { ok: false } {
  if (text === null) return { ok: true, value: null };
  try {
    return { ok: true, value: JSON.parse(text) as unknown };
  } catch {
    return { ok: false };
  }
}

/** A copy without the credential keys. */
export function withoutCredentials(record: Record<string, unknown>): UserRecord {
  const copy: Record<string, unknown> = { ...record };
  for (const key of USER_CREDENTIAL_KEYS) delete copy[key];
  return copy;
}

export function readStoredUser(storage: Storage): UserRecord | null {
  const parsed = parse(storage.getItem(USER_KEY));
  return parsed.ok && isObject(parsed.value) ? (parsed.value as UserRecord) : null;
}

export function storeUser(storage: Storage, user: UserRecord): void {
  storage.setItem(USER_KEY, JSON.stringify(withoutCredentials(user)));
}

/** Removes what an older web build kept of credentials, in storage and in the user record. */
export function removeLegacyCredentials(storage: Storage): void {
  for (const key of LEGACY_KEYS) storage.removeItem(key);
  const user = readStoredUser(storage);
  if (!user) return;
  const cleaned: Record<string, unknown> = { ...user };
  for (const key of LEGACY_USER_KEYS) delete cleaned[key];
  storage.setItem(USER_KEY, JSON.stringify(cleaned));
}

function parseMark(value: unknown): LogoutMark | null {
  if (!isObject(value)) return null;
  const reason = value.reason === "sessionExpired" ? "sessionExpired" : "logout";
  const id = value.accountId;
  const accountId = typeof id === "string" && id !== "" ? id : typeof id === "number" ? String(id) : null;
  return { ...value, accountId, reason };
}

/** The page's copy of the logout mark, or none (also for one that does not parse). */
export function readPageMark(storage: Storage): LogoutMark | null {
  const parsed = parse(storage.getItem(PENDING_LOGOUT_KEY));
  return parsed.ok ? parseMark(parsed.value) : null;
}

/** Reads a mark given by the shell (null or not an object is none). */
export function markFromNative(value: unknown): LogoutMark | null {
  return parseMark(value);
}

export function storePageMark(storage: Storage, mark: LogoutMark): void {
  storage.setItem(PENDING_LOGOUT_KEY, JSON.stringify(mark));
}

export function removePageMark(storage: Storage): void {
  storage.removeItem(PENDING_LOGOUT_KEY);
}

/** Removes the session keys and the account's first-run flags from its cache records. */
export function clearSessionData(storage: Storage, accountId: string | null): void {
  for (const key of SESSION_KEYS) storage.removeItem(key);
  const caches = ["defaultLocalCache", ...(accountId ? [`userLocalCache.${accountId}`] : [])];
  for (const key of caches) {
    const parsed = parse(storage.getItem(key));
    if (!parsed.ok) {
      storage.removeItem(key);
      continue;
    }
    if (!isObject(parsed.value)) continue;
    const record = { ...parsed.value };
    for (const flag of CACHE_FLAGS) delete record[flag];
    storage.setItem(key, JSON.stringify(record));
  }
}
