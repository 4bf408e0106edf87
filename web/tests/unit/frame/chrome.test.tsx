import { act, fireEvent, render, screen } from "@testing-library/react";
import { useEffect } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FatalErrorScreen } from "@/frame/FatalErrorScreen";
import { navigate } from "@/frame/navigation/navigate";
import { RoutedPage } from "@/frame/navigation/RoutedPage";
import { ThemeContextProvider, useTheme } from "@/frame/theme";
import { isUiReady, WindowChrome } from "@/frame/WindowChrome";
import { installNativeFake, type NativeFake } from "../../support/nativeFake";
import { captureLogs, setPath, settle, type CapturedLogs } from "./support";

vi.mock("@/app/library/page", () => import("./libraryStub"));
vi.mock("@/app/library/layout", () => import("./libraryStub"));

interface Shell {
  fake: NativeFake;
  window: { fullscreen: boolean; maximized: boolean; focused: boolean };
  readyAt: { path: string; generation: unknown }[];
}

function shell(platform = "linux"): Shell {
  const window_ = { fullscreen: false, maximized: false, focused: true };
  const readyAt: Shell["readyAt"] = [];
  const fake = installNativeFake({
    desktop_window_state: () => ({ platform, effects: false, generation: 7 }),
    desktop_ui_ready: (args: { generation: unknown }) => {
      readyAt.push({ path: window.location.pathname, generation: args.generation });
      return null;
    },
    desktop_menu_language: () => null,
    "plugin:window|is_fullscreen": () => window_.fullscreen,
    "plugin:window|is_maximized": () => window_.maximized,
    "plugin:window|is_focused": () => window_.focused,
    "plugin:window|minimize": () => null,
    "plugin:window|toggle_maximize": () => null,
    "plugin:window|close": () => null,
    "plugin:window|start_dragging": () => null,
    "plugin:window|set_theme": () => null,
  });
  return { fake, window: window_, readyAt };
}

const control: { theme?: ReturnType<typeof useTheme> } = {};
function ThemeControl() {
  const theme = useTheme();
  useEffect(() => {
    control.theme = theme;
  });
  return null;
}

function renderFrame() {
  return render(
    <ThemeContextProvider>
      <ThemeControl />
      <WindowChrome>
        <RoutedPage />
      </WindowChrome>
    </ThemeContextProvider>,
  );
}

const root = document.documentElement;

describe("UI readiness", () => {
  const state = { platform: "linux", effects: false, generation: 3 };
  it.each([
    [state, "/library", "/library", true],
    [state, "/library/", "/library", true],
    [state, "/library/notes", "/library", false],
    [state, "/", "/", false],
    [state, "/index.html", "/index.html", false],
    [state, "/library", null, false],
    [null, "/library", "/library", false],
  ])("window state %o, path %s, committed %s: %s", (windowState, path, committed, ready) => {
    expect(isUiReady(windowState, path, committed)).toBe(ready);
  });
});

