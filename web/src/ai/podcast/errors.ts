// The podcast service's error codes and the texts shown for them.
import { AUTH_REAUTH_REQUIRED } from "@/services/errors";
import { BUS_EVENTS, eventBus, type EventBus, type GlobalMessage } from "@/services/eventBus";

export const LOGIN_EXPIRED = 200000;
export const NOT_FOUND = 300000;
export const NOT_PLAYABLE = 300002;
export const RETRY_UNAVAILABLE = 300003;
export const FORBIDDEN = 200006;
export const ENTITLEMENT = 250003;

export const PODCAST_ERROR_KEYS: Readonly<Record<number, string>> = Object.freeze({
  100000: "ai_podcast_error_invalid_params",
  200000: "ai_podcast_error_login_expired",
  200006: "ai_podcast_error_forbidden",
  210002: "ai_podcast_error_book_unavailable",
  250003: "ai_podcast_unavailable_entitlement",
  300000: "ai_podcast_error_not_found",
  300001: "ai_podcast_unavailable_active",
  300002: "ai_podcast_error_not_playable",
  300003: "ai_podcast_error_retry_unavailable",
  300004: "ai_podcast_error_voice_expired",
  300005: "ai_podcast_error_language_unsupported",
  300006: "ai_podcast_error_book_not_ready",
  300007: "ai_podcast_error_request_expired",
});
export const SERVICE_UNAVAILABLE_KEY = "ai_podcast_error_service_unavailable";

function numeric(value: unknown): number | undefined {
  if (value === AUTH_REAUTH_REQUIRED) return LOGIN_EXPIRED;
  if (typeof value === "number" && Number.isFinite(value)) return value;
  if (typeof value === "string" && /^\d+$/.test(value)) return Number(value);
  return undefined;
}

/**
 * The service code of a failure: its own `code`, else its response's (an envelope or an HTTP
 * answer's body). The authenticated fetch gives an account's expired login up as a re-auth error.
 */
export function podcastErrorCode(error: unknown): number | undefined {
  // A DOMException's legacy numeric code is the platform's, not the service's.
  if (typeof error !== "object" || error === null || error instanceof DOMException) return undefined;
  const record = error as { code?: unknown; response?: { code?: unknown; data?: { code?: unknown } } };
  return numeric(record.code) ?? numeric(record.response?.code) ?? numeric(record.response?.data?.code);
}

export function podcastErrorKey(code: number | undefined): string {
  return (code !== undefined && PODCAST_ERROR_KEYS[code]) || SERVICE_UNAVAILABLE_KEY;
}

export interface ReportDeps {
  bus?: EventBus;
  translate: (key: string) => string;
  /** Called for 250003: the user is not entitled. */
  markNotEntitled?: () => void;
}

/** Shows the failure's text; 200000 also sends "globalLogout". Returns the code. */
export function reportPodcastError(error: unknown, deps: ReportDeps): number | undefined {
  const bus = deps.bus ?? eventBus;
  const code = podcastErrorCode(error);
  const message: GlobalMessage = { msgType: "error", content: deps.translate(podcastErrorKey(code)) };
  void bus.dispatch(BUS_EVENTS.globalMessage, message).catch(() => undefined);
  if (code === LOGIN_EXPIRED) void bus.dispatch(BUS_EVENTS.globalLogout).catch(() => undefined);
  if (code === ENTITLEMENT) deps.markNotEntitled?.();
  return code;
}
