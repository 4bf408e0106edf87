// The API session the page works under ({profileId, database, generation} of
// `get_api_session`), cached until the shell says it changed, and the watcher that cancels every
// running request when it does.
import { invokeNative, listenNative } from "@/bridge";
import { apiSessionChanged, serviceError } from "./errors";

export interface ApiSession {
  readonly profileId: string;
  /** The account id, or "AppFileSystem" for a profile without an account. */
  readonly database: string;
  readonly generation: number;
}

export const API_SESSION_CHANGED_EVENT = "quorvel://api-session-changed";
export const AUTH_STATE_CHANGED_EVENT = "quorvel://auth-state-changed";

let cached: ApiSession | null = null;
let loading: Promise<ApiSession> | null = null;
// Moves on every change event: a load that saw it move does not cache what it read.
let changes = 0;
const controllers = new Set<AbortController>();
let watcherInstalled = false;
let watcherInstalling: Promise<void> | null = null;

function onSessionChanged(): void {
  changes += 1;
  cached = null;
  for (const controller of [...controllers]) controller.abort(apiSessionChanged());
  loadApiSession().catch(() => undefined);
}

// Installs the watcher once; a failed installation is the caller's and the next use tries again.
function ensureWatcher(): Promise<void> {
  if (watcherInstalled) return Promise.resolve();
  watcherInstalling ??= listenNative(API_SESSION_CHANGED_EVENT, onSessionChanged).then(
    () => {
      watcherInstalled = true;
    },
    (error: unknown) => {
      watcherInstalling = null;
      throw error;
    },
  );
  return watcherInstalling;
}

export function parseApiSession(value: unknown): ApiSession {
  const record = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  const { profileId, database, generation } = record;
  if (
    typeof profileId !== "string" ||
    typeof database !== "string" ||
    typeof generation !== "number" ||
    !Number.isSafeInteger(generation)
  ) {
    throw serviceError("API_SESSION_INVALID", "The API session is not readable", false);
  }
  return Object.freeze({ profileId, database, generation });
}

function startLoad(): Promise<ApiSession> {
  const load = (async () => {
    for (;;) {
      const before = changes;
      let value: unknown;
      try {
        value = await invokeNative("get_api_session");
      } catch (error) {
        if (changes !== before) continue;
        throw error;
      }
      if (changes !== before) continue;
      const session = parseApiSession(value);
      cached = session;
      return session;
    }
  })();
  const settled = load.finally(() => {
    if (loading === settled) loading = null;
  });
  return settled;
}

/** The current API session; concurrent callers share one `get_api_session`. */
export async function loadApiSession(): Promise<ApiSession> {
  await ensureWatcher();
  for (;;) {
    if (cached) return cached;
    loading ??= startLoad();
    const session = await loading;
    // A change after the load cached it: that session is already stale.
    if (cached === session) return session;
  }
}

/** Resolves when `session` is still the current API session; else "API_SESSION_CHANGED". */
export async function assertApiSession(session: ApiSession): Promise<void> {
  const current = watcherInstalled && cached ? cached : await loadApiSession();
  if (current.profileId !== session.profileId || current.generation !== session.generation) {
    throw apiSessionChanged();
  }
}

/**
 * Registers a request's controller, which a session change aborts; resolves with its remover.
 * A controller that is already aborted is refused with its reason.
 */
export async function registerRequestController(controller: AbortController): Promise<() => void> {
  await ensureWatcher();
  if (controller.signal.aborted) throw controller.signal.reason;
  controllers.add(controller);
  return () => {
    controllers.delete(controller);
  };
}
