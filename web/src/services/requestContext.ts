// The request contexts the shell hands out (`get_webview_request_context`): the service's base
// URL and the full set of headers with a live token. One context is cached, for the current API
// session only, until its `refreshAfter`, a rejection of its credential or either session event.
import { invokeCommand, listenNative, type Unlisten } from "@/bridge";
import {
  API_SESSION_CHANGED_EVENT,
  AUTH_STATE_CHANGED_EVENT,
  assertApiSession,
  type ApiSession,
} from "./apiSession";
import { serviceError } from "./errors";

export interface WebviewRequestContext {
  /** Milliseconds since the epoch after which a new context must be asked for. */
  readonly refreshAfter: number;
  readonly baseUrl: string;
  readonly headers: Readonly<Record<string, string>>;
  /** Identifies the token in the headers (a digest, never the token). */
  readonly credentialVersion: string;
  /** True for an account token, false for a guest token. */
  readonly account: boolean;
}

interface Entry<T> {
  key: string;
  value: T;
}

let cached: Entry<WebviewRequestContext> | null = null;
let inFlight: Entry<Promise<WebviewRequestContext>> | null = null;
let changes = 0;
let listenersInstalled = false;
let listenersInstalling: Promise<void> | null = null;

function clearCache(): void {
  changes += 1;
  cached = null;
  inFlight = null;
}

function ensureCacheListeners(): Promise<void> {
  if (listenersInstalled) return Promise.resolve();
  listenersInstalling ??= (async () => {
    const first: Unlisten = await listenNative(API_SESSION_CHANGED_EVENT, clearCache);
    try {
      await listenNative(AUTH_STATE_CHANGED_EVENT, clearCache);
    } catch (error) {
      first();
      throw error;
    }
    listenersInstalled = true;
  })().catch((error: unknown) => {
    listenersInstalling = null;
    throw error;
  });
  return listenersInstalling;
}

export function parseRequestContext(value: unknown): WebviewRequestContext {
  const record = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  const { refreshAfter, baseUrl, headers, credentialVersion, account } = record;
  const headerEntries =
    typeof headers === "object" && headers !== null && !Array.isArray(headers)
      ? Object.entries(headers)
      : null;
  if (
    typeof refreshAfter !== "number" ||
    typeof baseUrl !== "string" ||
    typeof credentialVersion !== "string" ||
    typeof account !== "boolean" ||
    !headerEntries ||
    !headerEntries.every(([, text]) => typeof text === "string")
  ) {
    throw serviceError("API_CONTEXT_INVALID", "The request context is not readable", false);
  }
  return Object.freeze({
    refreshAfter,
    baseUrl,
    headers: Object.freeze(Object.fromEntries(headerEntries) as Record<string, string>),
    credentialVersion,
    account,
  });
}

function askShell(
  session: ApiSession,
  rejectedVersion: string | undefined,
  invalidate: boolean,
): Promise<WebviewRequestContext> {
  return invokeCommand("get_webview_request_context", {
    profileId: session.profileId,
    generation: session.generation,
    rejectedVersion,
    invalidate,
  }).then(parseRequestContext);
}

/**
 * The request context for `session`. `rejectedVersion` names a credential the service refused
 * (the shell renews it); `invalidate` has the shell give that credential up, and is never cached.
 * Concurrent callers of one session share one call.
 */
export async function requestContext(
  session: ApiSession,
  rejectedVersion?: string,
  invalidate = false,
): Promise<WebviewRequestContext> {
  await ensureCacheListeners();
  await assertApiSession(session);
  if (invalidate) {
    clearCache();
    return askShell(session, rejectedVersion, true);
  }
  const key = JSON.stringify([session.profileId, session.generation]);
  if (cached?.key === key) {
    const context = cached.value;
    if (Date.now() < context.refreshAfter && context.credentialVersion !== rejectedVersion) return context;
    clearCache();
  }
  if (inFlight?.key === key) {
    const shared = inFlight.value;
    if (rejectedVersion === undefined) return shared;
    // An ask that does not name the refused credential brings that same credential back (the
    // shell renews only what it is told was refused); a second refusal of it would end the
    // session. So the refusal asks again when the shared answer is the refused one.
    const context = await shared;
    if (context.credentialVersion !== rejectedVersion) return context;
    return requestContext(session, rejectedVersion, false);
  }
  const before = changes;
  const entry: Entry<Promise<WebviewRequestContext>> = {
    key,
    value: askShell(session, rejectedVersion, false).then(async (context) => {
      await assertApiSession(session);
      // Cleared meanwhile: what came back may be stale; ask again.
      if (changes !== before) return requestContext(session, rejectedVersion, false);
      cached = { key, value: context };
      return context;
    }),
  };
  inFlight = entry;
  const clear = () => {
    if (inFlight === entry) inFlight = null;
  };
  entry.value.then(clear, clear);
  return entry.value;
}
