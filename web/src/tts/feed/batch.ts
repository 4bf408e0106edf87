// Taking the next batch of text from a reflowable book: sections' texts (without the skipped
// pieces) collected from the text cursor until there is enough, then cut at a sentence end.
import { cutText, measure, type ChunkRule } from "./cut";
import { filterText, type SectionText, type SkipSegment } from "./sectionText";

export interface TextCursor {
  sectionIndex: number;
  textOffset: number;
}

export interface FeedSource {
  sectionCount: number;
  /** A section's text; null for a section that is not read (non-linear). */
  getSection(index: number): Promise<SectionText | null> | SectionText | null;
}

export interface Batch {
  text: string;
  start: TextCursor;
  /** Where the next batch starts. */
  next: TextCursor;
  /** The skipped pieces inside the batch, insertion offsets relative to the batch text. */
  segments: SkipSegment[];
}

/** The next batch from `cursor`; null at the end of the book. */
export async function takeBatch(
  source: FeedSource,
  cursor: TextCursor,
  rule: ChunkRule,
  lang: string,
): Promise<Batch | null> {
  const need = typeof rule === "number" ? rule * 2 : rule.maxLength;
  const unit = typeof rule === "number" ? "word" : rule.unit;
  const pieces: { sectionIndex: number; at: number; filtered: ReturnType<typeof filterText> }[] = [];
  let collected = "";
  let start: TextCursor | null = null;
  let { sectionIndex, textOffset } = cursor;
  for (; sectionIndex < source.sectionCount; sectionIndex++, textOffset = 0) {
    const section = await source.getSection(sectionIndex);
    if (!section || textOffset >= section.text.length) continue;
    const filtered = filterText(section, Math.max(0, textOffset));
    if (!filtered.text.trim()) continue;
    start ??= { sectionIndex, textOffset: Math.max(0, textOffset) };
    pieces.push({ sectionIndex, at: collected.length, filtered });
    collected += filtered.text;
    if (measure(collected, unit, lang) >= need) break;
  }
  const lead = collected.length - collected.trimStart().length;
  const text = collected.trim();
  if (!text || !start) return null;
  const end = lead + cutText(text, rule, lang);
  // The piece holding the end of the cut, and the unfiltered offset there.
  let last = pieces[0]!;
  for (const piece of pieces) if (piece.at < end) last = piece;
  const next = { sectionIndex: last.sectionIndex, textOffset: last.filtered.toOriginal(end - last.at) };
  const segments = pieces.flatMap(({ at, filtered }) =>
    filtered.segments
      .map((segment) => ({ ...segment, filteredInsertOffset: segment.filteredInsertOffset + at - lead }))
      .filter((segment) => segment.filteredInsertOffset >= 0 && segment.filteredInsertOffset <= end - lead),
  );
  return { text: text.slice(0, end - lead).trimEnd(), start, next, segments };
}
