// Page modes and the view-settings members they govern.
import type { ViewSettings } from "./types";

export type PageMode = "single" | "double" | "scroll";

export const PAGE_MODES: Readonly<Record<PageMode, Pick<ViewSettings, "scrolled" | "maxColumnCount">>> = {
  single: { scrolled: false, maxColumnCount: 1 },
  double: { scrolled: false, maxColumnCount: 2 },
  scroll: { scrolled: true, maxColumnCount: 1 },
};

export const GAP_FIELD_OF: Readonly<
  Record<PageMode, "gapPercentSingle" | "gapPercentDouble" | "gapPercentScroll">
> = {
  single: "gapPercentSingle",
  double: "gapPercentDouble",
  scroll: "gapPercentScroll",
};

export function pageModeOf(settings: Pick<ViewSettings, "scrolled" | "maxColumnCount">): PageMode {
  if (settings.scrolled) return "scroll";
  return settings.maxColumnCount === 1 ? "single" : "double";
}

/** The horizontal margin of the settings' own page mode, in percent. */
export function horizontalMarginOf(settings: ViewSettings): number {
  return settings[GAP_FIELD_OF[pageModeOf(settings)]];
}
