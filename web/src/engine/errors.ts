// Errors of opening a book; adapter errors pass through unchanged.

export class ResponseError extends Error {
  override name = "ResponseError";
}

export class NotFoundError extends Error {
  override name = "NotFoundError";
  constructor(message = "File not found") {
    super(message);
  }
}

export class UnsupportedTypeError extends Error {
  override name = "UnsupportedTypeError";
  constructor(message = "File type not supported") {
    super(message);
  }
}

/** A ZIP entry that is malformed or inflates past its declared size or the per-entry ceiling. */
export class ZipFormatError extends Error {
  override name = "ZipFormatError";
}

/** A book whose text is encrypted (digital rights management): it cannot be read here. */
export class ProtectedBookError extends Error {
  override name = "ProtectedBookError";
  constructor(message = "The book is encrypted and cannot be opened") {
    super(message);
  }
}
