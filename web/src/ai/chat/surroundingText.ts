// The text around a range, bounded by a character budget and cut at sentence ends where it can.
export const SURROUNDING_LIMIT = 1000;

const SENTENCE_END = /[。.！？!?]/;
const CONTAINERS = new Set(["BODY", "ARTICLE", "SECTION", "MAIN"]);

export interface SurroundingText {
  before: string;
  after: string;
}

function contextRoot(range: Range): Node {
  let root: Node = range.commonAncestorContainer;
  if (root.nodeType !== Node.ELEMENT_NODE) root = root.parentNode ?? root;
  while (
    root.parentNode &&
    root.parentNode.nodeType === Node.ELEMENT_NODE &&
    !CONTAINERS.has((root as Element).tagName) &&
    root.childNodes.length <= 1
  )
    root = root.parentNode;
  return root;
}

function offsetIn(root: Node, container: Node, offset: number): number {
  const before = root.ownerDocument!.createRange();
  before.selectNodeContents(root);
  before.setEnd(container, offset);
  return before.toString().length;
}

/** Where the before-text starts: after the last sentence end (else blank line) early in its span. */
function startCut(text: string, from: number, start: number, half: number): number {
  const window = text.slice(from, Math.min(start, from + Math.floor(half * 0.2)));
  for (let at = window.length - 1; at >= 0; at--) if (SENTENCE_END.test(window[at]!)) return from + at + 1;
  const blank = window.lastIndexOf("\n\n");
  return blank >= 0 ? from + blank + 2 : from;
}

/** Where the after-text ends: after the first sentence end (else before a blank line) late in its span. */
function endCut(text: string, end: number, to: number, half: number): number {
  const from = Math.max(end, to - Math.floor(half * 0.2));
  const window = text.slice(from, to);
  for (let at = 0; at < window.length; at++) if (SENTENCE_END.test(window[at]!)) return from + at + 1;
  const blank = window.indexOf("\n\n");
  return blank >= 0 ? from + blank : to;
}

/** Where the context around [start, end) of `text` begins and ends. */
function contextCut(text: string, start: number, end: number, limit: number): { from: number; to: number } {
  const half = Math.max(0, limit - (end - start)) / 2;
  let from = Math.max(0, Math.floor(start - half));
  let to = Math.min(text.length, Math.ceil(end + half));
  // A side that reaches the edge of the text has no partial sentence to drop.
  if (from > 0) from = Math.min(startCut(text, from, start, half), start);
  if (to < text.length) to = Math.max(endCut(text, end, to, half), end);
  const excess = to - from - limit;
  if (excess > 200) {
    from = Math.min(start, from + Math.ceil(excess / 2));
    to = Math.max(end, to - Math.ceil(excess / 2));
  }
  return { from, to };
}

/** Computes the cut over plain text, where the range spans [start, end). */
export function surroundingOfText(
  text: string,
  start: number,
  end: number,
  limit = SURROUNDING_LIMIT,
): SurroundingText {
  const { from, to } = contextCut(text, start, end, limit);
  return { before: text.slice(from, start).trim(), after: text.slice(end, to).trim() };
}

function rootText(range: Range): { text: string; start: number; end: number } {
  const root = contextRoot(range);
  return {
    text: root.textContent ?? "",
    start: offsetIn(root, range.startContainer, range.startOffset),
    end: offsetIn(root, range.endContainer, range.endOffset),
  };
}

export function surroundingText(range: Range, limit = SURROUNDING_LIMIT): SurroundingText {
  const { text, start, end } = rootText(range);
  return surroundingOfText(text, start, end, limit);
}

/**
 * The range's text with its surrounding text, spaced as the book has it (gluing the trimmed
 * before-text, the selection and the trimmed after-text would join the words at the seams).
 */
export function passageWithContext(range: Range, limit = SURROUNDING_LIMIT): string {
  const { text, start, end } = rootText(range);
  const { from, to } = contextCut(text, start, end, limit);
  return text.slice(from, to).trim();
}

/**
 * The context of the visible page: the middle non-blank text piece of the visible range, with its
 * surrounding text. Null when the range holds no text.
 */
export function visiblePageContext(range: Range, limit = SURROUNDING_LIMIT): string | null {
  const root = range.commonAncestorContainer;
  const doc = root.ownerDocument ?? (root as Document);
  const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const pieces: Text[] = [];
  if (root.nodeType === Node.TEXT_NODE) pieces.push(root as Text);
  for (let node = walker.nextNode(); node; node = walker.nextNode())
    if (range.intersectsNode(node) && (node.textContent ?? "").trim() !== "") pieces.push(node as Text);
  const middle = pieces.filter((piece) => (piece.textContent ?? "").trim() !== "")[
    Math.floor((pieces.length - 1) / 2)
  ];
  if (!middle) return null;
  const piece = doc.createRange();
  piece.selectNodeContents(middle);
  const { before, after } = surroundingText(piece, limit);
  return [before, (middle.textContent ?? "").trim(), after].filter((part) => part !== "").join(" ");
}
