// Width units of the query field: a visible ASCII character (letter, digit, punctuation mark or
// symbol) is half a unit, every other character a whole one.

export const QUERY_UNIT_LIMIT = 200;

function unitsOf(char: string): number {
  const code = char.codePointAt(0) ?? 0;
  return code >= 0x21 && code <= 0x7e ? 0.5 : 1;
}

export function widthUnits(text: string): number {
  let units = 0;
  for (const char of text) units += unitsOf(char);
  return units;
}

/** The longest start of `text` within `limit` units; never splits a character. */
export function cutToUnits(text: string, limit: number = QUERY_UNIT_LIMIT): string {
  let units = 0;
  let end = 0;
  for (const char of text) {
    units += unitsOf(char);
    if (units > limit) break;
    end += char.length;
  }
  return text.slice(0, end);
}
