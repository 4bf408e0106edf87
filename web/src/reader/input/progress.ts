// The footer's progress: the value the bar shows, a drag's fraction, the value held after a drag
// until the real progress catches up, and the page counter's text.

export interface Counter {
  current: number;
  next?: number;
  total: number;
}

export interface ProgressSource {
  /** The book config's fraction and page pair. */
  fraction?: unknown;
  progress?: unknown;
  /** The view's counters: section (PDF) or page within the section (others). */
  section?: Counter | null;
  pageinfo?: Counter | null;
  isPdf: boolean;
}

const clamp = (value: number) => Math.min(100, Math.max(0, value));
const isNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

/** The bar's value in percent (0..100), with its fallbacks in order. */
export function progressPercent(source: ProgressSource): number {
  if (isNumber(source.fraction) && source.fraction > 0) return clamp(source.fraction * 100);
  const counter = source.isPdf ? source.section : source.pageinfo;
  if (counter && counter.total > 0) return clamp((counter.current / counter.total) * 100);
  if (isNumber(source.fraction)) return clamp(source.fraction * 100);
  const pair = source.progress;
  if (Array.isArray(pair) && isNumber(pair[0]) && isNumber(pair[1]) && pair[1] > 0)
    return clamp((pair[0] / pair[1]) * 100);
  return 0;
}

/** The header badge: the truncated percentage, at least 1, shown only above 0. */
export function badgePercent(source: ProgressSource): number | null {
  const value = progressPercent(source);
  return value > 0 ? Math.max(1, Math.trunc(value)) : null;
}

export const DRAG_THRESHOLD_PX = 3;
export const HOLD_MAX_MS = 800;
export const HOLD_CLOSE_POINTS = 1.5;

/** The pointer's fraction of the bar, 0..1. */
export function dragFraction(clientX: number, bar: { left: number; width: number }): number {
  if (bar.width <= 0) return 0;
  return Math.min(1, Math.max(0, (clientX - bar.left) / bar.width));
}

/**
 * After a drag the bar keeps the dragged value until the real progress changes or comes within
 * 1.5 points of it, and at most 800 ms.
 */
export function heldPercent(
  hold: { percent: number; since: number; realAtRelease: number } | null,
  real: number,
  now: number,
): number | null {
  if (!hold) return null;
  if (now - hold.since >= HOLD_MAX_MS) return null;
  if (real !== hold.realAtRelease) return null;
  if (Math.abs(real - hold.percent) <= HOLD_CLOSE_POINTS) return null;
  return hold.percent;
}

/** The page counter: "n / total" (1-based), or nothing when the total is not positive. */
export function pageCounterText(
  counters: { section?: Counter | null; pageinfo?: Counter | null },
  bySection: boolean,
): string | null {
  const counter = bySection ? counters.section : counters.pageinfo;
  if (!counter || !(counter.total > 0)) return null;
  const current = bySection ? counter.current : (counter.next ?? counter.current);
  return `${current + 1} / ${counter.total}`;
}
