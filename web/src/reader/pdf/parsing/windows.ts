// Page windows: the service parses a PDF three pages at a time.
export const WINDOW_SIZE = 3;

export interface PageWindow {
  startPage: number;
  endPage: number;
}

const isIndex = (value: unknown): value is number =>
  typeof value === "number" && Number.isInteger(value) && value >= 0 && value <= Number.MAX_SAFE_INTEGER;

/** The window holding `page` (0-based), or null when the page is not one of the PDF's. */
export function windowOf(page: number, pageCount?: number): PageWindow | null {
  if (!isIndex(page)) return null;
  const known = isIndex(pageCount) && pageCount > 0;
  if (known && page >= pageCount) return null;
  const startPage = Math.floor(page / WINDOW_SIZE) * WINDOW_SIZE;
  const endPage = known ? Math.min(startPage + WINDOW_SIZE - 1, pageCount - 1) : startPage + WINDOW_SIZE - 1;
  return { startPage, endPage };
}

export const windowKey = (window: PageWindow): string => `${window.startPage}:${window.endPage}`;

/** The window after `window`, or null at the end of the PDF. */
export const nextWindow = (window: PageWindow, pageCount?: number): PageWindow | null =>
  windowOf(window.endPage + 1, pageCount);

export const windowPages = (window: PageWindow): number[] =>
  Array.from({ length: window.endPage - window.startPage + 1 }, (_, i) => window.startPage + i);
