// The sign-in state of the page, kept outside React so that its rules can be driven in tests:
// the native summary mirrored, the user record derived from it, the browser sign-in actions and
// the logout with its cleaning and retry screens.
import { errorCode, isNativeError } from "@/bridge";
import { API_SESSION_CHANGED } from "../errors";
import type { AuthClient } from "./client";
import { readStoredUser, removeLegacyCredentials, storeUser, USER_KEY, withoutCredentials } from "./storage";
import {
  AUTH_MESSAGES,
  AUTH_NETWORK_FAILED,
  GUEST_USER,
  type AuthSessionSummary,
  type LogoutMark,
  type UserRecord,
} from "./types";

export interface AuthState {
  summary: AuthSessionSummary | null;
  busy: boolean;
  user: UserRecord | null;
  ready: boolean;
  /** The mark of the logout being run (or waiting for a retry). */
  logoutMark: LogoutMark | null;
  cleaning: boolean;
  cleanupError: string | null;
}

export interface AuthControllerDeps {
  client: AuthClient;
  storage: Storage;
  readPendingLogout: () => Promise<LogoutMark | null>;
  runLogout: (mark: LogoutMark) => Promise<unknown>;
  dispatchUser: (user: UserRecord | null) => void;
  replaceLocation: (url: string) => void;
  reload: () => void;
  step: <T>(stage: string, work: () => Promise<T>) => Promise<T>;
}

const INITIAL: AuthState = {
  summary: null,
  busy: false,
  user: null,
  ready: false,
  logoutMark: null,
  cleaning: false,
  cleanupError: null,
};

function errorMessage(error: unknown): string | undefined {
  if (error instanceof Error) return error.message || undefined;
  if (isNativeError(error)) return error.message || undefined;
  return undefined;
}

function retryableOf(error: unknown): boolean {
  return !(
    typeof error === "object" &&
    error !== null &&
    (error as { retryable?: unknown }).retryable === false
  );
}

/** The summary a failed sign-in action leaves: the current one with the failure in it. */
export function failureSummary(current: AuthSessionSummary | null, error: unknown): AuthSessionSummary {
  const code = errorCode(error) ?? AUTH_NETWORK_FAILED;
  return {
    status: code === "AUTH_UNAVAILABLE" || code === "CREDENTIAL_UNAVAILABLE" ? "unavailable" : "failed",
    profile: current?.profile ?? null,
    accountId: current?.accountId ?? null,
    displayName: current?.displayName ?? null,
    accessExpiresAt: current?.accessExpiresAt ?? null,
    error: {
      code,
      message: errorMessage(error) ?? AUTH_MESSAGES.defaultFailure,
      retryable: retryableOf(error),
    },
  };
}

/** The text of the clean-up screen when the start fails: message and code. */
export function startFailureText(error: unknown): string {
  return `${errorMessage(error) ?? AUTH_MESSAGES.defaultFailure} (${errorCode(error) ?? AUTH_NETWORK_FAILED})`;
}

export function sameAccount(user: UserRecord | null, accountId: string): boolean {
  return user !== null && user.userId !== undefined && String(user.userId) === accountId;
}

export class AuthController {
  private state: AuthState = INITIAL;
  private readonly listeners = new Set<() => void>();
  private applyCount = 0;
  private logoutRun: Promise<void> | null = null;
  private started: Promise<void> | null = null;

  constructor(private readonly deps: AuthControllerDeps) {}

  getState = (): AuthState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<AuthState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  private get loggingOut(): boolean {
    return this.state.logoutMark !== null;
  }

  /** Follows "quorvel://auth-state-changed" until the returned function is called. */
  listen(): () => void {
    let stopped = false;
    let unlisten: (() => void) | null = null;
    void this.deps.client
      .listen((summary) => {
        if (!stopped) void this.apply(summary);
      })
      .then((stop) => {
        if (stopped) stop();
        else unlisten = stop;
      });
    return () => {
      stopped = true;
      unlisten?.();
    };
  }

  /** The start, run once however often it is asked for. */
  start(): Promise<void> {
    this.started ??= this.begin();
    return this.started;
  }

