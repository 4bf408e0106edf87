// Why a file failed to import, in the classes the shelf names on the failed tile and in the
// toast: a format the reader cannot open, a damaged file, a file too large to import, a book
// locked by its publisher's encryption.
import { ProtectedBookError, UnsupportedTypeError } from "@/engine/errors";
import { supportedFormatsText } from "./formats";
import { OPEN_FAILED, UnsupportedBookFormatError } from "./loadErrors";

export type ImportFailureReason = "unsupported" | "damaged" | "oversized" | "protected";

/** The code of a file refused for its size (the shell's and the pipeline's own). */
export const OVERSIZED_CODE = "EXTERNAL_FILE_SIZE";

const causes = (error: unknown): unknown[] => {
  const chain: unknown[] = [];
  for (let e = error; e !== undefined && e !== null && chain.length < 8; e = (e as { cause?: unknown }).cause)
    chain.push(e);
  return chain;
};

/** The class of an import failure; null for one that says nothing of the file (a timeout, storage). */
export function importFailureReason(error: unknown): ImportFailureReason | null {
  const chain = causes(error);
  if (chain.some((e) => e instanceof ProtectedBookError)) return "protected";
  if (chain.some((e) => e instanceof UnsupportedBookFormatError || e instanceof UnsupportedTypeError))
    return "unsupported";
  if (chain.some((e) => (e as { code?: unknown }).code === OVERSIZED_CODE)) return "oversized";
  // Whatever else kept the book from opening: the file is not what its kind says it is.
  if (error instanceof Error && error.message.startsWith(OPEN_FAILED)) return "damaged";
  return null;
}

type Translate = (key: string, params?: Record<string, unknown>) => string;

/**
 * The shelf's text for a failure class. An encrypted book has no text of its own: it is a kind
 * of file the reader cannot open, and says so as an unsupported format does.
 */
export function importFailureText(t: Translate, reason: ImportFailureReason): string {
  switch (reason) {
    case "unsupported":
    case "protected":
      return t("library_import_unsupported_format", { formats: supportedFormatsText() });
    case "oversized":
      return t("library_import_oversized");
    case "damaged":
      return t("library_book_corrupted");
  }
}
