// The records of the page's sign-in state: the native summary, the logout mark and the user
// record that pages show.

export type AuthSessionStatus =
  | "unavailable"
  | "idle"
  | "authorizing"
  | "exchanging"
  | "authenticated"
  | "offline"
  | "reauthRequired"
  | "failed";

export interface AuthSessionError {
  code: string;
  message: string;
  retryable: boolean;
}

export interface AuthSessionSummary {
  status: AuthSessionStatus;
  profile: unknown;
  accountId: string | null;
  displayName: string | null;
  accessExpiresAt: number | string | null;
  error: AuthSessionError | null;
}

export type LogoutReason = "logout" | "sessionExpired";

/** What the page needs of a logout mark: the account whose data goes and why. */
export interface LogoutMark {
  accountId: string | null;
  reason: LogoutReason;
}

/** The native mark as `get_pending_logout` gives it. */
export interface NativeLogoutMark extends LogoutMark {
  profileId?: string;
  nativeCleared?: boolean;
}

/** The account service's user information plus `userId`; never a credential. */
export type UserRecord = Record<string, unknown> & { userId?: string | number; guestId?: string };

export const GUEST_ID = "native-desktop-guest";
export const SESSION_TOKEN = "native-desktop-session";
export const GUEST_USER: Readonly<UserRecord> = Object.freeze({ guestId: GUEST_ID });

export const AUTH_MESSAGES = {
  outsideProvider: "useAuth must be used within AuthProvider",
  defaultFailure: "Desktop authentication failed.",
  cleaning: "正在清理本地数据",
  cleanupFailed: "本地数据清理失败，请重试。",
  retry: "重试",
  userInfoInvalid: "Invalid user information response",
  userInfoHttp: "User information HTTP ",
} as const;

export const AUTH_NETWORK_FAILED = "AUTH_NETWORK_FAILED";
