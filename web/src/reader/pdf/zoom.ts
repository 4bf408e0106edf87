// The PDF zoom control's value rules: 50..500 % in steps of 10, where 100 means "fit the page".
export const ZOOM_MIN = 50;
export const ZOOM_MAX = 500;
export const ZOOM_STEP = 10;
export const ZOOM_FIT = 100;

/** A zoom level in range; anything that is not a finite number reads as 100. */
export function clampZoom(value: unknown): number {
  const level = typeof value === "number" && Number.isFinite(value) ? Math.round(value) : ZOOM_FIT;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, level));
}

/** The level after one press of minus (-1) or plus (+1). */
export function stepZoom(current: unknown, direction: -1 | 1): number {
  return clampZoom(clampZoom(current) + direction * ZOOM_STEP);
}

/** The renderer's `zoom` attribute for a level. */
export function rendererZoom(level: unknown): string {
  const zoom = clampZoom(level);
  return zoom === ZOOM_FIT ? "fit-page" : String(zoom / 100);
}
