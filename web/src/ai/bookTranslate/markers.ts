// Inline formatting of a paragraph as numbered markers around its text, so that a translation can
// carry it, and the translated marked text turned back into nodes. Elements come back only from
// the markers recorded for the paragraph, with their recorded tag and cleaned attributes; code
// keeps its literal text.

export interface FormatMarker {
  id: number;
  tag: string;
  attrs: Record<string, string>;
  /** The literal text of code, kbd, samp and pre: never translated. */
  lockedText: string | null;
  isVoid: boolean;
}

export interface MarkedText {
  markedText: string;
  formatMarkers: FormatMarker[];
}

export const INLINE_TAGS = new Set([
  "a",
  "abbr",
  "b",
  "bdi",
  "bdo",
  "cite",
  "code",
  "data",
  "del",
  "dfn",
  "em",
  "i",
  "ins",
  "kbd",
  "li",
  "mark",
  "ol",
  "q",
  "s",
  "samp",
  "small",
  "span",
  "strong",
  "sub",
  "sup",
  "time",
  "u",
  "ul",
  "var",
]);
export const VOID_TAGS = new Set(["br", "hr", "wbr"]);
export const LOCKED_TAGS = new Set(["code", "kbd", "samp", "pre"]);
/** Left out of the text entirely. */
export const SKIPPED_TAGS = new Set([
  "script",
  "style",
  "noscript",
  "template",
  "meta",
  "link",
  "title",
  "img",
  "svg",
  "image",
]);

const KEPT_ATTRIBUTES = new Set(["class", "title", "lang", "dir", "href", "datetime", "cite"]);
const SAFE_HREF = /^(#|https?:|mailto:|[^:]*$)/i;
const XHTML_NS = "http://www.w3.org/1999/xhtml";

export const openMarker = (id: number) => `[[FMT_${id}]]`;
export const closeMarker = (id: number) => `[[/FMT_${id}]]`;
const MARKER = /\[\[(\/?)FMT_(\d+)\]\]/g;

export const isTranslationNode = (element: Element) =>
  element.getAttribute("data-translation") === "yes" ||
  element.getAttribute("data-translation-retry") === "yes" ||
  element.getAttribute("data-translation-loading") === "yes";

/** The attributes an element keeps in a translation: no handlers, styles, ids or unsafe links. */
export function cleanAttributes(element: Element): Record<string, string> {
  const kept: Record<string, string> = {};
  for (const attribute of Array.from(element.attributes)) {
    const name = attribute.name.toLowerCase();
    if (!KEPT_ATTRIBUTES.has(name)) continue;
    const value = attribute.value;
    if ((name === "href" || name === "cite") && !SAFE_HREF.test(value.trim())) continue;
    kept[name] = value;
  }
  return kept;
}

const normalise = (text: string) => text.replace(/[\s\u00a0]+/g, " ");

/** The paragraph's text with its inline elements as markers. */
export function markText(paragraph: Element): MarkedText {
  const formatMarkers: FormatMarker[] = [];
  let out = "";
  const walk = (node: Node) => {
    for (const child of Array.from(node.childNodes)) {
      if (child.nodeType === 3) {
        out += normalise(child.nodeValue ?? "");
        continue;
      }
      if (child.nodeType !== 1) continue;
      const element = child as Element;
      const tag = element.localName.toLowerCase();
      if (SKIPPED_TAGS.has(tag) || isTranslationNode(element)) continue;
      const marked = INLINE_TAGS.has(tag) || VOID_TAGS.has(tag) || LOCKED_TAGS.has(tag);
      if (!marked) {
        walk(element);
        continue;
      }
      const id = formatMarkers.length + 1;
      const isVoid = VOID_TAGS.has(tag);
      const lockedText = LOCKED_TAGS.has(tag) ? (element.textContent ?? "") : null;
      formatMarkers.push({ id, tag, attrs: cleanAttributes(element), lockedText, isVoid });
      out += openMarker(id);
      if (lockedText !== null) out += normalise(lockedText);
      else if (!isVoid) walk(element);
      out += closeMarker(id);
    }
  };
  walk(paragraph);
  return { markedText: out.trim(), formatMarkers };
}

export const stripMarkers = (text: string) => text.replace(MARKER, "");

function createElement(doc: Document, marker: FormatMarker): Element {
  const namespace = doc.documentElement?.namespaceURI || XHTML_NS;
  let element: Element;
  try {
    if (!/^[a-z][a-z0-9]*$/.test(marker.tag)) throw new Error("not a tag");
    element = doc.createElementNS(namespace, marker.tag);
  } catch {
    element = doc.createElementNS(namespace, "span");
  }
  for (const [name, value] of Object.entries(marker.attrs)) {
    if (KEPT_ATTRIBUTES.has(name)) element.setAttribute(name, value);
  }
  return element;
}

function restoreNodes(doc: Document, translated: string, markers: readonly FormatMarker[]): DocumentFragment {
  const byId = new Map(markers.map((marker) => [marker.id, marker]));
  const fragment = doc.createDocumentFragment();
  const stack: { node: Node; id: number }[] = [{ node: fragment, id: 0 }];
  const top = () => stack[stack.length - 1]!.node;
  let at = 0;
  MARKER.lastIndex = 0;
  for (let match = MARKER.exec(translated); match; match = MARKER.exec(translated)) {
    if (match.index > at) top().appendChild(doc.createTextNode(translated.slice(at, match.index)));
    at = match.index + match[0].length;
    const closing = match[1] === "/";
    const id = Number(match[2]);
    const marker = byId.get(id);
    if (!marker) continue;
    if (closing) {
      const depth = stack.findLastIndex((entry) => entry.id === id);
      if (depth > 0) stack.length = depth;
      continue;
    }
    const element = createElement(doc, marker);
    top().appendChild(element);
    if (marker.isVoid || marker.lockedText !== null) {
      if (marker.lockedText !== null) element.textContent = marker.lockedText;
      const end = translated.indexOf(closeMarker(id), at);
      if (end >= 0) {
        at = end + closeMarker(id).length;
        MARKER.lastIndex = at;
      }
      continue;
    }
    stack.push({ node: element, id });
  }
  if (at < translated.length) top().appendChild(doc.createTextNode(translated.slice(at)));
  return fragment;
}

/** The translated marked text as nodes; on any error its plain text without markers. */
export function restoreFormatting(
  doc: Document,
  translated: string,
  markers: readonly FormatMarker[],
): DocumentFragment {
  try {
    return restoreNodes(doc, translated, markers);
  } catch {
    const fragment = doc.createDocumentFragment();
    fragment.appendChild(doc.createTextNode(stripMarkers(translated)));
    return fragment;
  }
}
