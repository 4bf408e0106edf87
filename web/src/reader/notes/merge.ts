// Merging a selection with the marks it touches: the union of their ranges, one by one; a mark that
// cannot be joined is skipped and the rest go on.
import type { Mark } from "./marks";

/** Two texts joined at their longest suffix/prefix overlap; one holding the other wins. */
export function joinTexts(first: string, second: string): string {
  if (first.includes(second)) return first;
  if (second.includes(first)) return second;
  for (let k = Math.min(first.length, second.length); k > 0; k--)
    if (first.endsWith(second.slice(0, k))) return first + second.slice(k);
  return first + second;
}

export interface MergeDeps {
  resolve: (cfi: string) => Range | null;
  cfiOf: (range: Range) => string | null;
  log?: (text: string, error?: unknown) => void;
}

export interface Merged {
  cfi: string;
  text: string;
  range: Range;
  /** The marks that went into the union, in the order they were joined. */
  merged: Mark[];
}

function union(a: Range, b: Range): Range {
  const range = a.cloneRange();
  if (b.compareBoundaryPoints(Range.START_TO_START, a) < 0) range.setStart(b.startContainer, b.startOffset);
  if (b.compareBoundaryPoints(Range.END_TO_END, a) > 0) range.setEnd(b.endContainer, b.endOffset);
  return range;
}

export function mergeWithMarks(
  selection: { cfi: string; text: string; range: Range },
  marks: readonly Mark[],
  deps: MergeDeps,
): Merged {
  const result: Merged = { ...selection, merged: [] };
  for (const mark of marks) {
    try {
      const other = mark.cfi ? deps.resolve(mark.cfi) : null;
      if (!other) throw new Error("the mark's range does not resolve");
      const joined = union(result.range, other);
      const joinedText = joined.toString();
      const otherText = mark.text ?? other.toString();
      if (joinedText.length > result.text.length + otherText.length)
        throw new Error("the ranges do not touch");
      const cfi = deps.cfiOf(joined);
      if (!cfi) throw new Error("no range CFI for the union");
      const otherFirst = other.compareBoundaryPoints(Range.START_TO_START, result.range) < 0;
      result.text =
        joinedText || (otherFirst ? joinTexts(otherText, result.text) : joinTexts(result.text, otherText));
      result.cfi = cfi;
      result.range = joined;
      result.merged.push(mark);
    } catch (error) {
      deps.log?.(`mark ${mark.id} is not merged`, error);
    }
  }
  return result;
}
