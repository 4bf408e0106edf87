// The page modes the panel's tiles apply, and the gap member of each mode (the mode of a settings
// object is `pageModeOf` in effective.ts).
import type { PageMode } from "./effective";
import type { ViewSettings } from "./types";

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
