// The search pane's list as rows of a virtual list: section labels and hits in order, laid out by
// the shared virtual list geometry.
import { measuredOffsets } from "@/frame/virtualRows";
import { isGroup, type SearchEntry, type SearchHit } from "./bookSearch";

export { OVERSCAN, centringScroll, visibleRows } from "@/frame/virtualRows";

export type HitListRow =
  | { kind: "label"; key: string; label: string }
  | { kind: "hit"; key: string; hit: SearchHit; entry: SearchEntry; index: number };

export const LABEL_ROW_HEIGHT = 24;
// A hit clamped to three lines, the commonest height in a narrow side bar.
export const HIT_ROW_HEIGHT = 62;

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
  return measuredOffsets(
    rows,
    measured,
    (row) => row.key,
    (row) => row.kind,
    { label: LABEL_ROW_HEIGHT, hit: HIT_ROW_HEIGHT },
  );
}
