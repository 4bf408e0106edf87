// The reader themes of the reader page: name, label key, and bg / fg / primary in
// the light and the dark state. Their full palettes are the reading settings' to derive.

export interface ThemeColors {
  bg: string;
  fg: string;
  primary: string;
}

export interface ReaderTheme {
  name: string;
  label: string;
  light: ThemeColors;
  dark: ThemeColors;
}

function theme(name: string, light: string, dark: string): ReaderTheme {
  const colors = (text: string): ThemeColors => {
    const [bg = "", fg = "", primary = ""] = text.split(" / ");
    return { bg, fg, primary };
  };
  return { name, label: `reader_theme_${name}`, light: colors(light), dark: colors(dark) };
}

export const READER_THEMES: readonly ReaderTheme[] = [
  theme("default", "#ffffff / #131316 / #6B79FB", "#09090B / #ffffff / #6B79FB"),
  theme("gray", "#e0e0e0 / #222222 / #4488cc", "#444444 / #c6c6c6 / #88ccee"),
  theme("sepia", "#f1e8d0 / #5b4636 / #008b8b", "#342e25 / #ffd595 / #48d1cc"),
  theme("grass", "#d7dbbd / #232c16 / #177b4d", "#333627 / #d8deba / #a6d608"),
  theme("cherry", "#f0d1d5 / #4e1609 / #de3838", "#462f32 / #e5c4c8 / #ff646e"),
  theme("sky", "#cedef5 / #262d48 / #2d53e5", "#282e47 / #babee1 / #ff646e"),
  theme("solarized", "#fdf6e3 / #586e75 / #268bd2", "#002b36 / #93a1a1 / #268bd2"),
  theme("gruvbox", "#fbf1c7 / #3c3836 / #076678", "#282828 / #ebdbb2 / #83a598"),
  theme("nord", "#eceff4 / #2e3440 / #5e81ac", "#2e3440 / #d8dee9 / #88c0d0"),
];

export function isReaderThemeName(name: unknown): name is string {
  return typeof name === "string" && READER_THEMES.some((entry) => entry.name === name);
}

// An unknown name falls back to "default".
export function readerTheme(name: string): ReaderTheme {
  return READER_THEMES.find((entry) => entry.name === name) ?? (READER_THEMES[0] as ReaderTheme);
}
