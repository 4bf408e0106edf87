// Sentences of a paragraph for selection translation: where sentences end, and the sentence (or
// sentences) around a selection.

export const CONTEXT_SENTENCES = 15;

const ENDS = new Set(["!", "?", "。", "！", "？", "．", "؟", "۔", "։", "၊", "။", "।", "॥", "\n", "\r"]);

const ABBREVIATIONS = [
  "mr.",
  "mrs.",
  "ms.",
  "dr.",
  "prof.",
  "sr.",
  "jr.",
  "etc.",
  "e.g.",
  "i.e.",
  "vs.",
  "no.",
  "a.m.",
  "p.m.",
  "ph.d.",
  "u.s.",
  "u.k.",
  "e.u.",
];

const WORD_CHAR = /[\p{L}\p{N}]/u;
const DIGIT = /\p{Nd}/u;
// What may stand right before a full stop inside an address, a domain or a file name.
const ADDRESS_CHAR = /[\p{L}\p{N}_\-/@~%]/u;

/** Whether the full stop at `at` belongs to one of the abbreviations. */
function inAbbreviation(text: string, at: number): boolean {
  const lower = text.toLowerCase();
  for (const abbreviation of ABBREVIATIONS) {
    for (let k = abbreviation.indexOf("."); k >= 0; k = abbreviation.indexOf(".", k + 1)) {
      const start = at - k;
      if (start < 0 || lower.slice(start, start + abbreviation.length) !== abbreviation) continue;
      if (start > 0 && WORD_CHAR.test(text[start - 1] ?? "")) continue;
      return true;
    }
  }
  return false;
}

/** Whether the character at `at` ends a sentence. */
export function isSentenceEnd(text: string, at: number): boolean {
  const char = text[at] ?? "";
  if (ENDS.has(char)) return true;
  if (char !== ".") return false;
  const before = text[at - 1] ?? "";
  const after = text[at + 1] ?? "";
  if (DIGIT.test(before) && DIGIT.test(after)) return false;
  if (inAbbreviation(text, at)) return false;
  // Inside an e-mail address, a URL, a domain or a file name the stop is followed by more of it.
  if (ADDRESS_CHAR.test(before) && WORD_CHAR.test(after)) return false;
  return true;
}

/** The offsets just after each sentence end in [from, to). */
function endsBetween(text: string, from: number, to: number): number[] {
  const ends: number[] = [];
  for (let i = from; i < to; i++) if (isSentenceEnd(text, i)) ends.push(i + 1);
  return ends;
}

const LEADING = /^[\s"'“”‘’«»「」『』)\]}）】》〉\-–—]+/u;

export interface SentenceSpan {
  text: string;
  /** Offset of `text` in the paragraph. */
  start: number;
}

/**
 * The paragraph cut at the nearest sentence ends before and after [start, end), without leading
 * blanks, quotes, closing brackets and dashes, and limited to its first 15 sentences.
 */
export function sentenceAround(paragraph: string, start: number, end: number): SentenceSpan {
  let from = 0;
  for (let i = Math.min(start, paragraph.length) - 1; i >= 0; i--) {
    if (isSentenceEnd(paragraph, i)) {
      from = i + 1;
      break;
    }
  }
  let to = paragraph.length;
  // A stop the selection ends on closes its sentence.
  for (let i = Math.max(end - 1, from); i < paragraph.length; i++) {
    if (isSentenceEnd(paragraph, i)) {
      to = i + 1;
      break;
    }
  }
  const ends = endsBetween(paragraph, from, to - 1);
  if (ends.length >= CONTEXT_SENTENCES) to = ends[CONTEXT_SENTENCES - 1] ?? to;
  const raw = paragraph.slice(from, to);
  const lead = LEADING.exec(raw)?.[0].length ?? 0;
  return { text: raw.slice(lead).trimEnd(), start: from + lead };
}
