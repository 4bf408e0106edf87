// Defaults of the settings record and of the reading settings inside it, as data. The reading
// settings panel adds its limits and themes beside these.
import type { JsonObject } from "./types";

export const LOCAL_BOOKS_DIR = "Palvex/Books";
export const SETTINGS_VERSION = 1;

export const DEFAULT_SYSTEM_SETTINGS = {
  version: SETTINGS_VERSION,
  localBooksDir: LOCAL_BOOKS_DIR,
  autoUpload: true,
  autoCheckUpdates: true,
  screenWakeLock: true,
  lastSyncedAtBooks: 0,
  lastSyncedAtConfigs: 0,
  lastSyncedAtNotes: 0,
  lastUpdatedAtGlobalSettings: {},
} as const;

export const DEFAULT_READ_SETTINGS = {
  sideBarWidth: "15%",
  autohideCursor: true,
  translateTargetLang: "EN",
  readerAIDrawerPinned: false,
  readerNotesDrawerPinned: false,
  highlightStyle: "highlight",
  highlightStyles: { highlight: "yellow", underline: "green", squiggly: "blue" },
} as const;

export const DEFAULT_LAYOUT_SETTINGS = {
  marginPx: 60,
  verticalMarginPercent: 5,
  gapPercentSingle: 5,
  gapPercentDouble: 5,
  gapPercentScroll: 5,
  scrolled: false,
  disableClick: true,
  maxColumnCount: 2,
  maxInlineSize: 720,
  maxBlockSize: 1440,
  animated: false,
  writingMode: "auto",
  vertical: false,
  zoomLevel: 100,
  paragraphMargin: 1,
  lineHeight: 1.6,
  wordSpacing: 0,
  letterSpacing: 0,
  textIndent: 0,
  fullJustification: true,
  hyphenation: true,
} as const;

export const DEFAULT_STYLE_SETTINGS = {
  invert: false,
  theme: "light",
  readerThemeColor: "default",
  overrideFont: true,
  overrideLayout: false,
  userStylesheet: "",
} as const;

export const DEFAULT_FONT_SETTINGS = {
  serifFont: "Bitter",
  sansSerifFont: "Roboto",
  monospaceFont: "Consolas",
  defaultFont: "Serif",
  defaultFontSize: 16,
  minimumFontSize: 8,
  fontWeight: 400,
} as const;

export const MOBILE_VIEW_OVERRIDES = { fullJustification: false, animated: true } as const;
export const CJK_VIEW_OVERRIDES = { fullJustification: true, textIndent: 2 } as const;
export const CJK_LANGUAGES: readonly string[] = ["zh", "ja", "ko"];

export const DEFAULT_OTHER_VIEW_SETTINGS = {
  sideBarTab: "toc",
  ttsConfigs: { ssmlRulesName: [], menuBarSubtitleEnabled: true },
} as const;

export const DEFAULT_PDF_VIEW_SETTINGS = { scrolled: true, maxColumnCount: 1 } as const;

export const DEFAULT_SEARCH_CONFIG = {
  scope: "book",
  matchCase: false,
  matchWholeWords: false,
  matchDiacritics: false,
} as const;

export const GAP_FIELDS = ["gapPercentSingle", "gapPercentDouble", "gapPercentScroll"] as const;
export const MARGIN_LIMITS = { min: 0, max: 20, fallback: 5 } as const;

/** A percentage clamped to 0..20; a value that is not a number is the fallback 5. */
export function clampPercent(value: unknown, fallback: number = MARGIN_LIMITS.fallback): number {
  const number = typeof value === "number" && Number.isFinite(value) ? value : fallback;
  return Math.min(MARGIN_LIMITS.max, Math.max(MARGIN_LIMITS.min, number));
}

/** The view settings with their defaults under the stored values, gaps and margin normalised. */
export function globalViewSettingsOf(
  stored: JsonObject | undefined,
  platform: { mobile: boolean; language: string | undefined },
): JsonObject {
  const base = (platform.language ?? "").toLowerCase().split(/[-_]/)[0] ?? "";
  const view: JsonObject = {
    ...DEFAULT_LAYOUT_SETTINGS,
    ...DEFAULT_STYLE_SETTINGS,
    ...DEFAULT_FONT_SETTINGS,
    ...(platform.mobile ? MOBILE_VIEW_OVERRIDES : {}),
    ...(CJK_LANGUAGES.includes(base) ? CJK_VIEW_OVERRIDES : {}),
    ...jsonClone(DEFAULT_OTHER_VIEW_SETTINGS),
    ...stored,
  };
  for (const field of GAP_FIELDS) {
    const own = stored?.[field];
    const legacy = stored?.gapPercent;
    view[field] = clampPercent(typeof own === "number" ? own : legacy);
  }
  view.verticalMarginPercent = clampPercent(stored?.verticalMarginPercent);
  return view;
}

function jsonClone<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}
