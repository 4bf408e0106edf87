// Stored translations back into a section document. The record holds only our own serialisation,
// but it is read as untrusted: it is rebuilt element by element from what a translation may
// contain, with no handlers, no resources and only our own styles.
import { INLINE_TAGS, LOCKED_TAGS, VOID_TAGS, cleanAttributes } from "./markers";

const XML_NS = "http://www.w3.org/XML/1998/namespace";
const XHTML_NS = "http://www.w3.org/1999/xhtml";
const ALLOWED_TAGS = new Set([...INLINE_TAGS, ...LOCKED_TAGS, ...VOID_TAGS, "span", "p", "div"]);
const TRANSLATION_ATTRIBUTES = ["data-translation", "data-translation-lang", "data-translation-indent"];
// The only styles an insertion writes (indentation and word breaking).
const OWN_STYLE =
  /^(display:\s*inline-block;\s*margin-left:\s*[\d.]+px;?|word-break:\s*(normal|break-word);?(\s*hyphens:\s*none;?)?)$/;
const LANGUAGE = /^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*$/;

function rebuild(doc: Document, source: Node, into: Node): void {
  for (const child of Array.from(source.childNodes)) {
    if (child.nodeType === 3) {
      into.appendChild(doc.createTextNode(child.nodeValue ?? ""));
      continue;
    }
    if (child.nodeType !== 1) continue;
    const element = child as Element;
    const tag = element.localName.toLowerCase();
    if (!ALLOWED_TAGS.has(tag)) continue;
    const copy = doc.createElementNS(doc.documentElement?.namespaceURI || XHTML_NS, tag);
    for (const [name, value] of Object.entries(cleanAttributes(element))) copy.setAttribute(name, value);
    for (const name of TRANSLATION_ATTRIBUTES) {
      const value = element.getAttribute(name);
      if (value !== null && (name !== "data-translation-lang" || LANGUAGE.test(value)))
        copy.setAttribute(name, value);
    }
    const lang = element.getAttribute("lang");
    if (lang && LANGUAGE.test(lang)) {
      copy.setAttribute("lang", lang);
      copy.setAttributeNS(XML_NS, "xml:lang", lang);
    }
    const dir = element.getAttribute("dir");
    if (dir === "rtl" || dir === "ltr") copy.setAttribute("dir", dir);
    const style = element.getAttribute("style")?.trim();
    if (style && OWN_STYLE.test(style)) copy.setAttribute("style", style);
    into.appendChild(copy);
    if (!VOID_TAGS.has(tag)) rebuild(doc, element, copy);
  }
}

/** The stored HTML of a translation as nodes of `doc`. */
export function parseStoredTranslation(doc: Document, html: string): DocumentFragment {
  const parsed = new DOMParser().parseFromString(`<!DOCTYPE html><body>${html}</body>`, "text/html");
  const fragment = doc.createDocumentFragment();
  rebuild(doc, parsed.body, fragment);
  return fragment;
}
