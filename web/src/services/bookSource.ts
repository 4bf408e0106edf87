// A book's source address and its opening in the system browser (http and https only).
import { openUrl } from "@/bridge";

export interface BookSourceFields {
  sourceUrl?: string | null;
  bookFile?: string | null;
  epubUrl?: string | null;
}

export const UNSUPPORTED_BOOK_SOURCE = "Unsupported book source URL";

/** The book's `sourceUrl`, else its `bookFile` when that is not its `epubUrl`, else none. */
export function bookSourceUrl(book: BookSourceFields): string | undefined {
  if (book.sourceUrl) return book.sourceUrl;
  if (book.bookFile && book.bookFile !== book.epubUrl) return book.bookFile;
  return undefined;
}

/** Opens the address with the shell's opener; anything but http and https fails before that. */
export async function openBookSource(url: string): Promise<void> {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    throw new Error(UNSUPPORTED_BOOK_SOURCE);
  }
  if (parsed.protocol !== "https:" && parsed.protocol !== "http:") throw new Error(UNSUPPORTED_BOOK_SOURCE);
  await openUrl(parsed.href);
}