  private async begin(): Promise<void> {
    removeLegacyCredentials(this.deps.storage);
    try {
      const pending = await this.deps.readPendingLogout();
      if (pending) {
        await this.logout(pending);
        return;
      }
      const summary = await this.deps.client.ensureGuest().catch(() => this.deps.client.state());
      await this.deps.step("auth.apply_summary", () => this.apply(summary));
      if (!this.loggingOut) this.set({ ready: true });
    } catch (error) {
      this.set({ cleaning: true, cleanupError: startFailureText(error) });
    }
  }

  async apply(summary: AuthSessionSummary): Promise<void> {
    if (this.loggingOut) return;
    if (summary.status === "reauthRequired" && summary.accountId) {
      void this.logout({ accountId: summary.accountId, reason: "sessionExpired" });
      return;
    }
    const number = ++this.applyCount;
    this.set({ summary });
    if (summary.status !== "authenticated" && summary.status !== "offline") {
      const user = summary.accountId ? null : { ...GUEST_USER };
      this.deps.storage.removeItem(USER_KEY);
      this.set({ user });
      this.deps.dispatchUser(user);
      return;
    }
    const accountId = summary.accountId;
    let user: UserRecord;
    try {
      const info = await this.fetchInfo(number);
      if (number !== this.applyCount) return;
      user = withoutCredentials({ ...info, userId: accountId ?? info.userId });
    } catch {
      if (number !== this.applyCount) return;
      const stored = readStoredUser(this.deps.storage);
      const base = accountId && sameAccount(stored, accountId) ? stored : {};
      user = withoutCredentials({ ...base, userId: accountId ?? undefined, nickname: summary.displayName });
    }
    storeUser(this.deps.storage, user);
    this.set({ user });
    this.deps.dispatchUser(user);
  }

  private async fetchInfo(number: number): Promise<Record<string, unknown>> {
    try {
      return await this.deps.client.userInfo();
    } catch (error) {
      const again =
        errorCode(error) === API_SESSION_CHANGED && number === this.applyCount && !this.loggingOut;
      if (!again) throw error;
      return this.deps.client.userInfo();
    }
  }

  private async action(run: () => Promise<AuthSessionSummary>): Promise<void> {
    if (this.state.busy || this.loggingOut) return;
    this.set({ busy: true });
    try {
      const summary = await run();
      this.set({ busy: false });
      await this.apply(summary);
    } catch (error) {
      // The account's own record stays: only the summary tells of the failure.
      this.set({ busy: false, summary: failureSummary(this.state.summary, error) });
    }
  }

  startDesktopLogin = (): Promise<void> =>
    this.action(async () => {
      if (this.state.summary?.status === "authorizing") await this.deps.client.cancel();
      return this.deps.client.start();
    });

  cancelDesktopLogin = (): Promise<void> => this.action(() => this.deps.client.cancel());

  getUserInfo = async (): Promise<void> => {
    if (this.state.summary) await this.apply(this.state.summary);
  };

  updateProfile = (changes: Record<string, unknown>): void => {
    const current = this.state.user ?? {};
    const user = withoutCredentials({ ...current, ...changes, userId: current.userId });
    this.applyCount += 1;
    storeUser(this.deps.storage, user);
    this.set({ user });
  };

  /** The user's logout (reason "logout") of the current account. */
  logoutCurrent = (): Promise<void> =>
    this.logout({ accountId: this.state.summary?.accountId ?? null, reason: "logout" });

  logout(mark: LogoutMark): Promise<void> {
    if (this.logoutRun) return this.logoutRun;
    this.applyCount += 1;
    this.set({ logoutMark: mark, cleaning: true, cleanupError: null, user: null, summary: null });
    const run = this.runHandshake(mark).finally(() => {
      this.logoutRun = null;
    });
    this.logoutRun = run;
    return run;
  }

  private async runHandshake(mark: LogoutMark): Promise<void> {
    try {
      await this.deps.runLogout(mark);
      this.deps.replaceLocation(mark.reason === "sessionExpired" ? "/library?sessionExpired=1" : "/library");
    } catch (error) {
      this.set({ cleanupError: errorMessage(error) ?? AUTH_MESSAGES.cleanupFailed });
    }
  }

  retry = (): void => {
    const mark = this.state.logoutMark;
    if (!mark) {
      this.deps.reload();
      return;
    }
    this.set({ cleanupError: null });
    void this.logout(mark);
  };
}
