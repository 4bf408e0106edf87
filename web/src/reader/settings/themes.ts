// The reader themes' codes and palettes for the light and the dark state. The names and base
// colours are the frame's list; the frame's theme provider keeps the theme mode and the chosen
// theme in the local cache and follows the system's scheme.
import { readerTheme, READER_THEMES, type ThemeColors } from "@/frame/readerThemes";
import { analogous, darken, desaturate, lighten, triad } from "./color";

export { READER_THEMES };

export interface Palette {
  "base-100": string;
  "base-200": string;
  "base-300": string;
  "base-content": string;
  neutral: string;
  "neutral-content": string;
  primary: string;
  secondary: string;
  accent: string;
}

export interface ThemeCode extends ThemeColors {
  palette: Palette;
}

const DEFAULT_GREYS = {
  light: { "base-200": "#F5F5FA", "base-300": "#EBEBF3", neutral: "#8F90A1", "neutral-content": "#4b4c59" },
  dark: { "base-200": "#18181B", "base-300": "#3F3F46", neutral: "#71717A", "neutral-content": "#8C8C8C" },
} as const;

export function paletteOf(name: string, dark: boolean): Palette {
  const theme = readerTheme(name);
  const { bg, fg, primary } = dark ? theme.dark : theme.light;
  if (theme.name === "default") {
    const greys = dark ? DEFAULT_GREYS.dark : DEFAULT_GREYS.light;
    return {
      "base-100": bg,
      ...greys,
      "base-content": fg,
      primary,
      secondary: dark ? darken(primary, 30) : lighten(primary, 30),
      accent: dark ? triad(primary) : analogous(primary),
    };
  }
  // Dark themes swap lightening and darkening so that the derived shades move away from the
  // background in both states.
  const away = dark ? lighten : darken;
  const toward = dark ? darken : lighten;
  return {
    "base-100": bg,
    "base-200": away(bg, 5),
    "base-300": away(bg, 12),
    "base-content": fg,
    neutral: desaturate(away(bg, 15), 20),
    "neutral-content": desaturate(toward(fg, 20), 20),
    primary,
    secondary: toward(primary, 30),
    accent: dark ? triad(primary) : analogous(primary),
  };
}

/** The colours of a reader theme in the current state; an unknown name is "default". */
export function themeCodeOf(name: string, dark: boolean): ThemeCode {
  const theme = readerTheme(name);
  return { ...(dark ? theme.dark : theme.light), palette: paletteOf(theme.name, dark) };
}

/** The reading area's data-theme attribute: the theme's name with "-dark" or "-light". */
export function readerDataTheme(name: string, dark: boolean): string {
  return `${readerTheme(name).name}-${dark ? "dark" : "light"}`;
}
