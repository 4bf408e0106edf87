// Which picture a book tile shows when the service has no cover for it, and which cover addresses
// the page may show at all.
import type { BookRecord } from "../types";

export const DEFAULT_COVER_COUNT = 7;

const pictureOf = (n: number) => `/bookCover${(n % DEFAULT_COVER_COUNT) + 1}.webp`;

/** The number of the last two decimal digits in the text (letters between them do not count). */
function lastTwoDigits(text: string): number {
  const digits = text.replace(/\D/g, "");
  return digits === "" ? 0 : Number(digits.slice(-2));
}

const filled = (value: unknown): value is string => typeof value === "string" && value !== "";

/** One of the seven default pictures, chosen by the book's words, its ids or its title. */
export function defaultCoverOf(book: Partial<BookRecord> & { recommendedWords?: unknown }): string {
  if (filled(book.recommendedWords)) return pictureOf(book.recommendedWords.length);
  const key = [book.sourceS3Id, book.hash, book.sourceFileMd5].find(filled);
  if (key) return pictureOf(lastTwoDigits(key));
  if (filled(book.title)) return pictureOf(book.title.length);
  return pictureOf(0);
}

/** An http(s) URL or a data: image; with `display`, also a blob: URL of the page. */
export function isSafeCoverUrl(url: unknown, { display = false } = {}): url is string {
  if (typeof url !== "string") return false;
  if (/^data:image\//i.test(url)) return true;
  if (display && /^blob:/i.test(url)) return true;
  try {
    const { protocol } = new URL(url);
    return protocol === "https:" || protocol === "http:";
  } catch {
    return false;
  }
}

/** The cover a tile shows: the service's, else the local one, else the default picture. */
export function displayCoverOf(book: Partial<BookRecord>): string {
  if (isSafeCoverUrl(book.remoteCoverImageUrl)) return book.remoteCoverImageUrl;
  if (isSafeCoverUrl(book.coverImageUrl, { display: true })) return book.coverImageUrl;
  return defaultCoverOf(book);
}
