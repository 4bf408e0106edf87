import { act, render } from "@testing-library/react";
import { useEffect } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ThemeContextProvider, useReaderContentTheme, useTheme } from "@/frame/theme";
import "./support";

// A system colour scheme the test can switch, behind `matchMedia`.
function systemScheme(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return dark;
    },
    media: "(prefers-color-scheme: dark)",
    addEventListener: (_: string, listener: () => void) => listeners.add(listener),
    removeEventListener: (_: string, listener: () => void) => listeners.delete(listener),
  };
  vi.stubGlobal("matchMedia", () => query);
  return {
    set(next: boolean) {
      dark = next;
      for (const listener of Array.from(listeners)) listener();
    },
  };
}

const seen: { theme?: ReturnType<typeof useTheme>; reader?: ReturnType<typeof useReaderContentTheme> } = {};
function Probe() {
  const theme = useTheme();
  const reader = useReaderContentTheme();
  useEffect(() => {
    seen.theme = theme;
    seen.reader = reader;
  });
  return null;
}

const root = document.documentElement;
const cache = () =>
  JSON.parse(window.localStorage.getItem("defaultLocalCache") ?? "{}") as Record<string, unknown>;

describe("colour-scheme mode", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    window.localStorage.clear();
  });

  it("follows the system in auto mode", () => {
    const system = systemScheme(false);
    render(
      <ThemeContextProvider>
        <Probe />
      </ThemeContextProvider>,
    );
    expect(seen.theme?.themeMode).toBe("auto");
    expect(root.getAttribute("data-theme")).toBe("default-light");
    act(() => system.set(true));
    expect(root.getAttribute("data-theme")).toBe("default-dark");
    expect(root.style.colorScheme).toBe("dark");
    expect(seen.theme?.palette.container).toBe("#09090B");
    act(() => seen.theme?.updateThemeMode("light"));
    expect(root.getAttribute("data-theme")).toBe("default-light");
    expect(cache().themeMode).toBe("light");
  });

  it.each([
    [{ themeMode: "dark" }, "dark", "default"],
    [{ themeMode: "sepia", themeColor: "nord" }, "auto", "nord"],
    [{ readerThemeColor: "sepia", themeColor: "nord" }, "auto", "sepia"],
  ])("starts from the cache %o", (stored, mode, color) => {
    systemScheme(false);
    window.localStorage.setItem("defaultLocalCache", JSON.stringify(stored));
    render(
      <ThemeContextProvider>
        <Probe />
      </ThemeContextProvider>,
    );
    expect(seen.theme?.themeMode).toBe(mode);
    expect(seen.reader?.readerThemeColor).toBe(color);
  });

  it("accepts only reader themes of the list", () => {
    systemScheme(true);
    window.localStorage.setItem("user", JSON.stringify({ userId: 42 }));
    render(
      <ThemeContextProvider>
        <Probe />
      </ThemeContextProvider>,
    );
    act(() => seen.reader?.syncReaderThemeColor("gruvbox"));
    act(() => seen.reader?.updateReaderThemeColor("no-such-theme"));
    expect(seen.reader?.readerThemeColor).toBe("gruvbox");
    expect(seen.reader?.readerColors).toEqual({ bg: "#282828", fg: "#ebdbb2", primary: "#83a598" });
    const stored = JSON.parse(window.localStorage.getItem("userLocalCache.42") ?? "{}") as Record<
      string,
      unknown
    >;
    expect(stored.readerThemeColor).toBe("gruvbox");
  });

  it("throws outside its provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow("useTheme must be used within ThemeContextProvider");
  });
});
