// A section's plain text as read-aloud sees it: the text fed to the speech service and searched
// again to find a spoken sentence, with the pieces the auto-skip rules take out.
import type { AutoSkipRule } from "./rules";

/** Ends every section's text; a sentence ending with it ends its section. */
export const SECTION_SEPARATOR = ". \n\n\n";
/** A text that ends with the section separator (blanks allowed between its parts). */
export const endsSection = (text: string) => /\.[ \t]*\n[ \t]*\n[ \t]*\n\s*$/.test(text);

const REJECTED = new Set(["script", "style", "noscript"]);
const BLOCKS = new Set(
  "address article aside blockquote details dialog dd div dl dt fieldset figcaption figure footer form h1 h2 h3 h4 h5 h6 header hgroup hr li main nav ol p pre section table ul separator a".split(
    " ",
  ),
);
/** How full-book translation marks the text it adds. */
const TRANSLATION_ATTR = "data-translation";
const TRANSLATION_RETRY_ATTR = "data-translation-retry";

export type SkipSource = "skipNames" | "pattern";

export interface SkipRange {
  sectionIndex: number;
  originalStartOffset: number;
  originalEndOffset: number;
  ruleName: string;
  source: SkipSource;
}

export interface SkipSegment extends SkipRange {
  id: string;
  text: string;
  filteredInsertOffset: number;
}

interface NodeSpan {
  node: Text;
  start: number;
}

export interface SectionText {
  sectionIndex: number;
  /** The trimmed text with the section separator; "" for a section without text. */
  text: string;
  /** The merged skip ranges, sorted (empty without rules). */
  ranges: SkipRange[];
  /** The text nodes and where each starts in `text` (may start before 0 after trimming). */
  nodes: NodeSpan[];
}

const isTranslation = (element: Element) =>
  element.getAttribute(TRANSLATION_ATTR) === "yes" || element.hasAttribute(TRANSLATION_RETRY_ATTR);

/** Builds a section's text from its document; with rules, also the pieces they skip. */
export function buildSectionText(
  doc: Document,
  sectionIndex: number,
  rules: readonly AutoSkipRule[] = [],
): SectionText {
  const skipNames = new Map<string, string>();
  for (const rule of rules) for (const name of rule.skipNames) skipNames.set(name, rule.name);
  const parts: string[] = [];
  let length = 0;
  const nodes: NodeSpan[] = [];
  const ranges: SkipRange[] = [];
  const push = (text: string) => {
    parts.push(text);
    length += text.length;
  };
  const walk = (parent: Node) => {
    for (let child = parent.firstChild; child; child = child.nextSibling) {
      if (child.nodeType === Node.TEXT_NODE || child.nodeType === Node.CDATA_SECTION_NODE) {
        const value = child.nodeValue ?? "";
        if (!value.trim()) continue;
        nodes.push({ node: child as Text, start: length });
        push(value);
        continue;
      }
      if (child.nodeType !== Node.ELEMENT_NODE) continue;
      const element = child as Element;
      const name = element.localName.toLowerCase();
      if (REJECTED.has(name)) continue;
      if (name === "br" && element.getAttribute(TRANSLATION_ATTR) === "yes") return;
      if (isTranslation(element)) continue;
      if (BLOCKS.has(name) && element.firstChild && length > 0) push(" ");
      const start = length;
      walk(element);
      const rule = skipNames.get(name);
      if (rule && length > start)
        ranges.push({
          sectionIndex,
          originalStartOffset: start,
          originalEndOffset: length,
          ruleName: rule,
          source: "skipNames",
        });
    }
  };
  const body = doc.body ?? doc.documentElement;
  if (body) walk(body);
  const raw = parts.join("");
  const trimmed = raw.trim();
  if (!trimmed) return { sectionIndex, text: "", ranges: [], nodes: [] };
  const lead = raw.length - raw.trimStart().length;
  const text = trimmed + SECTION_SEPARATOR;
  const clipped = ranges
    .map((r) => ({
      ...r,
      originalStartOffset: Math.max(0, r.originalStartOffset - lead),
      originalEndOffset: Math.min(trimmed.length, r.originalEndOffset - lead),
    }))
    .filter((r) => r.originalEndOffset > r.originalStartOffset);
  for (const rule of rules) {
    if (!rule.find) continue;
    for (const [start, end] of rule.find(text)) {
      if (end <= start) continue;
      if (clipped.some((r) => start < r.originalEndOffset && end > r.originalStartOffset)) continue;
      clipped.push({
        sectionIndex,
        originalStartOffset: start,
        originalEndOffset: end,
        ruleName: rule.name,
        source: "pattern",
      });
    }
  }
  return {
    sectionIndex,
    text,
    ranges: mergeRanges(clipped),
    nodes: nodes.map(({ node, start }) => ({ node, start: start - lead })),
  };
}

