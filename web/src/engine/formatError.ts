// The error a malformed book file ends its opening with. Every offset, length and count a file
// declares is checked before it is used, so a hostile file ends here instead of hanging, recursing
// without end or reading outside its bytes.

export class FormatError extends Error {
  override name = "FormatError";
}

/** Throws a FormatError with `message` unless `condition` holds. */
export function check(condition: boolean, message: string): asserts condition {
  if (!condition) throw new FormatError(message);
}
