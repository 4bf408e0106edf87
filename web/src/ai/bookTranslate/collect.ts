// The paragraphs of a loaded section that the reader is looking at (and a stretch after them):
// the blocks the visible range touches, as paragraph records with their plain and marked text,
// and whether each one is worth translating.
import { wordCount } from "./grouping";
import { isTranslationNode, markText, type FormatMarker } from "./markers";
import { textIndentOf } from "./insert";

export const MAX_PARAGRAPH_LENGTH = 5_000;
export const PRELOAD_MINIMUM_WORDS = 400;
const FEW_VISIBLE_WORDS = 20;

export interface Paragraph {
  segmentId: string;
  tag: string;
  text: string;
  markedText: string;
  formatMarkers: FormatMarker[];
  cfi: string;
  element: Element;
  sectionIndex: number;
  blockIndex: number;
  isFullyInsidePageRange: boolean;
  isPreload: boolean;
  contentLength: number;
  isValidParagraph: boolean;
  hasInsertedTranslation: boolean;
  translatable: boolean;
  textIndent: number;
  words: number;
}

const BLOCK_TAGS = [
  "p",
  "div",
  "li",
  "blockquote",
  "h1",
  "h2",
  "h3",
  "h4",
  "h5",
  "h6",
  "dd",
  "dt",
  "figcaption",
  "pre",
  "section",
  "article",
  "aside",
  "header",
  "footer",
  "address",
  "td",
  "th",
  "caption",
];
const BLOCK_SELECTOR = BLOCK_TAGS.join(",");
const BLOCKS = new Set(BLOCK_TAGS);
const NOT_TRANSLATED_ROOTS = new Set([
  "script",
  "style",
  "noscript",
  "template",
  "metadata",
  "nav",
  "sup",
  "code",
]);
const LEFT_OUT = new Set([
  "script",
  "style",
  "noscript",
  "template",
  "meta",
  "metadata",
  "sup",
  "img",
  "svg",
  "rt",
  "rp",
]);
const CODE = new Set(["code", "kbd", "samp", "pre"]);
const NOTE_MARKER = /^(?=.*\d)(?=.*[[\]()［］（）【】])[\d\s[\]()［］（）【】]+$/u;

const tagOf = (element: Element) => element.localName.toLowerCase();

export function slug(id: string): string {
  return id
    .replace(/[^\p{L}\p{N}]+/gu, "-")
    .replace(/^-+|-+$/g, "")
    .toLowerCase();
}

export const segmentIdOf = (sectionIndex: number, blockIndex: number, id: string | null) =>
  `section-${sectionIndex}-block-${blockIndex}${id && slug(id) ? `-${slug(id)}` : ""}`;

/** Plain text: line breaks from br, left-out elements and translation markup skipped, blanks normalised. */
export function plainText(element: Element): string {
  let out = "";
  const walk = (node: Node) => {
    for (const child of Array.from(node.childNodes)) {
      if (child.nodeType === 3) out += (child.nodeValue ?? "").replace(/\u00a0/g, " ");
      else if (child.nodeType === 1) {
        const el = child as Element;
        const tag = tagOf(el);
        if (tag === "br") out += "\n";
        else if (!LEFT_OUT.has(tag) && !isTranslationNode(el) && !isNoteReference(el)) walk(el);
      }
    }
  };
  walk(element);
  return out
    .replace(/[^\S\n]+/g, " ")
    .replace(/ *\n */g, "\n")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}

function isNoteReference(element: Element): boolean {
  const type =
    element.getAttribute("epub:type") ?? element.getAttributeNS("http://www.idpf.org/2007/ops", "type");
  return type === "noteref" || element.getAttribute("role") === "doc-noteref";
}

const insideTranslation = (element: Element) =>
  element.closest('[data-translation="yes"]') !== null || element.closest('[translate="no"]') !== null;