/** Sorts ranges and merges those that overlap or touch, joining their rule names. */
export function mergeRanges(ranges: readonly SkipRange[]): SkipRange[] {
  const sorted = [...ranges].sort((a, b) => a.originalStartOffset - b.originalStartOffset);
  const merged: SkipRange[] = [];
  for (const range of sorted) {
    const last = merged[merged.length - 1];
    if (last && range.originalStartOffset <= last.originalEndOffset) {
      last.originalEndOffset = Math.max(last.originalEndOffset, range.originalEndOffset);
      const names = last.ruleName.split(",");
      for (const name of range.ruleName.split(",")) if (!names.includes(name)) names.push(name);
      last.ruleName = names.join(",");
      if (last.source !== range.source) last.source = "pattern";
    } else merged.push({ ...range });
  }
  return merged;
}

export interface FilteredText {
  text: string;
  segments: SkipSegment[];
  /** The offset in the section text of an offset in `text` (stepping over removed pieces). */
  toOriginal(offset: number): number;
}

/** The section text from `from` on, without its skip ranges. */
export function filterText(section: SectionText, from = 0): FilteredText {
  const pieces: string[] = [];
  const segments: SkipSegment[] = [];
  let at = from;
  let filtered = 0;
  for (const range of section.ranges) {
    if (range.originalEndOffset <= from) continue;
    const start = Math.max(from, range.originalStartOffset);
    pieces.push(section.text.slice(at, start));
    filtered += start - at;
    const end = range.originalEndOffset;
    segments.push({
      ...range,
      originalStartOffset: start,
      id: [range.sectionIndex, start, end, range.ruleName].join(":"),
      text: section.text.slice(start, end),
      filteredInsertOffset: filtered,
    });
    at = end;
  }
  pieces.push(section.text.slice(at));
  return {
    text: pieces.join(""),
    segments,
    toOriginal(offset) {
      let original = from + offset;
      for (const segment of segments) {
        if (segment.filteredInsertOffset > offset) break;
        original += segment.originalEndOffset - segment.originalStartOffset;
      }
      return original;
    },
  };
}

/** The offset in the section text of a DOM position; null when it lies in no text of the section. */
export function offsetOfPosition(section: SectionText, container: Node, offset: number): number | null {
  if (container.nodeType === Node.TEXT_NODE || container.nodeType === Node.CDATA_SECTION_NODE) {
    const span = section.nodes.find((n) => n.node === container);
    if (span) return Math.max(0, span.start + offset);
  }
  const doc = container.ownerDocument ?? (container as Document);
  const point = doc.createRange();
  point.setStart(container, Math.min(offset, nodeLength(container)));
  // The first text at or after the position.
  const span = section.nodes.find((n) => point.comparePoint(n.node, 0) >= 0);
  return span ? Math.max(0, span.start) : null;
}

const nodeLength = (node: Node) =>
  node.nodeType === Node.ELEMENT_NODE || node.nodeType === Node.DOCUMENT_NODE
    ? node.childNodes.length
    : (node.nodeValue ?? "").length;

/** A DOM range over [start, end) of the section text; null when there is no text there. */
export function rangeOfOffsets(section: SectionText, start: number, end: number): Range | null {
  // The start in the first text node that ends after it; the end in the last node that starts
  // before it (clamped to that node, so that an end in a blank between blocks or in the
  // separator stays in the text).
  const locate = (offset: number, atEnd: boolean) => {
    if (atEnd) {
      let found: NodeSpan | null = null;
      for (const span of section.nodes) if (span.start < offset) found = span;
      return found && { node: found.node, offset: Math.min(found.node.length, offset - found.start) };
    }
    const span = section.nodes.find((n) => n.start + n.node.length > offset);
    return span && { node: span.node, offset: Math.max(0, offset - span.start) };
  };
  const from = locate(start, false);
  const to = locate(end, true);
  if (!from || !to || from.node.compareDocumentPosition(to.node) & Node.DOCUMENT_POSITION_PRECEDING)
    return null;
  const range = from.node.ownerDocument.createRange();
  range.setStart(from.node, Math.max(0, from.offset));
  range.setEnd(to.node, Math.min(to.node.length, to.offset));
  return range;
}