describe("window chrome and the UI-ready hand-shake", () => {
  let desktop: Shell;
  let logs: CapturedLogs;
  beforeEach(() => {
    logs = captureLogs();
  });
  afterEach(() => {
    desktop.fake.uninstall();
  });

  it("sends desktop_ui_ready after the route commits, with the generation, and again after a navigation", async () => {
    desktop = shell();
    setPath("/library");
    renderFrame();
    await settle(() => desktop.readyAt.length === 1);
    expect(desktop.readyAt[0]).toEqual({ path: "/library", generation: 7 });
    expect(logs.of("app.route.committed").map((entry) => entry.metadata.route)).toContain("/library");
    const checked = logs.of("app.startup.readiness_checked").at(-1);
    expect(checked?.metadata).toEqual({
      route: "/library",
      committedRoute: "/library",
      windowStateReady: true,
    });
    expect(logs.of("app.startup.frontend_step_completed").map((entry) => entry.metadata.stage)).toEqual(
      expect.arrayContaining([
        "window.state",
        "ui.ready",
        "module:@/app/library/page",
        "module:@/app/library/layout",
      ]),
    );
    act(() => navigate("/library/voices/"));
    await settle(() => desktop.readyAt.length === 2);
    expect(desktop.readyAt[1]).toEqual({ path: "/library/voices/", generation: 7 });
  });

  it("never sends it for the route /", async () => {
    desktop = shell();
    setPath("/");
    renderFrame();
    await settle(() => desktop.readyAt.length === 1);
    expect(desktop.readyAt).toEqual([{ path: "/library", generation: 7 }]);
    expect(logs.of("app.route.committed").map((entry) => entry.metadata.route)).toEqual(
      expect.arrayContaining(["/", "/library"]),
    );
  });

  it("lets an error screen release the window with generation 0", async () => {
    desktop = shell();
    render(<FatalErrorScreen />);
    await settle(() => desktop.readyAt.length === 1);
    expect(desktop.readyAt[0]?.generation).toBe(0);
    expect(logs.of("app.startup.error_screen_committed")[0]?.level).toBe("error");
    expect(screen.getByRole("alert")).toHaveTextContent("The app cannot be displayed right now");
  });

  it("draws the bar with the window controls off macOS and drives the window", async () => {
    desktop = shell("linux");
    setPath("/library");
    const { container, unmount } = renderFrame();
    const toolbar = await screen.findByRole("toolbar", { name: "Window toolbar" });
    await settle(() => root.getAttribute("data-desktop-page") === "library");
    expect(root.getAttribute("data-desktop")).toBe("linux");
    expect(root.getAttribute("data-window-effects")).toBe("false");
    expect(root.getAttribute("data-window-fullscreen")).toBe("false");
    expect(container.querySelector(".desktop-frame.desktop-frame-library")).not.toBeNull();

    const drag = toolbar.querySelector(".desktop-drag-region") as Element;
    fireEvent.mouseDown(drag, { button: 0, detail: 1 });
    fireEvent.mouseDown(drag, { button: 0, detail: 2 });
    fireEvent.mouseDown(drag, { button: 2, detail: 1 });
    fireEvent.doubleClick(drag, { button: 0 });
    fireEvent.click(screen.getByRole("button", { name: "Minimize" }));
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await settle(() => desktop.fake.callsOf("plugin:window|close").length === 1);
    expect(desktop.fake.callsOf("plugin:window|start_dragging")).toHaveLength(1);
    expect(desktop.fake.callsOf("plugin:window|toggle_maximize")).toHaveLength(1);
    expect(desktop.fake.callsOf("plugin:window|minimize")).toHaveLength(1);

    // The page re-reads the window after its own resize, focus and blur events.
    desktop.window.maximized = true;
    fireEvent(window, new Event("resize"));
    expect(await screen.findByRole("button", { name: "Restore" })).toHaveTextContent("❐");
    desktop.window.focused = false;
    fireEvent(window, new Event("blur"));
    await settle(() => root.getAttribute("data-window-focused") === "false");

    unmount();
    expect(
      [
        "data-desktop",
        "data-window-effects",
        "data-window-focused",
        "data-window-fullscreen",
        "data-desktop-page",
      ].some((name) => root.hasAttribute(name)),
    ).toBe(false);
  });

  it("has no window controls on macOS", async () => {
    desktop = shell("macos");
    setPath("/library");
    renderFrame();
    const toolbar = await screen.findByRole("toolbar");
    expect(toolbar.querySelector(".desktop-window-controls")).toBeNull();
  });

  it("hides the bar in full screen", async () => {
    desktop = shell();
    desktop.window.fullscreen = true;
    setPath("/library");
    renderFrame();
    await settle(() => root.getAttribute("data-window-fullscreen") === "true");
    expect(screen.queryByRole("toolbar")).toBeNull();
    desktop.window.fullscreen = false;
    fireEvent(window, new Event("resize"));
    expect(await screen.findByRole("toolbar")).toBeInTheDocument();
  });

  it("sets the window theme from the theme mode: none for auto", async () => {
    desktop = shell();
    setPath("/library");
    renderFrame();
    await settle(() => desktop.fake.callsOf("plugin:window|set_theme").length === 1);
    expect(desktop.fake.callsOf("plugin:window|set_theme")[0]?.args).toEqual({ value: null });
    act(() => control.theme?.updateThemeMode("dark"));
    await settle(() => desktop.fake.callsOf("plugin:window|set_theme").length === 2);
    expect(desktop.fake.callsOf("plugin:window|set_theme")[1]?.args).toEqual({ value: "dark" });
    expect(desktop.fake.callsOf("desktop_menu_language")[0]?.args).toEqual({ language: "en" });
  });
});