function ownText(element: Element): string {
  let text = "";
  for (const child of Array.from(element.childNodes)) {
    if (child.nodeType === 3) text += child.nodeValue ?? "";
    else if (child.nodeType === 1 && !BLOCKS.has(tagOf(child as Element)))
      text += (child as Element).textContent ?? "";
  }
  return text.trim();
}

function codeOnly(element: Element): boolean {
  if (CODE.has(tagOf(element))) return true;
  let sawCode = false;
  for (const child of Array.from(element.childNodes)) {
    if (child.nodeType === 3 && (child.nodeValue ?? "").trim()) return false;
    if (child.nodeType !== 1) continue;
    if (!codeOnly(child as Element)) return false;
    sawCode = true;
  }
  return sawCode;
}

/** Whether the paragraph holds a translation into `target` (any, without one) or an untagged one. */
function hasTranslationInto(element: Element, target?: string): boolean {
  return Array.from(element.querySelectorAll(':scope > br[data-translation="yes"]')).some((br) => {
    const language = br.getAttribute("data-translation-lang");
    return target === undefined || !language || language === target;
  });
}

/** Why a paragraph is not translated, or null when it is. */
export function untranslatableReason(element: Element, text: string, target?: string): string | null {
  const tag = tagOf(element);
  if (hasTranslationInto(element, target)) return "translated";
  if (NOT_TRANSLATED_ROOTS.has(tag) || element.getAttribute("translate") === "no") return "root";
  if (isTranslationNode(element) || element.classList.contains("epub-translation")) return "translation";
  if (element.querySelector(':scope * [data-translation="yes"], .epub-translation')) return "markup";
  if (codeOnly(element)) return "code";
  if (NOTE_MARKER.test(text)) return "note";
  if (!text.replace(/[\p{P}\p{S}\s]/gu, "")) return "empty";
  return null;
}

/**
 * A section's blocks in document order, each told whether it is a candidate paragraph as a scan
 * in document order chooses them: not inside translation content, with its own text or no block
 * inside, and not inside a chosen block that has its own text. Each answer is worked out from the
 * block and its ancestors only (and kept), so that a page's blocks are found without going through
 * the whole section.
 */
class SectionBlocks {
  readonly all: Element[];
  private readonly chosen = new Map<Element, boolean>();
  private readonly withText = new Map<Element, boolean>();

  constructor(doc: Document) {
    this.all = Array.from(doc.body?.querySelectorAll(BLOCK_SELECTOR) ?? []);
  }

  private hasOwnText(element: Element): boolean {
    let known = this.withText.get(element);
    if (known === undefined) this.withText.set(element, (known = ownText(element) !== ""));
    return known;
  }

  isCandidate(element: Element): boolean {
    let known = this.chosen.get(element);
    if (known === undefined) this.chosen.set(element, (known = this.choose(element)));
    return known;
  }

  private choose(element: Element): boolean {
    if (insideTranslation(element)) return false;
    if (!this.hasOwnText(element) && element.querySelector(BLOCK_SELECTOR)) return false;
    for (let up = element.parentElement; up; up = up.parentElement)
      if (BLOCKS.has(tagOf(up)) && this.hasOwnText(up) && this.isCandidate(up)) return false;
    return true;
  }

