// The side bar's width: the stored text ("15%", read as that share of the window width) within
// 15rem and 45vw, the whole window on narrow ones, and the text a drag writes back.

export const NARROW_WINDOW_PX = 640;
export const MIN_FRACTION = 0.05;
export const MAX_FRACTION = 0.45;
export const DEFAULT_WIDTH = "15%";

/** The CSS width of the bar for a stored width. */
export function sideBarCssWidth(stored: string | null | undefined, windowWidth: number): string {
  if (windowWidth <= NARROW_WINDOW_PX) return "100%";
  const match = /^(\d+(?:\.\d+)?)(%|px)$/.exec((stored ?? "").trim());
  const wanted = !match ? "15vw" : match[2] === "%" ? `${match[1]}vw` : `${match[1]}px`;
  return `clamp(15rem, ${wanted}, 45vw)`;
}

/** The width a drag to `clientX` gives: its share of the window, 5 %..45 %, two decimals. */
export function draggedWidth(clientX: number, windowWidth: number): string {
  const fraction = windowWidth > 0 ? clientX / windowWidth : MIN_FRACTION;
  const clamped = Math.min(MAX_FRACTION, Math.max(MIN_FRACTION, fraction));
  return `${Math.round(clamped * 10_000) / 100}%`;
}
