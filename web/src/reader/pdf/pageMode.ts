// A PDF page-mode change: the PDF settings (`scrolled`, `maxColumnCount`) live apart from the text
// books' view settings, and a change always puts the zoom back to 100.
import { DEFAULT_PDF_VIEW_SETTINGS, type JsonObject } from "@/store";

export interface PdfViewSettings {
  scrolled: boolean;
  maxColumnCount: number;
}

/** Defaults, then the global PDF settings, then (per-book mode only) the book's own. */
export function effectivePdfSettings(input: {
  globalPdfViewSettings?: JsonObject | null;
  bookPdfViewSettings?: JsonObject | null;
  isGlobal: boolean;
}): PdfViewSettings {
  const merged = {
    ...DEFAULT_PDF_VIEW_SETTINGS,
    ...input.globalPdfViewSettings,
    ...(input.isGlobal ? {} : input.bookPdfViewSettings),
  };
  return { scrolled: merged.scrolled === true, maxColumnCount: Number(merged.maxColumnCount) === 2 ? 2 : 1 };
}

export interface PdfPageModeResult {
  /** The new PDF settings (global `globalPdfViewSettings`, or the book config's `pdfViewSettings`). */
  pdf: PdfViewSettings;
  /** The view's settings: current + the PDF settings + zoom 100. */
  view: JsonObject;
  /** What the book config's `viewSettings` keeps: never the two PDF fields. */
  configView: JsonObject;
}

export function pdfPageModeChange(
  effective: PdfViewSettings,
  change: Partial<PdfViewSettings>,
  currentView: JsonObject,
): PdfPageModeResult {
  const pdf = { ...effective, ...change };
  const view = { ...currentView, ...pdf, zoomLevel: 100 };
  const configView: JsonObject = { ...view };
  delete configView.scrolled;
  delete configView.maxColumnCount;
  return { pdf, view, configView };
}
