// The colour-scheme mode: `ThemeContextProvider`, `useTheme` and
// `useReaderContentTheme`. The application keeps the theme "default"; only the reader content
// takes the chosen reader theme.
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useState,
  useSyncExternalStore,
} from "react";
import type { ReactNode } from "react";
import { getLocalCacheItem, setLocalCacheItems } from "./localCache";
import { isReaderThemeName, readerTheme, type ThemeColors } from "./readerThemes";

export type ThemeMode = "light" | "dark" | "auto";

export interface AppPalette {
  primary: string;
  link: string;
  container: string;
  text: string;
  secondaryText: string;
  hover: string;
}

export const LIGHT_PALETTE: AppPalette = {
  primary: "#6B79FB",
  link: "#6B79FB",
  container: "#FFFFFF",
  text: "#191919",
  secondaryText: "#8C8C8C",
  hover: "#EBEBF3",
};

export const DARK_PALETTE: AppPalette = {
  primary: "#6B79FB",
  link: "#6B79FB",
  container: "#09090B",
  text: "#ffffff",
  secondaryText: "#8C8C8C",
  hover: "#3F3F46",
};

export interface ThemeContextValue {
  themeMode: ThemeMode;
  isDarkMode: boolean;
  updateThemeMode: (mode: ThemeMode) => void;
  palette: AppPalette;
}

export interface ReaderContentThemeValue {
  readerThemeColor: string;
  updateReaderThemeColor: (name: string) => void;
  syncReaderThemeColor: (name: string) => void;
  readerColors: ThemeColors;
  isDarkMode: boolean;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);
const ReaderContentThemeContext = createContext<ReaderContentThemeValue | null>(null);

const DARK_QUERY = "(prefers-color-scheme: dark)";

function darkQuery(): MediaQueryList | null {
  return typeof window !== "undefined" && typeof window.matchMedia === "function"
    ? window.matchMedia(DARK_QUERY)
    : null;
}

function subscribeSystemDark(onChange: () => void): () => void {
  const query = darkQuery();
  if (!query) return () => {};
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}

function systemPrefersDark(): boolean {
  return darkQuery()?.matches ?? false;
}

export function useSystemPrefersDark(): boolean {
  return useSyncExternalStore(subscribeSystemDark, systemPrefersDark, () => false);
}

export function storedThemeMode(): ThemeMode {
  const value = getLocalCacheItem("themeMode");
  return value === "light" || value === "dark" ? value : "auto";
}

export function storedReaderThemeColor(): string {
  const value = getLocalCacheItem("readerThemeColor") ?? getLocalCacheItem("themeColor");
  return typeof value === "string" && value ? value : "default";
}

export function ThemeContextProvider({ children }: { children?: ReactNode }) {
  const [themeMode, setThemeMode] = useState<ThemeMode>(storedThemeMode);
  const [readerThemeColor, setReaderThemeColor] = useState<string>(storedReaderThemeColor);
  const systemDark = useSystemPrefersDark();
  const isDarkMode = themeMode === "dark" || (themeMode === "auto" && systemDark);

  useEffect(() => {
    const root = document.documentElement;
    root.setAttribute("data-theme", isDarkMode ? "default-dark" : "default-light");
    root.style.colorScheme = isDarkMode ? "dark" : "light";
  }, [isDarkMode]);

  useEffect(() => {
    setLocalCacheItems({ themeMode, readerThemeColor });
  }, [themeMode, readerThemeColor]);

  const updateThemeMode = useCallback((mode: ThemeMode) => {
    if (mode === "light" || mode === "dark" || mode === "auto") setThemeMode(mode);
  }, []);
  const updateReaderThemeColor = useCallback((name: string) => {
    if (isReaderThemeName(name)) setReaderThemeColor(name);
  }, []);
  const syncReaderThemeColor = useCallback((name: string) => {
    if (!isReaderThemeName(name)) return;
    setReaderThemeColor(name);
    setLocalCacheItems({ readerThemeColor: name });
  }, []);

  const theme = useMemo<ThemeContextValue>(
    () => ({ themeMode, isDarkMode, updateThemeMode, palette: isDarkMode ? DARK_PALETTE : LIGHT_PALETTE }),
    [themeMode, isDarkMode, updateThemeMode],
  );
  const reader = useMemo<ReaderContentThemeValue>(() => {
    const colors = readerTheme(readerThemeColor);
    return {
      readerThemeColor,
      updateReaderThemeColor,
      syncReaderThemeColor,
      readerColors: isDarkMode ? colors.dark : colors.light,
      isDarkMode,
    };
  }, [readerThemeColor, updateReaderThemeColor, syncReaderThemeColor, isDarkMode]);

  return (
    <ThemeContext.Provider value={theme}>
      <ReaderContentThemeContext.Provider value={reader}>{children}</ReaderContentThemeContext.Provider>
    </ThemeContext.Provider>
  );
}

export function useTheme(): ThemeContextValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error("useTheme must be used within ThemeContextProvider");
  return value;
}

export function useReaderContentTheme(): ReaderContentThemeValue {
  const value = useContext(ReaderContentThemeContext);
  if (!value) throw new Error("useReaderContentTheme must be used within ThemeContextProvider");
  return value;
}
