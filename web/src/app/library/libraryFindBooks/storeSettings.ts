// The chosen stores and results per store: cached locally, replaced by the service's, saved one
// save at a time.
import { getLocalCacheItem, setLocalCacheItems } from "@/frame/localCache";
import type { BookStore } from "./types";

export const STORES_CACHE_KEY = "palvex-book-stores";
export const DEFAULT_STORES: readonly BookStore[] = Object.freeze([{ id: "gutenberg", name: "Gutenberg" }]);
export const DEFAULT_RESULT_SIZE = 10;
export const MIN_RESULT_SIZE = 1;
export const MAX_RESULT_SIZE = 100;
export const PREFERRED_STORE_NAME = "Open Library";

export const SAVE_LOG = {
  started: "search.stores.save_started",
  succeeded: "search.stores.save_succeeded",
  failed: "search.stores.save_failed",
} as const;
export const SAVE_FAILED = "SAVE_FAILED";

export interface StoreSettings {
  bookStores: BookStore[];
  userStores: BookStore[];
  storeResultSize: number;
}

/** A results-per-store value rounded into 1..100; anything not a number (or empty) is 10. */
export function clampResultSize(value: unknown): number {
  const number = typeof value === "string" && value.trim() === "" ? NaN : Number(value);
  if (!Number.isFinite(number)) return DEFAULT_RESULT_SIZE;
  return Math.min(MAX_RESULT_SIZE, Math.max(MIN_RESULT_SIZE, Math.round(number)));
}

function storesOf(value: unknown): BookStore[] {
  if (!Array.isArray(value)) return [];
  const stores: BookStore[] = [];
  for (const entry of value) {
    if (typeof entry !== "object" || entry === null) continue;
    const { id, name } = entry as { id?: unknown; name?: unknown };
    if ((typeof id === "string" && id !== "") || typeof id === "number")
      stores.push({ id: String(id), name: typeof name === "string" ? name : String(id) });
  }
  return stores;
}

/** The chosen stores given as ids or records, kept only when offered. */
function chosenOf(value: unknown, offered: readonly BookStore[]): BookStore[] {
  if (!Array.isArray(value)) return [];
  const ids = value.map((entry) =>
    typeof entry === "object" && entry !== null
      ? String((entry as { id?: unknown }).id ?? "")
      : String(entry),
  );
  return offered.filter((store) => ids.includes(store.id));
}

export function readStoreSettings(): StoreSettings {
  const cached = getLocalCacheItem(STORES_CACHE_KEY) as Record<string, unknown> | undefined;
  const bookStores = storesOf(cached?.bookStores);
  const offered = bookStores.length > 0 ? bookStores : [...DEFAULT_STORES];
  return {
    bookStores: offered,
    userStores: chosenOf(cached?.usersStores, offered),
    storeResultSize: clampResultSize(cached?.storeResultSize ?? DEFAULT_RESULT_SIZE),
  };
}

export function writeStoreSettings(settings: StoreSettings): void {
  setLocalCacheItems({
    [STORES_CACHE_KEY]: {
      bookStores: settings.bookStores,
      usersStores: settings.userStores,
      storeResultSize: settings.storeResultSize,
    },
  });
}

/** The service's answer of GET "/stores" as settings, or null when it holds none. */
export function settingsOfAnswer(data: unknown): StoreSettings | null {
  if (typeof data !== "object" || data === null) return null;
  const { stores, userStores, size } = data as Record<string, unknown>;
  const bookStores = storesOf(stores);
  if (bookStores.length === 0) return null;
  return {
    bookStores,
    userStores: chosenOf(userStores, bookStores),
    storeResultSize: clampResultSize(size ?? DEFAULT_RESULT_SIZE),
  };
}

/** The pop-over's first choice: the user's stores, else "Open Library" when offered. */
export function initialSelection(settings: StoreSettings): string[] {
  if (settings.userStores.length > 0) return settings.userStores.map((store) => store.id);
  const preferred = settings.bookStores.find((store) => store.name === PREFERRED_STORE_NAME);
  return preferred ? [preferred.id] : [];
}

export interface SaveDeps {
  post: (body: { stores: string[]; size: number }) => Promise<{ code?: unknown; message?: unknown }>;
  log: (level: "info" | "error", message: string, fields: Record<string, unknown>) => void;
  newId: () => string;
}

export type SaveOutcome = "saved" | "failed" | "busy" | "empty";

/** One save at a time; the ids and the bounded size go to the service, each step logged. */
export function createStoreSaver(deps: SaveDeps) {
  let running = false;
  return async function save(ids: readonly string[], size: unknown): Promise<SaveOutcome> {
    if (ids.length === 0) return "empty";
    if (running) return "busy";
    running = true;
    const fields = { operationId: deps.newId(), storeCount: ids.length, size: clampResultSize(size) };
    deps.log("info", SAVE_LOG.started, fields);
    try {
      const answer = await deps.post({ stores: [...ids], size: fields.size });
      if (String(answer?.code) !== "0") {
        const code = answer?.code;
        throw Object.assign(new Error(String(answer?.message ?? SAVE_FAILED)), {
          code: code === undefined || code === null || code === "" ? SAVE_FAILED : String(code),
        });
      }
      deps.log("info", SAVE_LOG.succeeded, fields);
      return "saved";
    } catch (error) {
      const code = (error as { code?: unknown })?.code;
      deps.log("error", SAVE_LOG.failed, {
        ...fields,
        errorCode: typeof code === "string" && code !== "" ? code : SAVE_FAILED,
      });
      return "failed";
    } finally {
      running = false;
    }
  };
}
