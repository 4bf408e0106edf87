// What the book documents' style sheet depends on besides the view settings: the reader theme in
// its current light or dark state and the reader fonts' faces. The page keeps this in step with
// the frame's theme provider (`useReaderStyleSync`); every style sheet is built from it.
import { create } from "zustand";
import { themeCodeOf, type ThemeCode } from "./themes";
import { DEFAULT_VIEW_SETTINGS } from "./defaults";
import { getStyles } from "./styleSheet";
import type { ViewSettings } from "./types";

export interface ReaderStyleState {
  themeName: string;
  dark: boolean;
  /** @font-face rules of the reader fonts (the fonts feature fills them). */
  fontFaces: string;
  setTheme: (themeName: string, dark: boolean) => void;
  setFontFaces: (fontFaces: string) => void;
}

export const useReaderStyleStore = create<ReaderStyleState>()((set) => ({
  themeName: "default",
  dark: false,
  fontFaces: "",
  setTheme: (themeName, dark) => set({ themeName, dark }),
  setFontFaces: (fontFaces) => set({ fontFaces }),
}));

export function currentThemeCode(): ThemeCode {
  const { themeName, dark } = useReaderStyleStore.getState();
  return themeCodeOf(themeName, dark);
}

// iOS and Android show the text a quarter larger.
const MOBILE = /android|iphone|ipad|ipod/i.test(typeof navigator === "undefined" ? "" : navigator.userAgent);

/**
 * The style sheet of every book document for these view settings, in the current theme. A stored
 * record may lack members (older configs, a book's own partial settings): defaults fill them.
 */
export function readerStyleSheet(settings: Partial<ViewSettings>): string {
  return getStyles({ ...DEFAULT_VIEW_SETTINGS, ...settings }, currentThemeCode(), {
    fontFaces: useReaderStyleStore.getState().fontFaces,
    mobile: MOBILE,
  });
}
