// The page's sign-in state: `AuthProvider`/`useAuth`, the logout hand-shake with its
// pending-logout flag and clean-up hooks (library sync reads both), and the user-information call.
export { AuthProvider, useAuth, contextToken, type AuthContextValue } from "./AuthProvider";
export { AuthController, failureSummary, type AuthState, type AuthControllerDeps } from "./controller";
export { nativeAuthClient, fetchUserInfo, AUTH_STATE_CHANGED, type AuthClient } from "./client";
export {
  runLogout,
  readPendingLogout,
  isLogoutPending,
  subscribeLogoutPending,
  registerLogoutCleanup,
  type LogoutDeps,
} from "./logout";
export { PENDING_LOGOUT_KEY, USER_KEY } from "./storage";
export * from "./types";
