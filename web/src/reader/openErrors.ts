// How a failure while opening a book is shown. Some engines raise a layout error about a "width"
// while a book's first page is measured; the book is readable regardless, so it stays open.
export const OPEN_BOOK_FAILED = "OPEN_BOOK_FAILED";
export const DOWNLOAD_FAILED_MESSAGE = "Failed to download book file";
export const LOAD_FAILED_MESSAGE = "Failed to load book.";
export const SECTION_UNAVAILABLE_MESSAGE = "No section of the book could be shown";

const WIDTH_ERRORS: readonly RegExp[] = [
  /can't access property\s*["'`]?width\b/i,
  /cannot read properties of (undefined|null)\s*\(reading\s*["'`]?width\b/i,
  /(undefined|null) is not an object.*\.width\b/i,
];

/** Whether a message is one of the harmless "width" layout errors. */
export function isWidthLayoutError(message: string): boolean {
  return WIDTH_ERRORS.some((pattern) => pattern.test(message));
}

export const errorMessageOf = (error: unknown): string =>
  error instanceof Error ? error.message : typeof error === "string" ? error : String(error);

/** The error view's text key for a failure of `initViewState`. */
export function errorViewKeyOf(message: string): string {
  return message === DOWNLOAD_FAILED_MESSAGE ? "library_book_download_failed" : "library_book_corrupted";
}
