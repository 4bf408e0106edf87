import { render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { AuthProvider, useAuth, type AuthClient, type AuthSessionSummary } from "@/services/auth";
import { captureLogs, settle } from "../frame/support";

const guest: AuthSessionSummary = {
  status: "idle",
  profile: null,
  accountId: null,
  displayName: null,
  accessExpiresAt: null,
  error: null,
};

function client(overrides: Partial<AuthClient> = {}): AuthClient {
  return {
    state: async () => guest,
    ensureGuest: async () => guest,
    start: async () => guest,
    cancel: async () => guest,
    userInfo: async () => ({}),
    listen: async () => () => undefined,
    ...overrides,
  };
}

function Probe() {
  const auth = useAuth();
  return <output>{JSON.stringify({ token: auth.token, isGuest: auth.isGuest, user: auth.user })}</output>;
}

beforeEach(() => localStorage.clear());

describe("AuthProvider", () => {
  it("gives a guest the guest token and user, with nothing stored", async () => {
    render(
      <AuthProvider deps={{ client: client() }}>
        <Probe />
      </AuthProvider>,
    );
    await settle(() => screen.queryByRole("status") !== null);
    expect(JSON.parse(screen.getByRole("status").textContent ?? "")).toEqual({
      token: "native-desktop-guest",
      isGuest: true,
      user: { guestId: "native-desktop-guest" },
    });
    expect(localStorage.getItem("user")).toBeNull();
  });

  it("useAuth outside the provider throws", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => render(<Probe />)).toThrow("useAuth must be used within AuthProvider");
  });

  it("a resumed logout shows the cleaning screen, an error screen, then the retry panel", async () => {
    const logs = captureLogs();
    let fail!: (error: unknown) => void;
    const runLogout = vi.fn(() => new Promise((_, reject) => (fail = reject)));
    render(
      <AuthProvider
        deps={{
          client: client(),
          readPendingLogout: async () => ({ accountId: "a", reason: "logout" }),
          runLogout,
        }}
      >
        <Probe />
      </AuthProvider>,
    );
    await settle(() => screen.queryByLabelText("正在清理本地数据") !== null);
    expect(logs.of("app.startup.error_screen_committed")).toHaveLength(1);
    fail(new Error("Close other Quorvel windows and retry clearing local data."));
    await settle(() => screen.queryByRole("button", { name: "重试" }) !== null);
    expect(
      screen.getByText("Close other Quorvel windows and retry clearing local data."),
    ).toBeInTheDocument();
    expect(screen.queryByRole("status")).toBeNull();
  });
});
