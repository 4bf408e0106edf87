// The page's calls for the sign-in state: the native commands and the user information.
import { invokeCommand, invokeNative, isDesktopShell, listenNative, type Unlisten } from "@/bridge";
import { authenticatedFetch } from "../authenticatedFetch";
import { AUTH_MESSAGES, type AuthSessionSummary } from "./types";

export const AUTH_STATE_CHANGED = "quorvel://auth-state-changed";

export interface AuthClient {
  state(): Promise<AuthSessionSummary>;
  ensureGuest(): Promise<AuthSessionSummary>;
  start(): Promise<AuthSessionSummary>;
  cancel(): Promise<AuthSessionSummary>;
  userInfo(): Promise<Record<string, unknown>>;
  listen(handler: (summary: AuthSessionSummary) => void): Promise<Unlisten>;
}

/** GET "/api/users": the envelope's `data` when its `code` is "0" and `data` an object. */
export async function fetchUserInfo(
  fetcher: (input: string) => Promise<Response> = (input) => authenticatedFetch(input),
): Promise<Record<string, unknown>> {
  const response = await fetcher("/api/users");
  if (!response.ok) throw new Error(`${AUTH_MESSAGES.userInfoHttp}${response.status}`);
  const envelope = (await response.json().catch(() => null)) as { code?: unknown; data?: unknown } | null;
  const data = envelope?.data;
  if (String(envelope?.code) !== "0" || typeof data !== "object" || data === null || Array.isArray(data)) {
    throw new Error(AUTH_MESSAGES.userInfoInvalid);
  }
  return data as Record<string, unknown>;
}

/** Outside the shell (plain browser, development server) there is no sign-in: a guest. */
export const BROWSER_SUMMARY: Readonly<AuthSessionSummary> = Object.freeze({
  status: "unavailable",
  profile: null,
  accountId: null,
  displayName: null,
  accessExpiresAt: null,
  error: null,
});

function summaryOf(command: string): Promise<AuthSessionSummary> {
  if (!isDesktopShell()) return Promise.resolve({ ...BROWSER_SUMMARY });
  return invokeCommand<AuthSessionSummary>(command);
}

export const nativeAuthClient: AuthClient = {
  state: () => summaryOf("get_auth_state"),
  ensureGuest: () => summaryOf("ensure_desktop_guest"),
  start: () => invokeCommand<AuthSessionSummary>("start_desktop_auth"),
  cancel: () => invokeNative<AuthSessionSummary>("cancel_desktop_auth"),
  userInfo: () => fetchUserInfo(),
  listen: (handler) =>
    listenNative<AuthSessionSummary>(AUTH_STATE_CHANGED, (event) => handler(event.payload)),
};
