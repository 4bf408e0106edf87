// Text walking and offset mapping, shared by search and read-aloud.

export type MakeRange = (
  startIndex: number,
  startOffset: number,
  endIndex: number,
  endOffset: number,
) => Range;
export type Matcher<T> = (strs: string[], makeRange: MakeRange) => Iterable<T>;

/** Where a result lies: (text index, offset) of each end, into the texts a matcher was given. */
export interface TextSpan {
  startIndex: number;
  startOffset: number;
  endIndex: number;
  endOffset: number;
}

/**
 * A matcher that can also give its results without a range each: `spans` takes the same texts and
 * the document they come from and gives each result's span with the rest of what it carries.
 */
export type SpanMatcher<T, S> = Matcher<T> & {
  spans(strs: string[], doc: Document): Iterable<S & TextSpan>;
};

const REJECTED = new Set(["script", "style"]);

function rootOf(target: Range | Document | Node): { root: Node; range: Range | null; doc: Document } {
  if (typeof (target as Range).commonAncestorContainer !== "undefined" && "collapse" in target) {
    const range = target as Range;
    const root = range.commonAncestorContainer;
    return { root, range, doc: root.ownerDocument ?? (root as Document) };
  }
  if ((target as Node).nodeType === Node.DOCUMENT_NODE) {
    const doc = target as Document;
    return { root: doc.body ?? doc.documentElement, range: null, doc };
  }
  const node = target as Node;
  return { root: node, range: null, doc: node.ownerDocument! };
}

/** The text and CDATA nodes under a range, document or node, script and style subtrees excluded. */
export function textNodes(target: Range | Document | Node): Text[] {
  const { root, range, doc } = rootOf(target);
  const walker = doc.createTreeWalker(
    root,
    NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT | NodeFilter.SHOW_CDATA_SECTION,
    {
      acceptNode: (node) => {
        if (node.nodeType === Node.ELEMENT_NODE)
          return REJECTED.has((node as Element).localName.toLowerCase())
            ? NodeFilter.FILTER_REJECT
            : NodeFilter.FILTER_SKIP;
        return NodeFilter.FILTER_ACCEPT;
      },
    },
  );
  const nodes: Text[] = [];
  if (root.nodeType === Node.TEXT_NODE || root.nodeType === Node.CDATA_SECTION_NODE) nodes.push(root as Text);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (range) {
      if (range.comparePoint(node, 0) > 0) break;
      if (!range.intersectsNode(node)) continue;
    }
    nodes.push(node as Text);
  }
  return nodes;
}

/** Hands the node texts and a range factory to a matcher and gives what it gives. */
export function walkText<T>(target: Range | Document | Node, matcher: Matcher<T>): Iterable<T> {
  const nodes = textNodes(target);
  const doc = nodes[0]?.ownerDocument;
  if (!doc) return [];
  const makeRange: MakeRange = (startIndex, startOffset, endIndex, endOffset) => {
    const range = doc.createRange();
    range.setStart(nodes[startIndex]!, startOffset);
    range.setEnd(nodes[endIndex]!, endOffset);
    return range;
  };
  return matcher(
    nodes.map((n) => n.nodeValue ?? ""),
    makeRange,
  );
}

export interface OffsetSpan {
  startNode: Text;
  startNodeOffset: number;
  node: Text;
  offset: number;
  parentElement: Element | null;
}

/** The nodes and offsets of `length` characters from `offset` in a range; null past its end. */
export function mapTextOffset(range: Range, offset: number, length: number): OffsetSpan | null {
  if (!Number.isSafeInteger(offset) || !Number.isSafeInteger(length) || offset < 0 || length < 1) return null;
  let seen = 0;
  let start: { node: Text; offset: number } | null = null;
  const end = offset + length;
  for (const node of textNodes(range)) {
    const from = node === range.startContainer ? range.startOffset : 0;
    const to = node === range.endContainer ? range.endOffset : node.length;
    const size = Math.max(0, to - from);
    if (!start && offset < seen + size) start = { node, offset: from + offset - seen };
    if (start && end <= seen + size) {
      return {
        startNode: start.node,
        startNodeOffset: start.offset,
        node,
        offset: from + end - seen,
        parentElement: node.parentElement,
      };
    }
    seen += size;
  }
  return null;
}
