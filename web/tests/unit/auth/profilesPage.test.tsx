import { fireEvent, render, screen } from "@testing-library/react";
import { App } from "antd";
import { beforeEach, describe, expect, it, vi } from "vitest";
import ProfilesPage from "@/app/library/profiles/page";
import { EnvProvider } from "@/frame/env";
import { ThemeContextProvider } from "@/frame/theme";
import { DesktopUpdateProvider } from "@/frame/update";
import { WebLogProvider } from "@/frame/weblog";
import { AuthProvider, type AuthClient, type AuthSessionSummary } from "@/services/auth";
import { BROWSER_DEFAULT_REGION } from "@/services/serviceRegion";
import type { UsageEvent } from "@/frame/weblog";
import { setPath, settle } from "../frame/support";

const update = vi.hoisted(() => vi.fn());
vi.mock("@/app/library/profiles/profileApi", () => ({ updateProfile: update }));

const HOSTILE = "<img src=x onerror=alert(1)>";

function summary(accountId: string | null): AuthSessionSummary {
  return {
    status: accountId ? "authenticated" : "idle",
    profile: null,
    accountId,
    displayName: null,
    accessExpiresAt: null,
    error: null,
  };
}

function mount(
  accountId: string | null,
  region: "CN" | "GLOBAL" = "GLOBAL",
  info: Record<string, unknown> = {},
) {
  const sent: UsageEvent[] = [];
  const client: AuthClient = {
    state: async () => summary(accountId),
    ensureGuest: async () => summary(accountId),
    start: async () => summary(accountId),
    cancel: async () => summary(accountId),
    userInfo: async () => ({
      nickname: HOSTILE,
      email: "ann@mail.example",
      emailBindState: "BOUND",
      readerId: 1234,
      ...info,
    }),
    listen: async () => () => undefined,
  };
  render(
    <EnvProvider region={{ ...BROWSER_DEFAULT_REGION, region, ttsEndpoints: [] }}>
      <WebLogProvider
        send={async (event) => void sent.push(event)}
        webLogHosts={[]}
        device={async () => ({ deviceId: "d", version: "1", osType: "l", osVersion: "1", arch: "x" })}
      >
        <AuthProvider deps={{ client }}>
          <ThemeContextProvider>
            <App>
              <DesktopUpdateProvider enabled={false}>
                <ProfilesPage />
              </DesktopUpdateProvider>
            </App>
          </ThemeContextProvider>
        </AuthProvider>
      </WebLogProvider>
    </EnvProvider>,
  );
  return sent;
}

beforeEach(() => {
  localStorage.clear();
  update.mockReset();
  setPath("/library/profiles");
});

describe("account page", () => {
  it.each([
    {
      name: "guest",
      account: null,
      region: "GLOBAL" as const,
      prompt: true,
      account_rows: false,
      drive: false,
    },
    {
      name: "signed in",
      account: "acc-1",
      region: "GLOBAL" as const,
      prompt: false,
      account_rows: true,
      drive: true,
    },
    {
      name: "signed in, CN",
      account: "acc-1",
      region: "CN" as const,
      prompt: false,
      account_rows: true,
      drive: false,
    },
  ])("$name sees the rows of that state", async ({ account, region, prompt, account_rows, drive }) => {
    mount(account, region);
    await settle(() => screen.queryByText("Appearance") !== null);
    if (account) await settle(() => screen.queryByText("ann@mail.example") !== null);
    expect(screen.queryByText("Log in to manage your account") !== null).toBe(prompt);
    expect(screen.queryByText("Nickname") !== null).toBe(account_rows);
    expect(screen.queryByText("Password") !== null).toBe(account_rows);
    expect(screen.queryByText("Google Drive") !== null).toBe(drive);
    expect(screen.getByText("Language")).toBeInTheDocument();
    expect(screen.getByText(/^v/)).toBeInTheDocument();
  });

  it("a hostile nickname shows literally and the nickname rules hold in the dialog", async () => {
    mount("acc-1");
    await settle(() => screen.queryByText(HOSTILE) !== null);
    expect(document.querySelector("img[src='x']")).toBeNull();
    fireEvent.click(screen.getByText(HOSTILE));
    const input = await screen.findByDisplayValue(HOSTILE);
    expect(input).toHaveAttribute("maxlength", "20");
    const save = () => screen.getByRole("button", { name: "Save" });
    fireEvent.change(input, { target: { value: "   " } });
    expect(save()).toBeDisabled();
    fireEvent.change(input, { target: { value: "reader 📚" } });
    fireEvent.click(save());
    expect(await screen.findByText("Emojis are not supported")).toBeInTheDocument();
    expect(update).not.toHaveBeenCalled();
    update.mockResolvedValueOnce({ nickname: "Ann the reader" });
    fireEvent.change(input, { target: { value: "  Ann the reader " } });
    fireEvent.click(save());
    await settle(() => screen.queryAllByText("Ann the reader").length > 0);
    expect(update).toHaveBeenCalledWith({ nickname: "Ann the reader" });
  });

  it("refuses a GIF avatar; the theme buttons record the usage event", async () => {
    const sent = mount("acc-1");
    await settle(() => screen.queryByText("ann@mail.example") !== null);
    const picker = document.querySelector<HTMLInputElement>("input[type=file]")!;
    expect(picker.accept).toBe(".png,.jpg,.jpeg,image/png,image/jpeg");
    fireEvent.change(picker, { target: { files: [new File(["GIF89a"], "a.gif", { type: "image/gif" })] } });
    expect(await screen.findByText("PNG,JPG,JPEG supported")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Dark Mode" }));
    await settle(() => sent.some((event) => event.event === "webapp_libraryProfiles_logic_systemTheme"));
    expect(
      sent.find((event) => event.event === "webapp_libraryProfiles_logic_systemTheme")?.properties.theme,
    ).toBe("dark");
  });
});
