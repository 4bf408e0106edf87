// Opening a book file with the reader engine, and the PDF passwords the user gave on this page.
// A password is kept in page memory under its book key only: it is never logged, reported,
// written to a record or to storage, and it is gone when the page goes.
import type { Book } from "@/engine";
import {
  BookDocumentLoader,
  PDF_PASSWORD_CANCELLED,
  UnsupportedBookFormatError,
  pdfPasswords,
} from "@/store/import";

/** Why the password is asked: 1 the first time, 2 after a wrong one. */
export type PasswordReason = 1 | 2;
export type PasswordPrompt = (reason: PasswordReason) => Promise<string | null>;

export { PDF_PASSWORD_CANCELLED, pdfPasswords };

export interface OpenedBook {
  book: Book;
  /** Whether a password was asked while opening. */
  passwordAsked: boolean;
}

/** Opens the file; a PDF asks `onPdfPassword` (a remembered password of the book key first). */
export async function openBookDocument(
  file: File,
  options: { bookKey: string; onPdfPassword?: PasswordPrompt },
): Promise<OpenedBook> {
  let passwordAsked = false;
  let triedRemembered = false;
  let given: string | null = null;
  const loaded = await new BookDocumentLoader(file, {
    onPdfPassword: async (reason) => {
      passwordAsked = true;
      const remembered = pdfPasswords.get(options.bookKey);
      if (remembered !== undefined && !triedRemembered && reason === "need-password") {
        triedRemembered = true;
        return remembered;
      }
      if (!options.onPdfPassword) return null;
      const answer = await options.onPdfPassword(reason === "incorrect-password" ? 2 : 1);
      given = answer;
      return answer;
    },
  }).open();
  // A book the service converts first has nothing to show until it is converted.
  if (loaded.needTransform) throw new UnsupportedBookFormatError();
  // Only a password that opened the book is remembered.
  if (given !== null) pdfPasswords.set(options.bookKey, given);
  return { book: loaded.book as Book, passwordAsked };
}
