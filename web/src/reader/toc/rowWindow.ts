// The window of rows a virtual list draws, and where it scrolls to bring a row to the middle.

export const OVERSCAN = 8;
export const FALLBACK_ROW_HEIGHT = 37;

/** Rows from (first visible − 8) to (last visible + 8), as [start, end) indexes. */
export function rowWindow(
  scrollTop: number,
  viewHeight: number,
  rowHeight: number,
  count: number,
  overscan: number = OVERSCAN,
): [number, number] {
  if (count <= 0 || rowHeight <= 0) return [0, 0];
  const first = Math.floor(Math.max(0, scrollTop) / rowHeight);
  const last = Math.ceil((Math.max(0, scrollTop) + Math.max(0, viewHeight)) / rowHeight) - 1;
  return [Math.max(0, first - overscan), Math.min(count, last + overscan + 1)];
}

/** The scroll position that puts row `index` in the middle, within the list's bounds. */
export function centredScrollTop(
  index: number,
  rowHeight: number,
  viewHeight: number,
  count: number,
): number {
  const wanted = index * rowHeight - (viewHeight - rowHeight) / 2;
  const max = Math.max(0, count * rowHeight - viewHeight);
  return Math.min(max, Math.max(0, wanted));
}

/** Whether row `index` is wholly inside the visible part of the list. */
export function isRowVisible(
  index: number,
  rowHeight: number,
  scrollTop: number,
  viewHeight: number,
): boolean {
  const top = index * rowHeight;
  return top >= scrollTop && top + rowHeight <= scrollTop + viewHeight;
}
