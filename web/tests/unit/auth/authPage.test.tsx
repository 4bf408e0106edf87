import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import AuthPage from "@/app/auth/page";
import {
  actionLabel,
  authViewModel,
  effectiveAction,
  nextFocusFlags,
  sanitizeRedirect,
} from "@/app/auth/viewModel";
import {
  AuthProvider,
  type AuthClient,
  type AuthSessionStatus,
  type AuthSessionSummary,
} from "@/services/auth";
import { setPath, settle } from "../frame/support";

function summary(status: AuthSessionStatus, code?: string): AuthSessionSummary {
  return {
    status,
    profile: null,
    accountId: null,
    displayName: null,
    accessExpiresAt: null,
    error: code ? { code, message: "m", retryable: true } : null,
  };
}

describe("sign-in page view model", () => {
  it.each([
    [null, "none", false, "common_loading", false],
    ["idle", "start", true, "desktop_auth_ready", false],
    ["authorizing", "cancel", false, "desktop_auth_waiting", false],
    ["exchanging", "none", false, "desktop_auth_exchanging", false],
    ["authenticated", "none", false, "desktop_auth_success", true],
    ["unavailable", "back", false, "desktop_auth_unavailable", false],
    ["failed", "start", false, "desktop_auth_error_generic", false],
    ["offline", "start", false, "desktop_auth_offline", false],
    ["reauthRequired", "start", false, "desktop_auth_reauth_required", false],
  ] as const)("%s: %s, auto %s, %s, redirect %s", (status, action, autoStart, message, shouldRedirect) => {
    expect(authViewModel(status ? summary(status) : null)).toEqual({
      action,
      autoStart,
      message,
      shouldRedirect,
    });
  });

  it.each([
    ["AUTH_BROWSER_OPEN_FAILED", "desktop_auth_error_browser"],
    ["AUTH_CALLBACK_DUPLICATE", "desktop_auth_error_expired"],
    ["AUTH_CANCELLED", "desktop_auth_cancelled"],
    ["AUTH_CODE_REJECTED", "desktop_auth_error_rejected"],
    ["AUTH_NETWORK_FAILED", "desktop_auth_error_network"],
    ["AUTH_PKCE_FAILED", "desktop_auth_error_verification"],
    ["AUTH_REAUTH_REQUIRED", "desktop_auth_reauth_required"],
    ["AUTH_SESSION_EXPIRED", "desktop_auth_error_expired"],
    ["AUTH_STATE_INVALID", "desktop_auth_error_verification"],
    ["CREDENTIAL_UNAVAILABLE", "desktop_auth_unavailable"],
    ["SOMETHING_ELSE", "desktop_auth_error_generic"],
    ["toString", "desktop_auth_error_generic"],
  ])("a failure with %s shows %s", (code, key) => {
    expect(authViewModel(summary("failed", code)).message).toBe(key);
  });

  it.each([
    ["start", "idle", "desktop_auth_open_browser"],
    ["start", "authorizing", "desktop_auth_open_browser"],
    ["start", "failed", "desktop_auth_retry"],
    ["cancel", "authorizing", "desktop_auth_cancel"],
    ["back", "unavailable", "nav_back_to_library"],
    ["none", "exchanging", null],
  ] as const)("label of %s while %s", (action, status, label) => {
    expect(actionLabel(action, status)).toBe(label);
  });

  it("offers a fresh start only after the user left the window and came back", () => {
    const model = authViewModel(summary("authorizing"));
    let flags = { left: false, returned: false };
    flags = nextFocusFlags(flags, true);
    expect(effectiveAction(model, "authorizing", flags.returned)).toBe("cancel");
    flags = nextFocusFlags(nextFocusFlags(flags, false), true);
    expect(flags).toEqual({ left: false, returned: true });
    expect(effectiveAction(model, "authorizing", flags.returned)).toBe("start");
  });

  it.each([
    [null, "/library"],
    ["/reader?ids=a&x=1", "/reader?ids=a&x=1"],
    ["/library/profiles?x=1", "/library/profiles?x=1"],
    ["//evil.example/x", "/library"],
    ["https://evil.example", "/library"],
    ["/\\evil.example", "/library"],
    ["/library\n", "/library"],
    ["/x\u001f", "/library"],
    ["/auth", "/library"],
    ["/auth?redirect=/x", "/library"],
    ["/auth#x", "/library"],
    ["/auth/callback", "/library"],
    ["/authors", "/authors"],
    ["library", "/library"],
  ])("redirect %j goes to %s", (value, target) => {
    expect(sanitizeRedirect(value)).toBe(target);
  });
});

describe("sign-in page", () => {
  let listeners: Array<(s: AuthSessionSummary) => void>;
  let client: AuthClient;

  beforeEach(() => {
    localStorage.clear();
    listeners = [];
    client = {
      state: async () => summary("idle"),
      ensureGuest: async () => summary("idle"),
      start: vi.fn(async () => summary("authorizing")),
      cancel: vi.fn(async () => summary("idle")),
      userInfo: async () => ({ nickname: "n" }),
      listen: async (handler) => {
        listeners.push(handler);
        return () => undefined;
      },
    };
  });

  it("a guest's visit starts the sign-in once; coming back enables a new start; the callback leads to the redirect", async () => {
    setPath("/auth?redirect=%2Freader%3Fids%3Dbook-1%26from%3Dshelf");
    render(
      <AuthProvider deps={{ client }}>
        <AuthPage />
      </AuthProvider>,
    );
    await settle(() => screen.queryByText("Complete login and approve this PC in your browser.") !== null);
    expect(client.start).toHaveBeenCalledTimes(1);
    const waiting = screen.getByRole("button", { name: /Cancel/ });
    expect(waiting).toBeDisabled();
    act(() => {
      window.dispatchEvent(new Event("blur"));
      window.dispatchEvent(new Event("focus"));
    });
    const again = screen.getByRole("button", { name: /Open browser/ });
    expect(again).toBeEnabled();
    fireEvent.click(again);
    await settle(() => (client.cancel as ReturnType<typeof vi.fn>).mock.calls.length === 1);
    expect(client.start).toHaveBeenCalledTimes(2);
    act(() => listeners.forEach((l) => l({ ...summary("authenticated"), accountId: "acc-1" })));
    await settle(() => window.location.pathname === "/reader");
    expect(window.location.search).toBe("?ids=book-1&from=shelf");
  });

  it("unavailable shows only the way back", async () => {
    client.ensureGuest = async () => summary("unavailable");
    setPath("/auth");
    render(
      <AuthProvider deps={{ client }}>
        <AuthPage />
      </AuthProvider>,
    );
    await settle(
      () => screen.queryByText("Login is currently unavailable. Please try again later.") !== null,
    );
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual([
      "Back to Shelf",
      "Back to Shelf",
    ]);
    expect(client.start).not.toHaveBeenCalled();
  });
});
