// The errors and messages of opening a file for import, apart from the loader itself, so that
// whoever only tells failures apart (the shelf's failed tiles) does not load the reader engine.

export const FILE_EMPTY = "File is empty";

export const OPEN_FAILED = "Failed to open the book: ";

export class UnsupportedBookFormatError extends Error {
  override name = "UnsupportedBookFormatError";
  constructor(message = "Unsupported book format") {
    super(message);
  }
}
