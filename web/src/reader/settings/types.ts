// The reading settings records as the reader works with them. The stored records are plain JSON
// (`globalViewSettings` of the settings record, `viewSettings` of a book config); these types name
// the members the reader reads and writes.

export type WritingMode = "auto" | "horizontal-tb" | "vertical-rl";
export type DefaultFont = "Serif" | "Sans-serif" | "Monospace";

export interface TtsConfigs {
  ssmlRulesName: string[];
  menuBarSubtitleEnabled: boolean;
}

export interface ViewSettings {
  serifFont: string;
  sansSerifFont: string;
  monospaceFont: string;
  defaultFont: string;
  defaultFontSize: number;
  minimumFontSize: number;
  fontWeight: number;
  marginPx: number;
  verticalMarginPercent: number;
  gapPercentSingle: number;
  gapPercentDouble: number;
  gapPercentScroll: number;
  scrolled: boolean;
  disableClick: boolean;
  maxColumnCount: number;
  maxInlineSize: number;
  maxBlockSize: number;
  animated: boolean;
  writingMode: string;
  vertical: boolean;
  zoomLevel: number;
  paragraphMargin: number;
  lineHeight: number;
  wordSpacing: number;
  letterSpacing: number;
  textIndent: number;
  fullJustification: boolean;
  hyphenation: boolean;
  invert: boolean;
  theme: string;
  readerThemeColor: string;
  overrideFont: boolean;
  overrideLayout: boolean;
  userStylesheet: string;
  sideBarTab: string;
  ttsConfigs: TtsConfigs;
}

export interface ReadSettings {
  sideBarWidth: string;
  autohideCursor: boolean;
  translateTargetLang: string;
  readerAIDrawerPinned: boolean;
  readerNotesDrawerPinned: boolean;
  highlightStyle: string;
  highlightStyles: Record<string, string>;
}

export interface PdfViewSettings {
  scrolled: boolean;
  maxColumnCount: number;
}
