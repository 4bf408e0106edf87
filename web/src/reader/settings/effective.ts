// The view settings a book is shown with, and what the renderer and the page layout take from them:
// page mode, gaps, insets, renderer attributes and the documents' style sheet.
import {
  DEFAULT_LAYOUT_SETTINGS,
  DEFAULT_PDF_VIEW_SETTINGS,
  GAP_FIELDS,
  clampPercent,
  type JsonObject,
} from "@/store";
import { readerStyleSheet } from "./readerStyle";
import type { ViewSettings as TypedViewSettings } from "./types";

export type ViewSettings = JsonObject;
export type PageMode = "single" | "double" | "scroll";

/** Where the effective settings of one book come from. */
export interface EffectiveSettingsInput {
  globalViewSettings: ViewSettings;
  globalPdfViewSettings?: JsonObject;
  /** `isFontLayoutSettingsGlobal` of the settings store. */
  isGlobal: boolean;
  config: { viewSettings?: ViewSettings; pdfViewSettings?: JsonObject };
  isPdf: boolean;
}

const deepCopy = <T>(value: T): T => (value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T));

/** The gaps of each page mode (stored mode value, else the legacy single gap, else 5; 0..20) and the
 * vertical margin clamped to 0..20 (a non-number reads as 5). Changes `view` in place. */
export function normalizeMargins(view: ViewSettings): ViewSettings {
  const legacy = view.gapPercent;
  for (const field of GAP_FIELDS) {
    const own = view[field];
    view[field] = clampPercent(typeof own === "number" ? own : legacy);
  }
  view.verticalMarginPercent = clampPercent(view.verticalMarginPercent);
  return view;
}

/** The settings a book opens with: a copy of the global or the book's own, margins normalised; a
 * PDF takes its page mode from the PDF settings and always shows at zoom 100. */
export function effectiveViewSettings(input: EffectiveSettingsInput): ViewSettings {
  const source = input.isGlobal ? input.globalViewSettings : (input.config.viewSettings ?? {});
  const view = normalizeMargins(deepCopy(source) ?? {});
  if (input.isPdf) {
    const pdf: JsonObject = {
      ...DEFAULT_PDF_VIEW_SETTINGS,
      ...input.globalPdfViewSettings,
      ...(input.isGlobal ? {} : input.config.pdfViewSettings),
    };
    view.scrolled = pdf.scrolled;
    view.maxColumnCount = pdf.maxColumnCount;
    view.zoomLevel = 100;
  }
  return view;
}

export function pageModeOf(view: ViewSettings): PageMode {
  if (view.scrolled) return "scroll";
  return view.maxColumnCount === 1 ? "single" : "double";
}

const GAP_OF_MODE: Record<PageMode, (typeof GAP_FIELDS)[number]> = {
  single: "gapPercentSingle",
  double: "gapPercentDouble",
  scroll: "gapPercentScroll",
};

/** The horizontal margin of the settings' page mode, as stored (0..20). */
export function modeGapPercent(view: ViewSettings): number {
  return clampPercent(view[GAP_OF_MODE[pageModeOf(view)]]);
}

/** The gap the renderer is given, in percent. A single page grows by its own gap, so the stored gap
 * is scaled down to keep the visible margin; a spread keeps at most 5 % between its pages and the
 * rest becomes the content inset. */
export function effectiveGapPercent(view: ViewSettings): number {
  const gap = modeGapPercent(view);
  switch (pageModeOf(view)) {
    case "scroll":
      return gap;
    case "single":
      return gap / (1 + gap / 100);
    case "double":
      return Math.min(gap, 5);
  }
}

/** Width of each page arrow area before its 40 px minimum: the gap's share of the window width. */
export function gapPixels(view: ViewSettings, windowWidth: number): number {
  return windowWidth > 0 ? (modeGapPercent(view) / 100) * windowWidth : 0;
}

/** The content box's inset on each side: a spread's gap beyond 5 % of the window width. */
export function extraGapPixels(view: ViewSettings, windowWidth: number): number {
  if (pageModeOf(view) !== "double" || windowWidth <= 0) return 0;
  return Math.max(0, ((modeGapPercent(view) - 5) / 100) * windowWidth);
}

/** The book's text direction for its writing mode. */
export function bookDirection(writingMode: unknown): "ltr" | "rtl" | "auto" {
  if (writingMode === "horizontal-tb") return "ltr";
  if (writingMode === "horizontal-rl" || writingMode === "vertical-rl") return "rtl";
  return "auto";
}

/** Attribute values of the renderer (null removes the attribute). */
export function rendererAttributes(
  view: ViewSettings,
  options: { fixedLayout: boolean },
): Record<string, string | null> {
  const scrolled = Boolean(view.scrolled);
  const columns = Number(view.maxColumnCount) || 1;
  const zoom = Number(view.zoomLevel) || 100;
  const attributes: Record<string, string | null> = {
    flow: scrolled ? "scrolled" : "paginated",
    "max-column-count": String(columns),
    "max-inline-size": !scrolled && columns > 1 ? "auto" : "9999px",
    "max-block-size": `${Number(view.maxBlockSize) || DEFAULT_LAYOUT_SETTINGS.maxBlockSize}px`,
    "margin-percent": String(clampPercent(view.verticalMarginPercent)),
    gap: `${effectiveGapPercent(view)}%`,
    animated: view.animated ? "" : null,
  };
  if (options.fixedLayout) attributes.zoom = zoom === 100 ? "fit-page" : String(zoom / 100);
  return attributes;
}

/** The renderer side the settings are applied to. */
export interface StyledRenderer {
  setAttribute(name: string, value: string): void;
  removeAttribute(name: string): void;
  getAttribute(name: string): string | null;
  setStyles?(styles: string): void;
}

/** The style sheet of every document: the reading styles in the current reader theme. */
export function styleSheetOf(view: ViewSettings): string {
  return readerStyleSheet(view as unknown as TypedViewSettings);
}

/** Gives the renderer the settings' styles and attributes; `max-inline-size` is written only when
 * it changes, since the paginator re-measures its columns on every write. */
export function applyRendererSettings(
  renderer: StyledRenderer,
  view: ViewSettings,
  options: { fixedLayout: boolean },
): void {
  renderer.setStyles?.(styleSheetOf(view));
  for (const [name, value] of Object.entries(rendererAttributes(view, options))) {
    if (value === null) renderer.removeAttribute(name);
    else if (name !== "max-inline-size" || renderer.getAttribute(name) !== value)
      renderer.setAttribute(name, value);
  }
}
