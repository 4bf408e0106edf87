// Finding a spoken sentence again in its section's text: at the offset where it is expected, near
// it, or at the nearest occurrence, tolerating differences of white space and final punctuation.

const TRAILING_PUNCTUATION = /[.。!?！？,，、；;:：]+$/u;
const SPACE = /\s/u;

/** The sentence as it is sought: trailing ". " taken off. */
export const soughtText = (sentence: string) => sentence.replace(/\.\s*$/u, "").trim();

const needleOf = (sentence: string) => sentence.replace(/\s+/gu, "").replace(TRAILING_PUNCTUATION, "");

/** Whether a text reads as the sentence (white space and final punctuation aside). */
export const readsAs = (text: string, sentence: string): boolean =>
  needleOf(text.trim()) === needleOf(soughtText(sentence));

/** The end of the sentence when it starts at `offset` of `text` (white space aside); else null. */
function matchAt(text: string, needle: string, offset: number): number | null {
  if (!needle || offset < 0 || offset >= text.length || SPACE.test(text[offset]!)) return null;
  let i = offset;
  for (let k = 0; k < needle.length; k++) {
    while (i < text.length && SPACE.test(text[i]!)) i++;
    if (text[i] !== needle[k]) return null;
    i++;
  }
  // Take the sentence's own final punctuation along.
  while (i < text.length && /[.。!?！？,，、；;:：]/u.test(text[i]!)) i++;
  return i;
}

export interface TextSpan {
  start: number;
  end: number;
}

export interface FindOptions {
  /** Where the sentence is expected to start. */
  expected: number;
  /** Search forward from the end of, or backward before the start of, the previous highlight. */
  direction?: "forward" | "backward";
  previous?: TextSpan | null;
}

/** The sentence's span in the section text; null when it is not there. */
export function findSentence(
  text: string,
  sentence: string,
  { expected, direction, previous }: FindOptions,
): TextSpan | null {
  const sought = soughtText(sentence);
  const needle = needleOf(sought);
  if (!needle) return null;
  let lowest = 0;
  let highest = text.length;
  if (direction === "forward" && previous) {
    lowest = previous.end;
    expected = Math.max(expected, previous.end);
  } else if (direction === "backward" && previous) {
    highest = previous.start;
    expected = Math.min(expected, Math.max(0, previous.start - sought.length));
  }
  const accept = (offset: number): TextSpan | null => {
    if (offset < lowest) return null;
    const end = matchAt(text, needle, offset);
    return end !== null && end <= highest ? { start: offset, end } : null;
  };
  // Nearest offsets first, within a reach of the expected offset.
  const around = (centre: number, reach: number): TextSpan | null => {
    for (let d = 0; d <= reach; d++) {
      const found = accept(centre - d) ?? (d ? accept(centre + d) : null);
      if (found) return found;
    }
    return null;
  };
  return (
    around(expected, Math.max(8, Math.floor(sought.length / 4))) ??
    around(expected, Math.max(50, 2 * sought.length)) ??
    around(expected, 4_096)
  );
}
