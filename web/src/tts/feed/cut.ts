// Cutting collected text into a batch at a sentence end, with brackets and quotes balanced.

/** A target word count, or a target and maximum measured in characters or words. */
export type ChunkRule = number | { unit: "character" | "word"; targetLength: number; maxLength: number };

export const DEFAULT_CHUNK_RULE = 200;
export const CUT_LIMIT = 5_000;

/** The chunk rule of multi-role reading for a language. */
export function multiRoleChunkRule(lang: string): ChunkRule {
  const primary = lang.toLowerCase().split(/[-_]/)[0];
  if (primary === "zh") return { unit: "character", targetLength: 800, maxLength: 1_000 };
  if (primary === "en") return { unit: "word", targetLength: 900, maxLength: 1_000 };
  return 1_000;
}

const OPENERS = new Map([
  ["《", "》"],
  ["（", "）"],
  ["【", "】"],
  ["『", "』"],
  ["「", "」"],
  ["“", "”"],
  ["‘", "’"],
  ["(", ")"],
  ["[", "]"],
  ["{", "}"],
  ["［", "］"],
  ["｛", "｝"],
  ["«", "»"],
  ["‹", "›"],
]);
const CLOSERS = new Set(OPENERS.values());

/** For each position 0…length, whether the brackets and quotes before it are balanced. */
export function balanceMap(text: string): boolean[] {
  const balanced = new Array<boolean>(text.length + 1);
  const stack: string[] = [];
  let broken = false;
  balanced[0] = true;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i]!;
    if (!broken) {
      if (ch === '"' || ch === "'") {
        if (stack[stack.length - 1] === ch) stack.pop();
        else stack.push(ch);
      } else if (OPENERS.has(ch)) stack.push(OPENERS.get(ch)!);
      else if (CLOSERS.has(ch)) {
        if (stack[stack.length - 1] === ch) stack.pop();
        else broken = true;
      }
    }
    balanced[i + 1] = !broken && stack.length === 0;
  }
  return balanced;
}

const segmenter = (lang: string, granularity: "word" | "sentence") => {
  try {
    return new Intl.Segmenter(lang || "en", { granularity });
  } catch {
    return new Intl.Segmenter("en", { granularity });
  }
};

/** The end offsets of the word-like segments of a text. */
export function wordEnds(text: string, lang: string): number[] {
  const ends: number[] = [];
  for (const s of segmenter(lang, "word").segment(text))
    if (s.isWordLike) ends.push(s.index + s.segment.length);
  return ends;
}

export const countWords = (text: string, lang: string) => wordEnds(text, lang).length;

/** The length of a text in a chunk rule's unit (code units for characters, else word-like units). */
export const measure = (text: string, unit: "character" | "word", lang: string) =>
  unit === "character" ? text.length : countWords(text, lang);

/** The end offsets of the sentences of a text. */
export function sentenceEnds(text: string, lang: string): number[] {
  return [...segmenter(lang, "sentence").segment(text)].map((s) => s.index + s.segment.length);
}

/** The end of the batch in `text` for a target word count. */
export function cutByWords(text: string, target: number, lang: string): number {
  let limit = Math.min(text.length, CUT_LIMIT);
  const code = text.charCodeAt(limit - 1);
  if (limit < text.length && code >= 0xd800 && code <= 0xdbff) limit--;
  const considered = text.slice(0, limit);
  // Sentences are found in a little more than the limit, so that the piece cut off at the limit
  // is not taken for a sentence.
  const ends = sentenceEnds(text.slice(0, limit + 1_000), lang).filter((end) => end <= limit);
  const words = wordEnds(considered, lang);
  if (limit === text.length && words.length <= target) return text.length;
  if (!ends.length) return words[Math.min(target, words.length) - 1] ?? limit;
  // Cumulative word counts at each sentence end.
  const counts: number[] = [];
  let w = 0;
  for (const end of ends) {
    while (w < words.length && words[w]! <= end) w++;
    counts.push(w);
  }
  let chosen = counts.findIndex((count) => count >= target);
  if (chosen < 0) chosen = ends.length - 1;
  else if (chosen > 0 && target - counts[chosen - 1]! < counts[chosen]! - target) chosen--;
  const balanced = balanceMap(considered);
  if (balanced[ends[chosen]!]) return ends[chosen]!;
  for (let i = chosen + 1; i < ends.length; i++) if (balanced[ends[i]!]) return ends[i]!;
  for (let i = chosen - 1; i >= 0; i--) if (balanced[ends[i]!]) return ends[i]!;
  return ends[chosen]!;
}

const CJK_ENDS = "。！？";
const LATIN_ENDS = ".!?";

/** The end of the batch in `text` for a target and maximum. */
export function cutByObject(
  text: string,
  rule: { unit: "character" | "word"; targetLength: number; maxLength: number },
  lang: string,
): number {
  const { unit, targetLength, maxLength } = rule;
  const words = unit === "word" ? wordEnds(text, lang) : [];
  /** The measure of text[0, end). */
  let w = 0;
  const measureTo = (end: number) => {
    if (unit === "character") return end;
    while (w > 0 && words[w - 1]! > end) w--;
    while (w < words.length && words[w]! <= end) w++;
    return w;
  };
  if (measureTo(text.length) <= maxLength) return text.length;
  const primary = lang.toLowerCase().split(/[-_]/)[0] ?? "";
  const enders = !primary
    ? CJK_ENDS + LATIN_ENDS
    : ["zh", "ja", "ko"].includes(primary)
      ? CJK_ENDS
      : LATIN_ENDS;
  const balanced = balanceMap(text);
  let best = -1;
  let bestDistance = Infinity;
  for (let i = 0; i < text.length; i++) {
    if (!enders.includes(text[i]!) || enders.includes(text[i + 1] ?? "")) continue;
    const end = i + 1;
    if (!balanced[end]) continue;
    const size = measureTo(end);
    if (size > maxLength) break;
    const distance = Math.abs(size - targetLength);
    if (distance <= bestDistance) {
      best = end;
      bestDistance = distance;
    }
  }
  if (best > 0) return best;
  let cut = unit === "character" ? maxLength : (words[maxLength - 1] ?? text.length);
  for (let i = cut; i > 0; i--)
    if (balanced[i]) {
      cut = i;
      break;
    }
  return cut;
}

/** The end of the batch in `text` for a chunk rule. */
export const cutText = (text: string, rule: ChunkRule, lang: string) =>
  typeof rule === "number" ? cutByWords(text, rule, lang) : cutByObject(text, rule, lang);
