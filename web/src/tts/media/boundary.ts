// A word boundary of the playback as the subtitle's highlight: UTF-16 offsets into the sentence,
// its white space shown as blanks. Offsets outside the text give nothing.

export interface SubtitleHighlight {
  text: string;
  start: number;
  length: number;
}

export interface WordBoundary {
  plainText: string;
  charOffset?: number;
  charIndex?: number;
  charLength?: number;
  currentChar?: string;
}

/** UTF-16 units of the first `points` code points of `text`. */
function unitsOf(text: string, points: number): number {
  let units = 0;
  let seen = 0;
  for (const char of text) {
    if (seen++ >= points) break;
    units += char.length;
  }
  return seen >= points ? units : Number.NaN;
}

export function subtitleBoundary(boundary: WordBoundary): SubtitleHighlight | null {
  const plain = typeof boundary.plainText === "string" ? boundary.plainText : "";
  const start =
    typeof boundary.charOffset === "number" &&
    Number.isFinite(boundary.charOffset) &&
    boundary.charOffset >= 0
      ? unitsOf(plain, boundary.charOffset)
      : boundary.charIndex;
  if (typeof start !== "number" || !Number.isInteger(start) || start < 0 || start >= plain.length)
    return null;
  const rest = plain.length - start;
  const own =
    typeof boundary.currentChar === "string" && boundary.currentChar.length
      ? boundary.currentChar.length
      : typeof boundary.charLength === "number" && boundary.charLength > 0
        ? boundary.charLength
        : plain.codePointAt(start)! > 0xffff
          ? 2
          : 1;
  const length = Math.min(rest, own);
  if (!(length > 0)) return null;
  return { text: plain.replace(/\s/g, " "), start, length };
}
