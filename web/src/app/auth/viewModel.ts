// What the sign-in page shows for a native sign-in summary: the action, whether the sign-in
// starts by itself, the message, whether to leave, and where to (a redirect kept inside the
// application and off the sign-in page itself).
import type { AuthSessionStatus, AuthSessionSummary } from "@/services/auth";

export type AuthPageAction = "none" | "start" | "cancel" | "back";

export interface AuthViewModel {
  action: AuthPageAction;
  autoStart: boolean;
  message: string;
  shouldRedirect: boolean;
}

const ACTIONS: Readonly<Record<AuthSessionStatus, AuthPageAction>> = {
  idle: "start",
  authorizing: "cancel",
  exchanging: "none",
  authenticated: "none",
  unavailable: "back",
  failed: "start",
  offline: "start",
  reauthRequired: "start",
};

export const ERROR_MESSAGES: Readonly<Record<string, string>> = {
  AUTH_BROWSER_OPEN_FAILED: "desktop_auth_error_browser",
  AUTH_CALLBACK_DUPLICATE: "desktop_auth_error_expired",
  AUTH_CANCELLED: "desktop_auth_cancelled",
  AUTH_CODE_REJECTED: "desktop_auth_error_rejected",
  AUTH_NETWORK_FAILED: "desktop_auth_error_network",
  AUTH_PKCE_FAILED: "desktop_auth_error_verification",
  AUTH_REAUTH_REQUIRED: "desktop_auth_reauth_required",
  AUTH_SESSION_EXPIRED: "desktop_auth_error_expired",
  AUTH_STATE_INVALID: "desktop_auth_error_verification",
  CREDENTIAL_UNAVAILABLE: "desktop_auth_unavailable",
};

export const STATUS_MESSAGES: Readonly<Record<AuthSessionStatus, string>> = {
  authenticated: "desktop_auth_success",
  authorizing: "desktop_auth_waiting",
  exchanging: "desktop_auth_exchanging",
  failed: "desktop_auth_error_generic",
  idle: "desktop_auth_ready",
  offline: "desktop_auth_offline",
  reauthRequired: "desktop_auth_reauth_required",
  unavailable: "desktop_auth_unavailable",
};

function messageOf(summary: AuthSessionSummary): string {
  const code = summary.error?.code;
  const byCode =
    code && Object.prototype.hasOwnProperty.call(ERROR_MESSAGES, code) ? ERROR_MESSAGES[code] : undefined;
  return byCode ?? STATUS_MESSAGES[summary.status] ?? "desktop_auth_error_generic";
}

export function authViewModel(summary: AuthSessionSummary | null): AuthViewModel {
  if (!summary) return { action: "none", autoStart: false, message: "common_loading", shouldRedirect: false };
  return {
    action: ACTIONS[summary.status] ?? "none",
    autoStart: summary.status === "idle",
    message: messageOf(summary),
    shouldRedirect: summary.status === "authenticated",
  };
}

/** During a sign-in the page offers a fresh start once the user has come back to the window. */
export function effectiveAction(
  model: AuthViewModel,
  status: AuthSessionStatus | undefined,
  returned: boolean,
) {
  return status === "authorizing" && returned ? "start" : model.action;
}

export function actionDisabled(
  busy: boolean,
  status: AuthSessionStatus | undefined,
  returned: boolean,
): boolean {
  return busy || (status === "authorizing" && !returned);
}

export function actionLabel(action: AuthPageAction, status: AuthSessionStatus | undefined): string | null {
  switch (action) {
    case "back":
      return "nav_back_to_library";
    case "cancel":
      return "desktop_auth_cancel";
    case "start":
      return status === "idle" || status === "authorizing"
        ? "desktop_auth_open_browser"
        : "desktop_auth_retry";
    default:
      return null;
  }
}

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f]/;

/** The "redirect" parameter when it is a path of this application other than the sign-in page. */
export function sanitizeRedirect(value: string | null | undefined): string {
  const fallback = "/library";
  if (!value || !value.startsWith("/") || value.startsWith("//")) return fallback;
  if (value.includes("\\") || CONTROL.test(value)) return fallback;
  const path = value.split(/[?#]/, 1)[0]!;
  if (path === "/auth" || path.startsWith("/auth/")) return fallback;
  return value;
}

export interface FocusFlags {
  left: boolean;
  returned: boolean;
}

/** A blur marks the window as left; a focus after that marks the user as returned. */
export function nextFocusFlags(flags: FocusFlags, focused: boolean): FocusFlags {
  if (!focused) return flags.left ? flags : { ...flags, left: true };
  return flags.left ? { left: false, returned: true } : flags;
}
