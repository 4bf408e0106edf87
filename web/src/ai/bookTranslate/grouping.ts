// Paragraphs of a translation run split into groups of about 200 words (placed from the longest
// down into the lightest group) and each group's requests of at most 50 paragraphs.

export const WORDS_PER_GROUP = 200;
export const PARAGRAPHS_PER_REQUEST = 50;

export interface Weighed {
  words: number;
}

export function groupParagraphs<T extends Weighed>(paragraphs: readonly T[]): T[][] {
  const count = paragraphs.length;
  if (count === 0) return [];
  const total = paragraphs.reduce((sum, p) => sum + p.words, 0);
  const groupCount = Math.max(1, Math.min(count, Math.ceil(total / WORDS_PER_GROUP)));
  const capacity = Math.ceil(count / groupCount);
  const groups = Array.from({ length: groupCount }, () => ({ members: [] as number[], words: 0 }));
  const order = paragraphs.map((p, index) => ({ index, words: p.words }));
  order.sort((a, b) => b.words - a.words || a.index - b.index);
  for (const { index, words } of order) {
    let best = -1;
    groups.forEach((group, at) => {
      if (group.members.length >= capacity) return;
      const chosen = groups[best];
      if (
        !chosen ||
        group.words < chosen.words ||
        (group.words === chosen.words && group.members.length < chosen.members.length)
      )
        best = at;
    });
    groups[best]!.members.push(index);
    groups[best]!.words += words;
  }
  return groups
    .filter((group) => group.members.length > 0)
    .map((group) => group.members.sort((a, b) => a - b))
    .sort((a, b) => a[0]! - b[0]!)
    .map((members) => members.map((index) => paragraphs[index]!));
}

export function requestBatches<T>(paragraphs: readonly T[], size = PARAGRAPHS_PER_REQUEST): T[][] {
  const batches: T[][] = [];
  for (let at = 0; at < paragraphs.length; at += size) batches.push(paragraphs.slice(at, at + size));
  return batches;
}

/** Words of a text: word-like segments, so that scripts without spaces count too. */
export function wordCount(text: string): number {
  let count = 0;
  for (const segment of new Intl.Segmenter(undefined, { granularity: "word" }).segment(text))
    if (segment.isWordLike) count++;
  return count;
}
