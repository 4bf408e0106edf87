// The shelf grid's geometry: columns and tile sizes from the width, and which rows to render for
// a scroll position. Rows outside the overscan band are not in the document at all.

export const COLUMN_GAP = 28;
export const ROW_GAP = 42;
export const MIN_COLUMN = 184;
export const DEFAULT_WIDTH = 156;
export const OVERSCAN = 900;
export const BOTTOM_SPACE = 80;
export const COVER_MARGIN = 320;

export interface GridMetrics {
  columns: number;
  itemWidth: number;
  itemHeight: number;
  rowStride: number;
}

export function gridMetrics(width: number = DEFAULT_WIDTH): GridMetrics {
  const columns = Math.max(1, Math.ceil((width + COLUMN_GAP) / MIN_COLUMN));
  const itemWidth = (width - (columns - 1) * COLUMN_GAP) / columns;
  const itemHeight = Math.min(128, Math.max(0, itemWidth - 32)) * 1.5 + 85;
  return { columns, itemWidth, itemHeight, rowStride: itemHeight + ROW_GAP };
}

export interface RowWindow {
  rowCount: number;
  /** First rendered row (inclusive). */
  first: number;
  /** Last rendered row (exclusive). */
  last: number;
  /** Height of the whole grid including the space below the last row. */
  totalHeight: number;
}

/**
 * The rows to render for a view `viewTop`..`viewTop + viewHeight` given in the grid's own
 * coordinates: every row that reaches into the band of `OVERSCAN` px above and below it.
 */
export function visibleRows(
  itemCount: number,
  metrics: GridMetrics,
  viewTop: number,
  viewHeight: number,
): RowWindow {
  const rowCount = Math.ceil(itemCount / metrics.columns);
  const totalHeight = rowCount === 0 ? 0 : rowCount * metrics.rowStride - ROW_GAP + BOTTOM_SPACE;
  const top = viewTop - OVERSCAN;
  const bottom = viewTop + viewHeight + OVERSCAN;
  const first = Math.min(rowCount, Math.max(0, Math.floor(top / metrics.rowStride)));
  const last = Math.min(rowCount, Math.max(first, Math.ceil(bottom / metrics.rowStride)));
  return { rowCount, first, last, totalHeight };
}

/** The index of the item to keep in view after a width change: by key, else its nearest old neighbour. */
export function anchorIndex(
  anchorKey: string,
  oldKeys: readonly string[],
  newKeys: readonly string[],
): number {
  const direct = newKeys.indexOf(anchorKey);
  if (direct >= 0) return direct;
  const at = oldKeys.indexOf(anchorKey);
  if (at < 0) return 0;
  const present = new Map(newKeys.map((key, index) => [key, index]));
  for (let step = 1; step < oldKeys.length; step += 1) {
    for (const candidate of [oldKeys[at - step], oldKeys[at + step]]) {
      const index = candidate === undefined ? undefined : present.get(candidate);
      if (index !== undefined) return index;
    }
  }
  return 0;
}
