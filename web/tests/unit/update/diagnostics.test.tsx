import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DiagnosticsPanel, type DiagnosticsDeps } from "@/frame/DiagnosticsPanel";
import { i18n } from "@/frame/i18n";

afterEach(async () => {
  cleanup();
  vi.useRealTimers();
  await i18n.changeLanguage("en");
});

const healthy = { dropped: 2, enabled: true, error: null, frontendDropped: 3 };

function fake(overrides: Partial<DiagnosticsDeps> = {}): DiagnosticsDeps {
  return {
    status: vi.fn(async () => healthy),
    exportLogs: vi.fn(async () => "/tmp/logs.zip"),
    openDirectory: vi.fn(async () => null),
    flush: vi.fn(async () => undefined),
    forwarder: () => ({ dropped: 5, error: null }),
    ...overrides,
  };
}

describe("diagnostics panel", () => {
  it.each([
    ["active", fake(), "Logging active", "Dropped entries: 7"],
    ["disabled", fake({ status: async () => ({ ...healthy, enabled: false }) }), "Logging disabled", null],
    [
      "native error",
      fake({ status: async () => ({ ...healthy, error: "LOG_WRITE_FAILED" }) }),
      "unavailable",
      null,
    ],
    [
      "forwarder error",
      fake({ forwarder: () => ({ dropped: 0, error: "LOG_TRANSPORT_FAILED" }) }),
      "unavailable",
      null,
    ],
    ["status failed", fake({ status: () => Promise.reject(new Error("x")) }), "unavailable", null],
  ])("%s", async (_name, deps, line, dropped) => {
    render(<DiagnosticsPanel deps={deps} />);
    await waitFor(() => expect(screen.getByRole("status")).toHaveTextContent(line));
    if (dropped) expect(screen.getByTestId("diagnostic-actions")).toHaveTextContent(dropped);
  });

  it("polls every 3 seconds while mounted", async () => {
    vi.useFakeTimers();
    const deps = fake();
    const { unmount } = render(<DiagnosticsPanel deps={deps} />);
    await act(() => vi.advanceTimersByTimeAsync(6_100));
    expect(deps.status).toHaveBeenCalledTimes(3);
    unmount();
    await act(() => vi.advanceTimersByTimeAsync(6_000));
    expect(deps.status).toHaveBeenCalledTimes(3);
  });

  it.each([
    ["exported", fake(), "Logs exported."],
    [
      "flush failed",
      fake({ flush: () => Promise.reject(new Error("x")) }),
      "Some frontend entries could not be saved.",
    ],
    ["export failed", fake({ exportLogs: () => Promise.reject(new Error("x")) }), "Operation failed."],
  ])("export: %s", async (_name, deps, text) => {
    render(<DiagnosticsPanel deps={deps} />);
    fireEvent.click(screen.getByRole("button", { name: "Export logs" }));
    expect(await screen.findByText(new RegExp(text.replace(/\./g, "\\.")))).toBeInTheDocument();
  });

  it("a cancelled export shows nothing; buttons are disabled while working", async () => {
    let resolve: (path: string | null) => void = () => undefined;
    const deps = fake({ exportLogs: () => new Promise((done) => (resolve = done)) });
    render(<DiagnosticsPanel deps={deps} />);
    fireEvent.click(screen.getByRole("button", { name: "Export logs" }));
    expect(await screen.findByRole("button", { name: "Working…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Open log folder" })).toBeDisabled();
    await act(async () => resolve(null));
    expect(screen.getByRole("button", { name: "Export logs" })).toBeEnabled();
    expect(screen.queryByText("Logs exported.")).toBeNull();
  });

  it.each([
    ["zh-CN", "诊断日志"],
    ["zh-TW", "诊断日志"],
    ["fr", "Diagnostic logs"],
  ])("in %s the title reads %s", async (language, title) => {
    await i18n.changeLanguage(language);
    render(<DiagnosticsPanel deps={fake()} />);
    expect(screen.getByRole("heading")).toHaveTextContent(title);
  });
});
