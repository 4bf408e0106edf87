// The search pane's list as rows of a virtual list: section labels and hits in order, where each
// row lies by the heights measured so far (an estimate for rows not drawn yet), and which rows a
// scroll position shows.
import { isGroup, type SearchEntry, type SearchHit } from "./bookSearch";

export type HitListRow =
  | { kind: "label"; key: string; label: string }
  | { kind: "hit"; key: string; hit: SearchHit; entry: SearchEntry; index: number };

export const LABEL_ROW_HEIGHT = 24;
// A hit clamped to three lines, the commonest height in a narrow side bar.
export const HIT_ROW_HEIGHT = 62;
export const OVERSCAN = 8;

/** The rows of a result list; `index` is a hit's place within its entry. */
export function rowsOf(results: readonly SearchEntry[]): HitListRow[] {
  const rows: HitListRow[] = [];
  results.forEach((entry, e) => {
    if (!isGroup(entry)) {
      rows.push({ kind: "hit", key: `${e}`, hit: entry, entry, index: 0 });
      return;
    }
    rows.push({ kind: "label", key: `${e}:label`, label: entry.label });
    entry.subitems.forEach((hit, index) =>
      rows.push({ kind: "hit", key: `${e}:${index}`, hit, entry, index }),
    );
  });
  return rows;
}

/**
 * The top of every row and, last, the height of them all. A row not measured yet is taken as high
 * as the measured rows of its kind are on average (the defaults before any is).
 */
export function offsetsOf(rows: readonly HitListRow[], measured: ReadonlyMap<string, number>): Float64Array {
  const sums = { label: [0, 0], hit: [0, 0] };
  for (const row of rows) {
    const height = measured.get(row.key);
    if (height === undefined) continue;
    sums[row.kind][0]! += height;
    sums[row.kind][1]! += 1;
  }
  const mean = (kind: HitListRow["kind"], fallback: number) =>
    sums[kind][1] ? sums[kind][0]! / sums[kind][1]! : fallback;
  const estimate = { label: mean("label", LABEL_ROW_HEIGHT), hit: mean("hit", HIT_ROW_HEIGHT) };
  const offsets = new Float64Array(rows.length + 1);
  rows.forEach((row, i) => (offsets[i + 1] = offsets[i]! + (measured.get(row.key) ?? estimate[row.kind])));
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
