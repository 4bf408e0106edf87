import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { renderHook } from "@testing-library/react";
import { runResumeSteps } from "@/bridge";
import {
  DesktopUpdateEntry,
  DesktopUpdateProvider,
  DesktopUpdateViews,
  useDesktopUpdate,
} from "@/frame/update";
import type { UpdateCheckResult, UpdateInfo, UpdaterDeps } from "@/services/update/updater";

afterEach(cleanup);

const release: UpdateInfo = {
  currentVersion: "1.1.0",
  version: "1.2.0",
  notes: "  Faster pages  ",
  publishedAt: "2026-12-01T00:00:00Z",
  mandatoryBlocked: false,
  channel: "stable",
};

function deps(result: UpdateCheckResult, overrides: Partial<UpdaterDeps> = {}): UpdaterDeps {
  return {
    check: vi.fn(async () => result),
    download: vi.fn(async () => null),
    prepare: vi.fn(async () => null),
    install: vi.fn(async () => null),
    runShutdownHooks: async () => undefined,
    runResumeSteps,
    appVersion: async () => "1.1.0",
    listenProgress: async () => () => undefined,
    language: () => "en",
    isOnline: () => true,
    onOnline: () => () => undefined,
    setInterval: () => 0,
    clearInterval: () => undefined,
    ...overrides,
  };
}

function mount(fake: UpdaterDeps) {
  function Opener() {
    const update = useDesktopUpdate();
    return (
      <button type="button" onClick={update.open}>
        opener
      </button>
    );
  }
  return render(
    <DesktopUpdateProvider deps={fake} enabled>
      <Opener />
      <DesktopUpdateViews />
    </DesktopUpdateProvider>,
  );
}

describe("updater views", () => {
  it("shows the ready toast with trimmed notes, and installs from it", async () => {
    const fake = deps({ update: release, packageState: "ready" });
    mount(fake);
    const toast = await screen.findByTestId("desktop-update-toast");
    expect(toast).toHaveAccessibleName("New version 1.2.0 available");
    expect(toast).toHaveTextContent("Update downloaded. Restart to use the new version.");
    expect(toast).toHaveTextContent("Faster pages");
    fireEvent.click(screen.getByRole("button", { name: "Restart now" }));
    await waitFor(() => expect(fake.install).toHaveBeenCalled());
  });

  it("keeps the error on a refused installation and stays ready", async () => {
    const refused = { code: "UPDATE_INSTALL_FAILED", message: "refused", retryable: true };
    mount(deps({ update: release, packageState: "ready" }, { install: () => Promise.reject(refused) }));
    fireEvent.click(await screen.findByRole("button", { name: "Restart now" }));
    const toast = await screen.findByTestId("desktop-update-toast");
    await waitFor(() =>
      expect(toast).toHaveTextContent(
        "The update could not be completed. Your current version is unchanged.",
      ),
    );
    expect(screen.getByRole("button", { name: "Restart now" })).toBeEnabled();
  });

  it.each([false, true])(
    "mandatory %s: banner and no Later button, else a Later button",
    async (mandatory) => {
      mount(deps({ update: { ...release, mandatoryBlocked: mandatory }, packageState: "ready" }));
      await screen.findByTestId("desktop-update-toast");
      const banner = screen.queryByTestId("desktop-update-banner");
      expect(Boolean(banner)).toBe(mandatory);
      fireEvent.click(banner ?? screen.getByRole("button", { name: "opener" }));
      const dialog = await screen.findByRole("dialog");
      expect(dialog).toHaveAttribute("data-testid", "desktop-update-dialog");
      expect(screen.queryByRole("button", { name: "Later" }) !== null).toBe(!mandatory);
      expect(dialog).toHaveTextContent(mandatory ? "This update is required" : "New version 1.2.0 available");
      expect(screen.queryByTestId("desktop-update-banner")).toBeNull();
    },
  );

  it.each([
    ["noUpdate", { update: null, packageState: "missing" as const }, "is up to date.", "Check for updates"],
    [
      "ready",
      { update: release, packageState: "ready" as const },
      "The signed update is ready",
      "Restart and update",
    ],
  ])("the dialog in %s shows its status and action", async (status, result, text, action) => {
    mount(deps(result));
    fireEvent.click(screen.getByRole("button", { name: "opener" }));
    const card = (await screen.findByRole("dialog")).querySelector(".desktop-update-status")!;
    await waitFor(() => expect(card).toHaveAttribute("data-status", status));
    expect(card).toHaveTextContent(text);
    expect(screen.getByRole("button", { name: action })).toBeEnabled();
  });

  it("shows percentage and byte counts while downloading", async () => {
    let emit: ((p: { version: string; downloadedBytes: number; totalBytes: number | null }) => void) | null =
      null;
    let finish: () => void = () => undefined;
    mount(
      deps(
        { update: release, packageState: "missing" },
        {
          listenProgress: async (handler) => {
            emit = handler;
            return () => undefined;
          },
          download: () => new Promise((resolve) => (finish = () => resolve(null))),
        },
      ),
    );
    fireEvent.click(screen.getByRole("button", { name: "opener" }));
    const card = (await screen.findByRole("dialog")).querySelector(".desktop-update-status")!;
    await waitFor(() => expect(card).toHaveAttribute("data-status", "downloading"));
    act(() => emit?.({ version: "1.2.0", downloadedBytes: 500_000, totalBytes: 3_145_728 }));
    expect(card).toHaveTextContent("16%");
    expect(card).toHaveTextContent("488 KB / 3.0 MB");
    act(() => finish());
    await waitFor(() => expect(card).toHaveAttribute("data-status", "ready"));
  });

  it("traps focus, closes on Escape and hands focus back", async () => {
    mount(deps({ update: null, packageState: "missing" }));
    const opener = screen.getByRole("button", { name: "opener" });
    opener.focus();
    fireEvent.click(opener);
    const dialog = await screen.findByRole("dialog");
    await waitFor(() => expect(screen.getByRole("button", { name: "Check for updates" })).toBeEnabled());
    const buttons = Array.from(dialog.querySelectorAll("button"));
    buttons[0]?.focus();
    fireEvent.keyDown(dialog, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(buttons[buttons.length - 1]);
    fireEvent.keyDown(dialog, { key: "Tab" });
    expect(document.activeElement).toBe(buttons[0]);
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("the account row shows the release's current version and opens the dialog to install", async () => {
    render(
      <DesktopUpdateProvider
        deps={deps({ update: { ...release, currentVersion: "1.1.0" }, packageState: "ready" })}
        enabled
      >
        <DesktopUpdateEntry runningVersion="0.0.9" />
        <DesktopUpdateViews />
      </DesktopUpdateProvider>,
    );
    fireEvent.click(await screen.findByRole("button", { name: /Restart and update/ }));
    expect(screen.getByText("v1.1.0")).toBeInTheDocument();
    expect(await screen.findByRole("dialog")).toBeInTheDocument();
  });

  it("useDesktopUpdate outside its provider throws", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => renderHook(() => useDesktopUpdate())).toThrow(
      "useDesktopUpdate must be used within DesktopUpdateProvider",
    );
  });
});
