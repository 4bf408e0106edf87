// The PDF feed's text clean-up: paragraphs of one page that do not end a sentence get a full stop
// so that the speech service pauses between them, and white space is made single. A page's text
// ends with a terminator (a full stop and line breaks) for its last sentence; after a paragraph
// that ends a sentence already its full stop is left out, so that none is spoken twice.
import type { ChunkLocation } from "@/engine";

const SENTENCE_END = /[。！？.!?；;…，,：:、][”’"'」』）)\]】》〉]*$/u;
const CJK = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}]/u;
/** A page terminator's full stop at the start of the text between two paragraphs (or after the last). */
const TERMINATOR_STOP = /^(\s*)\./u;

/** The text after `before` (normalised), without a full stop when `before` ends a sentence. */
const after = (before: string, between: string) => {
  const gap = between.replace(/\s+/g, " ");
  return SENTENCE_END.test(before.trimEnd()) ? gap.replace(TERMINATOR_STOP, "$1") : gap;
};

export interface PdfChunkText {
  text: string;
  locations: ChunkLocation[];
}

/** The chunk's text normalised, with its locations moved to the new text. */
export function normalisePdfChunk({ text, locations }: PdfChunkText): PdfChunkText {
  const ordered = [...locations].sort((a, b) => a.textStart - b.textStart);
  let out = "";
  let at = 0;
  let previous: ChunkLocation | null = null;
  const moved: ChunkLocation[] = [];
  for (const location of ordered) {
    const block = text.slice(location.textStart, location.textEnd).replace(/\s+/g, " ");
    let gap = after(out, text.slice(at, location.textStart));
    const first = block.trimStart()[0] ?? "";
    if (previous) {
      const before = out.trimEnd();
      const last = before[before.length - 1] ?? "";
      if (previous.sectionIndex === location.sectionIndex && before && !SENTENCE_END.test(before)) {
        const cjk = CJK.test(last) || CJK.test(first);
        out = before + (cjk ? "。" : ".");
        if (!cjk && !gap) gap = " ";
      }
      if (
        previous.sectionIndex !== location.sectionIndex &&
        CJK.test(out[out.length - 1] ?? "") &&
        CJK.test(first)
      )
        gap = gap.replace(/ /g, "");
    }
    if (out.endsWith(" ") && gap.startsWith(" ")) gap = gap.slice(1);
    out += gap;
    const start = out.length;
    out += block;
    moved.push({ ...location, textStart: start, textEnd: out.length });
    at = location.textEnd;
    previous = location;
  }
  out += after(out, text.slice(at));
  return { text: out, locations: moved };
}
