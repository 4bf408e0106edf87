// `AuthProvider` and `useAuth`: the page's mirror of the native sign-in state, and the cleaning
// and retry screens that stand in for every page while a logout clears the account's data.
import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import type { ReactNode } from "react";
import { announceErrorScreen } from "@/bridge";
import { eventBus } from "../eventBus";
import "./authScreens.css";
import { nativeAuthClient } from "./client";
import { AuthController, type AuthControllerDeps } from "./controller";
import { defaultLogoutDeps, readPendingLogout, runLogout } from "./logout";
import { AUTH_MESSAGES, GUEST_ID, SESSION_TOKEN, type AuthSessionSummary, type UserRecord } from "./types";

export interface GoogleDriveStub {
  connect: () => Promise<boolean>;
  disconnect: () => void;
  getToken: () => null;
  userInfo: null;
  result: null;
}

export interface AuthContextValue {
  token: string | null;
  user: UserRecord | null;
  isGuest: boolean;
  getUserInfo: () => Promise<void>;
  updateProfile: (changes: Record<string, unknown>) => void;
  logout: () => Promise<void>;
  logoff: () => void;
  googleDrive: GoogleDriveStub;
  desktopSummary: AuthSessionSummary | null;
  desktopBusy: boolean;
  startDesktopLogin: () => Promise<void>;
  cancelDesktopLogin: () => Promise<void>;
}

const googleDrive: GoogleDriveStub = Object.freeze({
  connect: () => Promise.resolve(false),
  disconnect: () => {},
  getToken: () => null,
  userInfo: null,
  result: null,
});

const AuthContext = createContext<AuthContextValue | null>(null);

/** The context token: the session's while signed in or offline, the guest's for a guest. */
export function contextToken(summary: AuthSessionSummary | null): string | null {
  if (!summary) return null;
  if (!summary.accountId) return GUEST_ID;
  return summary.status === "authenticated" || summary.status === "offline" ? SESSION_TOKEN : null;
}

export function defaultControllerDeps(): AuthControllerDeps {
  const logoutDeps = defaultLogoutDeps();
  return {
    client: nativeAuthClient,
    storage: window.localStorage,
    readPendingLogout: () => readPendingLogout(logoutDeps),
    runLogout: (mark) => runLogout(mark, logoutDeps),
    dispatchUser: (user) => {
      eventBus.dispatch("globalUserChange", user).catch((error: unknown) => console.error(error));
    },
    replaceLocation: (url) => window.location.replace(url),
    reload: () => window.location.reload(),
    step: (_stage, work) => work(),
  };
}

export interface AuthProviderProps {
  children?: ReactNode;
  /** Wraps the first summary's application (the frame passes its start-up step). */
  step?: AuthControllerDeps["step"];
  /** For tests: the controller's outside world. */
  deps?: Partial<AuthControllerDeps>;
}

// The two screens stand outside the component library (it is mounted below this provider), so
// they are plain elements with their own small stylesheet.
function CleaningScreen() {
  useEffect(() => announceErrorScreen({ screen: "auth-cleaning" }), []);
  return (
    <main className="auth-screen" role="status" aria-busy="true" aria-label={AUTH_MESSAGES.cleaning}>
      <span className="auth-screen-spinner" />
    </main>
  );
}

function RetryScreen({ message, onRetry }: { message: string; onRetry: () => void }) {
  useEffect(() => announceErrorScreen({ screen: "auth-cleanup-failed" }), []);
  return (
    <main className="auth-screen">
      <div className="auth-screen-alert" role="alert">
        <p>{message}</p>
        <button type="button" onClick={onRetry}>
          {AUTH_MESSAGES.retry}
        </button>
      </div>
    </main>
  );
}

export function AuthProvider({ children, step, deps }: AuthProviderProps) {
  const [controller] = useState(
    () => new AuthController({ ...defaultControllerDeps(), ...(step ? { step } : {}), ...deps }),
  );
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  useEffect(() => {
    const stop = controller.listen();
    void controller.start();
    return stop;
  }, [controller]);

  const value = useMemo<AuthContextValue>(
    () => ({
      token: contextToken(state.summary),
      user: state.user,
      isGuest: !state.summary?.accountId,
      getUserInfo: controller.getUserInfo,
      updateProfile: controller.updateProfile,
      logout: controller.logoutCurrent,
      logoff: () => {},
      googleDrive,
      desktopSummary: state.summary,
      desktopBusy: state.busy,
      startDesktopLogin: controller.startDesktopLogin,
      cancelDesktopLogin: controller.cancelDesktopLogin,
    }),
    [controller, state.summary, state.user, state.busy],
  );

  if (state.cleanupError !== null)
    return <RetryScreen message={state.cleanupError} onRetry={controller.retry} />;
  if (state.cleaning) return <CleaningScreen />;
  if (!state.ready) return null;
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthContextValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error(AUTH_MESSAGES.outsideProvider);
  return value;
}
