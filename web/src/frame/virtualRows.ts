// A virtual list's geometry: where each row lies by the heights measured so far (an estimate for
// rows not drawn yet), which rows a scroll position shows, and where to scroll to bring a row to
// the middle.

export const OVERSCAN = 8;

/**
 * The top of every row and, last, the height of them all. A row not measured yet is taken as high
 * as the measured rows of its kind are on average (`fallback` of its kind before any is).
 */
export function measuredOffsets<Row, Kind extends string>(
  rows: readonly Row[],
  measured: ReadonlyMap<string, number>,
  keyOf: (row: Row) => string,
  kindOf: (row: Row) => Kind,
  fallback: Readonly<Record<Kind, number>>,
): Float64Array {
  const sums = new Map<Kind, [number, number]>();
  for (const row of rows) {
    const height = measured.get(keyOf(row));
    if (height === undefined) continue;
    const kind = kindOf(row);
    const sum = sums.get(kind) ?? [0, 0];
    sum[0] += height;
    sum[1] += 1;
    sums.set(kind, sum);
  }
  const estimate = (kind: Kind) => {
    const sum = sums.get(kind);
    return sum ? sum[0] / sum[1] : fallback[kind];
  };
  const offsets = new Float64Array(rows.length + 1);
  rows.forEach(
    (row, i) => (offsets[i + 1] = offsets[i]! + (measured.get(keyOf(row)) ?? estimate(kindOf(row)))),
  );
  return offsets;
}

/** The first row whose bottom lies below `top` (rows.length when none does). */
function rowAt(offsets: Float64Array, top: number): number {
  let low = 0;
  let high = offsets.length - 1;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (offsets[middle + 1]! > top) high = middle;
    else low = middle + 1;
  }
  return low;
}

/** The rows a list scrolled to `scrollTop` shows, with `overscan` more on either side, as [start, end). */
export function visibleRows(
  offsets: Float64Array,
  scrollTop: number,
  viewHeight: number,
  overscan: number = OVERSCAN,
): [number, number] {
  const count = offsets.length - 1;
  if (count <= 0) return [0, 0];
  const top = Math.max(0, scrollTop);
  // A position past the end (the list has become shorter since) shows the last row.
  const first = Math.min(count - 1, rowAt(offsets, top));
  const last = Math.min(count - 1, rowAt(offsets, top + Math.max(1, viewHeight) - 0.5));
  return [Math.max(0, first - overscan), Math.min(count, last + overscan + 1)];
}

/**
 * Where to scroll to bring row `index` to the middle, or null when it is wholly in view already
 * (half a pixel spared); `maxTop` is the list's furthest scroll position, which its padding moves
 * beyond the rows' end.
 */
export function centringScroll(
  offsets: Float64Array,
  index: number,
  scrollTop: number,
  viewHeight: number,
  maxTop: number = offsets[offsets.length - 1]! - viewHeight,
): number | null {
  const top = offsets[index]!;
  const bottom = offsets[index + 1]!;
  if (top >= scrollTop - 0.5 && bottom <= scrollTop + viewHeight + 0.5) return null;
  return Math.min(Math.max(0, maxTop), Math.max(0, top - (viewHeight - (bottom - top)) / 2));
}
