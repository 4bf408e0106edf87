// The sentence before or after a buffered one, found in the book's text, for a move beyond the
// sentences the buffer holds.
import { sentenceEnds } from "./cut";
import { rangeOfOffsets, type SectionText } from "./sectionText";

export interface NeighbourSentence {
  text: string;
  sectionIndex: number;
  offset: number;
  range: Range | null;
}

const sentencesOf = (section: SectionText, lang: string) => {
  const out: { text: string; offset: number }[] = [];
  let start = 0;
  for (const end of sentenceEnds(section.text, lang)) {
    const raw = section.text.slice(start, end);
    const lead = raw.length - raw.trimStart().length;
    const text = raw.trim();
    if (text && text !== ".") out.push({ text, offset: start + lead });
    start = end;
  }
  return out;
};

/**
 * The sentence before (`dir` -1) or after (+1) `sentence` in section `sectionIndex`, crossing into
 * the neighbouring sections with text; null when there is none.
 */
export async function findNeighbourSentence(
  sectionCount: number,
  getSection: (index: number) => Promise<SectionText | null> | SectionText | null,
  sectionIndex: number,
  sentence: string,
  dir: -1 | 1,
  lang: string,
): Promise<NeighbourSentence | null> {
  const own = await getSection(sectionIndex);
  if (!own) return null;
  const list = sentencesOf(own, lang);
  const wanted = sentence.trim();
  let at = list.findIndex((s) => s.text === wanted);
  if (at < 0) at = list.findIndex((s) => s.text.includes(wanted));
  if (at < 0) at = list.findIndex((s) => wanted.includes(s.text));
  if (at < 0) return null;
  const pick = (section: SectionText, s: { text: string; offset: number }): NeighbourSentence => ({
    text: s.text,
    sectionIndex: section.sectionIndex,
    offset: s.offset,
    range: rangeOfOffsets(section, s.offset, s.offset + s.text.length),
  });
  const inOwn = list[at + dir];
  if (inOwn) return pick(own, inOwn);
  for (let i = sectionIndex + dir; i >= 0 && i < sectionCount; i += dir) {
    const section = await getSection(i);
    if (!section) continue;
    const sentences = sentencesOf(section, lang);
    const s = dir < 0 ? sentences[sentences.length - 1] : sentences[0];
    if (s) return pick(section, s);
  }
  return null;
}
