import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ThemeContextProvider } from "@/frame/theme";
import { WebLogProvider } from "@/frame/weblog/WebLogProvider";
import { installReaderFacade } from "@/reader/facade";
import { DEFAULT_VIEW_SETTINGS } from "@/reader/settings/defaults";
import { SettingsPanel } from "@/reader/settings/SettingsPanel";
import { viewSettingsApplier } from "@/reader/settings/host";
import { useSettingsReveal } from "@/reader/settings/reveal";
import { EMPTY_VIEW_STATE, resetReaderStore, useReaderStore } from "@/reader/stores/readerStore";
import { settingsStore } from "@/store/libraryStores";
import type { JsonObject } from "@/store";
import { memoryWorld } from "./memoryFacade";

// jsdom lays nothing out; the sliders only need the observer to exist.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

function stubBrowser() {
  vi.stubGlobal("matchMedia", () => ({
    matches: false,
    addEventListener: () => {},
    removeEventListener: () => {},
  }));
}

function mount(viewSettings: JsonObject) {
  const world = memoryWorld();
  installReaderFacade(world.facade);
  useReaderStore.getState().putViewState("book", {
    ...EMPTY_VIEW_STATE,
    key: "book",
    loading: false,
    viewSettings,
    view: { book: { isPDF: false }, renderer: null } as never,
  });
  render(
    <WebLogProvider send={async () => {}}>
      <ThemeContextProvider>
        <aside className="reader-drawer">
          <div className="reader-drawer-header">drawer title</div>
          <SettingsPanel bookKey="book" />
        </aside>
      </ThemeContextProvider>
    </WebLogProvider>,
  );
  return world;
}

describe("settings panel", () => {
  beforeEach(() => {
    stubBrowser();
    resetReaderStore();
    useSettingsReveal.setState({ revealed: false });
    settingsStore.setState({ isFontLayoutSettingsGlobal: true });
  });
  afterEach(() => {
    cleanup();
    viewSettingsApplier.dispose();
    installReaderFacade(null);
  });

  const reset = () => screen.getByRole("button", { name: "↺" });

  it("offers the reset while a restored member differs and is inert right after it", () => {
    mount({ ...DEFAULT_VIEW_SETTINGS, lineHeight: 2.4, overrideLayout: true } as unknown as JsonObject);
    fireEvent.click(screen.getByRole("button", { name: "More Settings" }));
    expect(reset()).toBeEnabled();
    fireEvent.click(reset());
    expect(useReaderStore.getState().getViewSettings("book")).toMatchObject({
      lineHeight: 1.6,
      overrideLayout: false,
    });
    expect(reset()).toBeDisabled();
    fireEvent.click(reset());
    expect(useReaderStore.getState().getViewSettings("book")).toMatchObject({ lineHeight: 1.6 });
  });

  it("steps the font size from the value shown when keys come faster than frames", () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal("cancelAnimationFrame", () => {});
    mount({ ...DEFAULT_VIEW_SETTINGS, defaultFontSize: 16 } as unknown as JsonObject);
    const slider = screen.getByRole("slider", { name: "Font Size" });
    // The setting is applied on the next frame; each key is pressed and let go before it comes.
    for (let i = 0; i < 4; i++) {
      fireEvent.keyDown(slider, { key: "ArrowRight", keyCode: 39, which: 39 });
      fireEvent.keyUp(slider, { key: "ArrowRight", keyCode: 39, which: 39 });
    }
    act(() => {
      while (frames.length) frames.shift()!(0);
    });
    expect(useReaderStore.getState().getViewSettings("book")).toMatchObject({ defaultFontSize: 20 });
    expect(slider).toHaveAttribute("aria-valuenow", "20");
  });

  it("reveals the per-book switch after 20 quick clicks on the drawer title, which turns settings per book", () => {
    vi.spyOn(performance, "now").mockImplementation(() => clock);
    let clock = 0;
    mount({ ...DEFAULT_VIEW_SETTINGS } as unknown as JsonObject);
    const title = screen.getByText("drawer title");
    for (let i = 0; i < 19; i++) {
      clock += 1000;
      fireEvent.click(title);
    }
    expect(screen.queryByRole("switch")).toBeNull();
    clock += 1000;
    act(() => void fireEvent.click(title));
    fireEvent.click(screen.getByRole("switch", { name: "Apply settings to this book only" }));
    expect(settingsStore.getState().isFontLayoutSettingsGlobal).toBe(false);
  });
});
