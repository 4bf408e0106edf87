// Keeps the book documents' theme in step with the frame's theme provider: the chosen reader theme
// and the light or dark state ("auto" follows the system live). A change restyles every open view.
import { useEffect } from "react";
import { useReaderContentTheme } from "@/frame/theme";
import { viewSettingsApplier } from "./host";
import { readerDataTheme } from "./themes";
import { useReaderStyleStore } from "./readerStyle";

/** Returns the reading area's data-theme attribute. */
export function useReaderStyleSync(): string {
  const { readerThemeColor, isDarkMode } = useReaderContentTheme();
  useEffect(() => {
    const state = useReaderStyleStore.getState();
    if (state.themeName === readerThemeColor && state.dark === isDarkMode) return;
    state.setTheme(readerThemeColor, isDarkMode);
    viewSettingsApplier.restyleAll();
  }, [readerThemeColor, isDarkMode]);
  return readerDataTheme(readerThemeColor, isDarkMode);
}