  /** The index of the first block whose start is not before the range's start (`edge` "start") or
   * is after its end (`edge` "end"). */
  private firstFrom(range: Range, edge: "start" | "end"): number {
    let lo = 0;
    let hi = this.all.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      const where = range.comparePoint(this.all[mid]!, 0);
      if (edge === "start" ? where < 0 : where <= 0) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  /** The indices of the candidate blocks the range touches, in document order. */
  touchedBy(range: Range): number[] {
    const found = new Set<number>();
    // Blocks that start before the range and reach into it hold its start.
    for (let node: Node | null = range.startContainer; node; node = node.parentNode)
      if (node.nodeType === 1 && BLOCKS.has(tagOf(node as Element))) {
        const at = this.all.indexOf(node as Element);
        if (at >= 0) found.add(at);
      }
    // The others start inside it (one more on each side for where the edges meet).
    const last = Math.min(this.all.length - 1, this.firstFrom(range, "end"));
    for (let at = Math.max(0, this.firstFrom(range, "start") - 1); at <= last; at++) found.add(at);
    return [...found]
      .sort((a, b) => a - b)
      .filter((at) => range.intersectsNode(this.all[at]!) && this.isCandidate(this.all[at]!));
  }
}

/** The section's paragraph blocks in document order, as the collection chooses them. */
export function candidates(doc: Document): { element: Element; blockIndex: number }[] {
  const blocks = new SectionBlocks(doc);
  return blocks.all.flatMap((element, blockIndex) =>
    blocks.isCandidate(element) ? [{ element, blockIndex }] : [],
  );
}

export interface CollectInput {
  doc: Document;
  sectionIndex: number;
  /** The visible range in this document. */
  visible: Range;
  cfiOf: (range: Range) => string;
  /** Add the preload stretch after the visible blocks. */
  preload?: boolean;
  /** The target language: a translation into another one does not count as translated. */
  target?: string;
}

function record(
  input: CollectInput,
  element: Element,
  blockIndex: number,
  flags: { fully: boolean; preload: boolean },
): Paragraph {
  const text = plainText(element);
  const { markedText, formatMarkers } = markText(element);
  const range = input.doc.createRange();
  range.selectNodeContents(element);
  const reason = untranslatableReason(element, text, input.target);
  return {
    segmentId: segmentIdOf(input.sectionIndex, blockIndex, element.getAttribute("id")),
    tag: tagOf(element),
    text,
    markedText,
    formatMarkers,
    cfi: input.cfiOf(range),
    element,
    sectionIndex: input.sectionIndex,
    blockIndex,
    isFullyInsidePageRange: flags.fully,
    isPreload: flags.preload,
    contentLength: text.length,
    isValidParagraph: text.length <= MAX_PARAGRAPH_LENGTH,
    hasInsertedTranslation: reason === "translated",
    translatable: reason === null && text.length <= MAX_PARAGRAPH_LENGTH,
    textIndent: textIndentOf(element),
    words: wordCount(text),
  };
}

function fullyInside(visible: Range, element: Element): boolean {
  const range = element.ownerDocument.createRange();
  range.selectNodeContents(element);
  return (
    visible.compareBoundaryPoints(Range.START_TO_START, range) <= 0 &&
    visible.compareBoundaryPoints(Range.END_TO_END, range) >= 0
  );
}

/** The visible paragraphs (and, when asked, the preload stretch after them). */
export function collectParagraphs(input: CollectInput): Paragraph[] {
  try {
    const blocks = new SectionBlocks(input.doc);
    const visibleAt = blocks.touchedBy(input.visible);
    const visible = visibleAt.map((blockIndex) =>
      record(input, blocks.all[blockIndex]!, blockIndex, {
        fully: fullyInside(input.visible, blocks.all[blockIndex]!),
        preload: false,
      }),
    );
    if (!input.preload || visibleAt.length === 0) return visible;
    const visibleWords = visible.reduce((sum, p) => sum + p.words, 0);
    const wanted = visibleWords < FEW_VISIBLE_WORDS ? PRELOAD_MINIMUM_WORDS : visibleWords;
    const preload: Paragraph[] = [];
    let words = 0;
    for (let at = visibleAt[visibleAt.length - 1]! + 1; at < blocks.all.length && words < wanted; at++) {
      const element = blocks.all[at]!;
      if (!blocks.isCandidate(element)) continue;
      const paragraph = record(input, element, at, { fully: false, preload: true });
      preload.push(paragraph);
      words += paragraph.words;
    }
    return [...visible, ...preload];
  } catch (error) {
    console.error("book translation: the paragraphs could not be collected", error);
    return [];
  }
}
