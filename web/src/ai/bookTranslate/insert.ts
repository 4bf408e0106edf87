// A translation placed at the end of its paragraph, so that the original text keeps its CFIs: a
// marked line break, an indentation like the paragraph's, then the translation's nodes in a
// wrapper carrying the target's language and direction.

const XML_NS = "http://www.w3.org/XML/1998/namespace";
const XHTML_NS = "http://www.w3.org/1999/xhtml";

export const RTL_LANGUAGES = new Set([
  "ar",
  "he",
  "iw",
  "fa",
  "ur",
  "ps",
  "sd",
  "yi",
  "ji",
  "ku",
  "ckb",
  "dv",
  "arc",
  "syr",
  "nqo",
  "sam",
  "mnd",
  "man",
  "prs",
  "ug",
]);
const TABLE_STRUCTURE = new Set(["table", "thead", "tbody", "tfoot", "tr", "colgroup", "col"]);
const CONTAINERS = new Set(["ul", "ol", "dl", "menu", "table"]);
const CELLS = new Set(["td", "th"]);
const BLOCKS = new Set([
  "address",
  "article",
  "aside",
  "blockquote",
  "dd",
  "div",
  "dl",
  "dt",
  "figcaption",
  "figure",
  "footer",
  "h1",
  "h2",
  "h3",
  "h4",
  "h5",
  "h6",
  "header",
  "hr",
  "li",
  "ol",
  "p",
  "pre",
  "section",
  "table",
  "ul",
]);

export const directionOf = (language: string) =>
  RTL_LANGUAGES.has(language.toLowerCase().split("-")[0] ?? "") ? "rtl" : "ltr";

const tagOf = (element: Element) => element.localName.toLowerCase();
const isTranslation = (node: Node) =>
  node.nodeType === 1 && (node as Element).getAttribute("data-translation") === "yes";

function make(doc: Document, tag: string): HTMLElement {
  return doc.createElementNS(doc.documentElement?.namespaceURI || XHTML_NS, tag) as HTMLElement;
}

function markTranslation(element: Element, language: string): void {
  element.setAttribute("data-translation", "yes");
  element.setAttribute("data-translation-lang", language);
}

function setLanguage(element: Element, language: string): void {
  element.setAttribute("lang", language);
  element.setAttributeNS(XML_NS, "xml:lang", language);
  element.setAttribute("dir", directionOf(language));
}

/** Removes the paragraph's translations in other languages than `language`. */
export function removeTranslations(paragraph: Element, except?: string): void {
  for (const child of Array.from(paragraph.children)) {
    if (!isTranslation(child)) continue;
    const language = child.getAttribute("data-translation-lang");
    if (except !== undefined && language === except) continue;
    child.remove();
  }
}

/** Clears the way for a translation and adds its break; false when it has one already. */
function openTranslation(paragraph: Element, language: string): boolean {
  if (TABLE_STRUCTURE.has(tagOf(paragraph))) return false;
  const breaks = Array.from(paragraph.children).filter(
    (child) => tagOf(child) === "br" && isTranslation(child),
  );
  const held = breaks.some((br) => {
    const tagged = br.getAttribute("data-translation-lang");
    return !tagged || tagged === language;
  });
  if (held) return false;
  removeTranslations(paragraph);
  const br = make(paragraph.ownerDocument, "br");
  markTranslation(br, language);
  paragraph.appendChild(br);
  return true;
}

/** Appends a stored translation (already rebuilt as nodes) after its break. */
export function insertStoredTranslation(
  paragraph: Element,
  content: DocumentFragment,
  language: string,
): Insertion | null {
  if (!openTranslation(paragraph, language)) return null;
  const nodes = Array.from(content.childNodes);
  paragraph.appendChild(content);
  return { nodes };
}

export interface Insertion {
  /** The nodes inserted after the break: what is stored. */
  nodes: Node[];
}

/**
 * Appends `content` as the paragraph's translation into `language`; null when the paragraph is a
 * table structure or already holds a translation in that language (or an untagged one).
 */
export function insertTranslation(
  paragraph: Element,
  content: DocumentFragment,
  language: string,
  textIndent = 0,
): Insertion | null {
  if (!openTranslation(paragraph, language)) return null;
  const tag = tagOf(paragraph);
  const doc = paragraph.ownerDocument;
  const nodes: Node[] = [];
  if (textIndent > 0 && tag !== "li") {
    const indent = make(doc, "span");
    markTranslation(indent, language);
    indent.setAttribute("data-translation-indent", "yes");
    indent.style.cssText = `display:inline-block;margin-left:${textIndent}px`;
    nodes.push(indent);
  }
  const hasBlocks = Array.from(content.querySelectorAll("*")).some((element) => BLOCKS.has(tagOf(element)));
  const direct = CONTAINERS.has(tag) || hasBlocks;
  if (direct) {
    // Appended as they are; top-level text goes into a marked span so that it can be removed.
    for (const node of Array.from(content.childNodes)) {
      let placed: Element;
      if (node.nodeType === 1) placed = node as Element;
      else {
        placed = make(doc, "span");
        placed.appendChild(node);
      }
      markTranslation(placed, language);
      setLanguage(placed, language);
      nodes.push(placed);
    }
    (paragraph as HTMLElement).style.wordBreak = CELLS.has(tag) ? "break-word" : "normal";
  } else {
    const wrapper = make(doc, "span");
    markTranslation(wrapper, language);
    setLanguage(wrapper, language);
    wrapper.style.cssText = CELLS.has(tag) ? "word-break:break-word" : "word-break:normal;hyphens:none";
    wrapper.appendChild(content);
    nodes.push(wrapper);
  }
  for (const node of nodes) paragraph.appendChild(node);
  return { nodes };
}

/** The stored form of an insertion: our own serialisation of its nodes. */
export function serialiseInsertion(insertion: Insertion): string {
  const serializer = new XMLSerializer();
  return insertion.nodes.map((node) => serializer.serializeToString(node)).join("");
}

/** The paragraph's text indent in pixels (0 for none or an unreadable style). */
export function textIndentOf(paragraph: Element): number {
  const value = paragraph.ownerDocument.defaultView?.getComputedStyle(paragraph).textIndent ?? "";
  const pixels = Number.parseFloat(value);
  return Number.isFinite(pixels) && pixels > 0 ? pixels : 0;
}
