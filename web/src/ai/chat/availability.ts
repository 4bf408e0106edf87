// Whether the assistant's button is offered for a book.
const EBOOK_FORMATS = new Set(["EPUB", "MOBI", "AZW3", "AZW"]);

export interface AssistantBook {
  format: string;
  sourceBookId?: string;
  /** The file type the book was made from ("txt" for a converted text file). */
  sourceFileType?: string;
  /** The book's source file is stored. */
  hasSourceFile: boolean;
}

export function isAssistantAvailable(
  user: { signedIn: boolean; guest: boolean },
  book: AssistantBook,
): boolean {
  if (!user.signedIn && !user.guest) return false;
  const format = book.format.toUpperCase();
  if (format === "PDF") return false;
  if (book.hasSourceFile) return true;
  if (!EBOOK_FORMATS.has(format)) return false;
  return Boolean(book.sourceBookId) || (book.sourceFileType ?? "").toLowerCase() !== "txt";
}
