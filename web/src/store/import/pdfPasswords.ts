// Passwords of encrypted PDFs, held for the page's lifetime only and never stored: the reader asks
// once per book and reopens with the answer. Import never asks.
import { PDF_PASSWORD_CANCELLED } from "@/engine";

export { PDF_PASSWORD_CANCELLED };

const passwords = new Map<string, string>();

export const pdfPasswords = {
  set: (bookKey: string, password: string) => void passwords.set(bookKey, password),
  get: (bookKey: string): string | undefined => passwords.get(bookKey),
  delete: (bookKey: string) => void passwords.delete(bookKey),
};

/** True for the PDF renderer's error of a missing or wrong password. */
export function isPdfPasswordError(error: unknown): boolean {
  return (error as { name?: unknown } | null)?.name === "PasswordException";
}
