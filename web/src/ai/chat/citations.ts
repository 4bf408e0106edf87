// Citation markers in an answer: "[abcd]" or "【abcd】" (any non-alphanumeric characters inside the
// brackets) become numbered source spans when the source is registered, and vanish otherwise. The
// shown answer is always rebuilt from the raw text, so a marker whose source arrives later returns.

export interface AnswerSource {
  /** Its citation number, −1 while not cited. */
  index: number;
  sourceName: string;
  sources: string;
  cfi?: string;
}

export type SourceMap = Record<string, AnswerSource>;

const MARKER = /[[【][^A-Za-z0-9]*([A-Za-z0-9]{4})[^A-Za-z0-9]*[\]】]/g;
const CITATION_SPAN = /<span class="source-index" data-source="source-[A-Za-z0-9]{4}">\d+<\/span>/g;

export function citationSpan(id: string, index: number): string {
  return `<span class="source-index" data-source="source-${id}">${index}</span>`;
}

/**
 * The answer text with its markers rewritten. Sources cited for the first time get the next
 * number, in order of first citation; a source keeps the number it was given.
 */
export function rewriteCitations(raw: string, sources: SourceMap): { content: string; sources: SourceMap } {
  const next: SourceMap = { ...sources };
  let highest = Math.max(0, ...Object.values(next).map((source) => source.index));
  const content = raw.replace(MARKER, (_marker, id: string) => {
    const source = next[id];
    if (!source) return "";
    if (source.index === -1) next[id] = { ...source, index: ++highest };
    return citationSpan(id, next[id]!.index);
  });
  return { content, sources: next };
}

/** The answer without its citation elements (for history and copying). */
export function stripCitations(content: string): string {
  return content.replace(CITATION_SPAN, "");
}

/** Copied text: without citations, with written "\n" escapes turned into line breaks. */
export function copyText(content: string): string {
  return stripCitations(content).replace(/\\n/g, "\n");
}
