// The thumbnails grid: fixed cells, one column up to a 390 px side bar and two beyond, and the
// window of rows that is drawn while scrolling.
export const CELL_WIDTH = 130;
export const CELL_HEIGHT = 140;
export const ROW_PITCH = 152;
export const COLUMN_PITCH = 142;
export const THUMB_RENDER_WIDTH = 82;
export const ROW_OVERSCAN = 4;
const TWO_COLUMNS_ABOVE = 390;

export interface GridLayout {
  columns: 1 | 2;
  padding: number;
}

/** The columns and side padding for a side bar `width` px wide. */
export function gridLayout(width: number): GridLayout {
  if (width > TWO_COLUMNS_ABOVE) return { columns: 2, padding: Math.max(20, (width - 260 - 30) / 2) };
  return { columns: 1, padding: 20 };
}

/** The side bar's width in pixels from its stored width ("15%" of the window, or "300px"). */
export function sideBarPixels(stored: unknown, windowWidth: number): number {
  const match = /^(\d+(?:\.\d+)?)(%|px)?$/.exec(String(stored ?? "").trim());
  if (!match) return 0;
  const value = Number(match[1]);
  return match[2] === "px" ? value : (value / 100) * windowWidth;
}

export const rowCount = (pages: number, columns: number): number => Math.ceil(Math.max(0, pages) / columns);

export const gridHeight = (pages: number, columns: number): number => rowCount(pages, columns) * ROW_PITCH;

/** Top-left of page `index`'s cell inside the grid. */
export function cellPosition(index: number, layout: GridLayout): { top: number; left: number } {
  const row = Math.floor(index / layout.columns);
  const column = index % layout.columns;
  return { top: row * ROW_PITCH, left: layout.padding + column * COLUMN_PITCH };
}

/** Rows drawn for a scroll position: first visible − 4 to last visible + 4, inside the grid. */
export function visibleRows(
  scrollTop: number,
  viewportHeight: number,
  rows: number,
): { first: number; last: number } {
  if (rows <= 0) return { first: 0, last: -1 };
  const top = Math.max(0, scrollTop);
  const firstVisible = Math.floor(top / ROW_PITCH);
  const lastVisible = Math.floor((top + Math.max(0, viewportHeight - 1)) / ROW_PITCH);
  return {
    first: Math.max(0, firstVisible - ROW_OVERSCAN),
    last: Math.min(rows - 1, lastVisible + ROW_OVERSCAN),
  };
}

/** The scroll position that puts the row of `pageIndex` second from the top. */
export function scrollTopFor(pageIndex: number, columns: number): number {
  return Math.max(0, (Math.floor(Math.max(0, pageIndex) / columns) - 1) * ROW_PITCH);
}
