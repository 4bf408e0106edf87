// Makes a book's document inert before it is serialised (every adapter uses this one cleaner).
// Section frames keep the sandbox "allow-same-origin allow-scripts" because the view's listeners
// need it, so nothing of the book may be able to run: scripts, handlers, script URLs, nested
// browsing contexts, plug-ins, base URLs, refreshes and form targets go, and the document's first
// head element becomes its own content security policy. The walk is iterative, so a document nested
// ten thousand deep overflows nothing.

export const SECTION_POLICY = [
  "default-src 'none'",
  "script-src 'none'",
  "img-src blob: data:",
  "font-src blob: data:",
  "media-src blob: data:",
  "style-src blob: data: 'unsafe-inline'",
  "form-action 'none'",
  "base-uri 'none'",
].join("; ");

/** The attribute of the style elements that carry the reader's styles in a section document. */
export const READER_STYLE_ATTRIBUTE = "data-reader-styles";

// Outside origins the reader lets its fonts and their style sheets come from; the policy admits
// them for fonts and styles only.
let styleOrigins: string[] = [];

/** Sets the origins of font and font style sheet hosts (only http(s) origins are kept). */
export function setSectionStyleOrigins(origins: readonly string[]): void {
  const kept = new Set<string>();
  for (const origin of origins) {
    try {
      const url = new URL(origin);
      if (url.protocol === "https:" || url.protocol === "http:") kept.add(url.origin);
    } catch {
      // Not an address: left out.
    }
  }
  styleOrigins = [...kept];
}

/** The policy of a book's section documents with the reader's font origins. */
export function sectionPolicy(): string {
  if (!styleOrigins.length) return SECTION_POLICY;
  const extra = styleOrigins.join(" ");
  return SECTION_POLICY.split("; ")
    .map((d) => (d.startsWith("font-src ") || d.startsWith("style-src ") ? `${d} ${extra}` : d))
    .join("; ");
}

const XHTML = "http://www.w3.org/1999/xhtml";

const REMOVED = new Set([
  "script",
  "iframe",
  "frame",
  "frameset",
  "embed",
  "applet",
  "base",
  "portal",
  "noembed",
]);
const SVG_ANIMATION = new Set([
  "animate",
  "set",
  "animatemotion",
  "animatetransform",
  "animatecolor",
  "discard",
]);
const SVG_SCRIPTING = new Set(["handler", "listener", "foreignobject-script"]);
const MEDIA_ELEMENTS = new Set(["img", "image", "source", "video", "audio", "track", "picture", "input"]);
const MEDIA_DATA =
  /^data:(image\/|audio\/|video\/|font\/|application\/(x-)?font|application\/vnd\.ms-fontobject)/;
const SCRIPT_URL = /^(javascript|vbscript|livescript|mocha):/;
const URL_ATTRIBUTES = new Set(["action", "formaction", "ping", "srcdoc", "xml:base", "background"]);
const LINK_ATTRIBUTES = new Set([
  "href",
  "src",
  "data",
  "poster",
  "srcset",
  "cite",
  "longdesc",
  "codebase",
  "archive",
  "usemap",
  "icon",
  "manifest",
  "dynsrc",
  "lowsrc",
  "profile",
  "classid",
  "values",
  "to",
  "from",
  "by",
]);
const STYLESHEET_RELS = new Set(["stylesheet", "alternate"]);

/** The attribute value as a browser would read it as a URL: without white space or controls. */
// eslint-disable-next-line no-control-regex -- browsers ignore these characters inside URLs
const urlForm = (value: string): string => value.replace(/[\u0000-\u0020\u007f-\u009f]/g, "").toLowerCase();

function dangerousAttribute(element: Element, attr: Attr): boolean {
  const name = attr.name.toLowerCase();
  const local = attr.localName.toLowerCase();
  if (local.startsWith("on")) return true;
  if (URL_ATTRIBUTES.has(name) || URL_ATTRIBUTES.has(local)) return true;
  const value = urlForm(attr.value);
  if (SCRIPT_URL.test(value)) return true;
  if (!LINK_ATTRIBUTES.has(local)) return false;
  if (value.includes("javascript:") || value.includes("vbscript:")) return true;
  if (value.startsWith("data:")) {
    const media = MEDIA_ELEMENTS.has(element.localName.toLowerCase()) && MEDIA_DATA.test(value);
    return !media;
  }
  return false;
}

function animatesLink(element: Element): boolean {
  const target = (element.getAttribute("attributeName") ?? "").toLowerCase();
  return target.includes("href") || target === "src" || target.startsWith("on");
}

function isRefresh(element: Element): boolean {
  const equiv = (element.getAttribute("http-equiv") ?? "").trim().toLowerCase();
  return equiv === "refresh" || equiv === "set-cookie";
}

function linkAllowed(element: Element): boolean {
  const rel = (element.getAttribute("rel") ?? "").toLowerCase().split(/\s+/).filter(Boolean);
  return rel.length > 0 && rel.every((r) => STYLESHEET_RELS.has(r)) && rel.includes("stylesheet");
}

// The fallback content of an object is what it shows when the object does not load.
function unwrapObject(element: Element): void {
  const parent = element.parentNode;
  if (!parent) return;
  for (const child of [...element.childNodes]) {
    if (child.nodeType === Node.ELEMENT_NODE && (child as Element).localName.toLowerCase() === "param")
      continue;
    parent.insertBefore(child, element);
  }
  element.remove();
}

function cleanElement(element: Element): void {
  const name = element.localName.toLowerCase();
  if (REMOVED.has(name) || SVG_SCRIPTING.has(name)) return element.remove();
  if (name === "object") return unwrapObject(element);
  if (SVG_ANIMATION.has(name) && animatesLink(element)) return element.remove();
  if (name === "meta" && isRefresh(element)) return element.remove();
  if (name === "link" && !linkAllowed(element)) return element.remove();
  for (const attr of [...element.attributes])
    if (dangerousAttribute(element, attr)) element.removeAttributeNode(attr);
  if (name === "form") element.removeAttribute("target");
}

// Processing instructions may bind XSLT, which could build scripts; only CSS may stay.
function cleanInstruction(node: ProcessingInstruction): void {
  if (node.target !== "xml-stylesheet") return;
  if (!/type\s*=\s*["']text\/css["']/i.test(node.data)) node.remove();
}

/** Removes everything executable from a document, walking it without recursion. */
export function cleanDocument(doc: Document): void {
  const nodes: Node[] = [];
  for (const child of [...doc.childNodes])
    if (child.nodeType === Node.PROCESSING_INSTRUCTION_NODE) nodes.push(child);
  const stack: Node[] = doc.documentElement ? [doc.documentElement] : [];
  while (stack.length) {
    const node = stack.pop()!;
    nodes.push(node);
    for (let child = node.lastChild; child; child = child.previousSibling) {
      if (child.nodeType === Node.ELEMENT_NODE || child.nodeType === Node.PROCESSING_INSTRUCTION_NODE)
        stack.push(child);
    }
  }
  for (const node of nodes) {
    if (!node.isConnected && node !== doc.documentElement) continue;
    if (node.nodeType === Node.PROCESSING_INSTRUCTION_NODE) cleanInstruction(node as ProcessingInstruction);
    else cleanElement(node as Element);
  }
}

/** Puts the section policy first in the head (creating the head when the document has none). */
export function addPolicy(doc: Document): void {
  const root = doc.documentElement;
  if (!root || root.localName.toLowerCase() !== "html") return;
  const ns = root.namespaceURI ?? XHTML;
  let head = [...root.children].find((c) => c.localName.toLowerCase() === "head");
  if (!head) {
    head = doc.createElementNS(ns, "head");
    root.insertBefore(head, root.firstChild);
  }
  const meta = doc.createElementNS(ns, "meta");
  meta.setAttribute("http-equiv", "Content-Security-Policy");
  meta.setAttribute("content", sectionPolicy());
  head.insertBefore(meta, head.firstChild);
}

// An SVG document has no policy of its own to keep it from the network: its references outside the
// book (a scheme other than blob: and data:, or a protocol-relative address) are dropped instead.
const REMOTE = /^([a-z][a-z0-9+.-]*:|\/\/)/;
const LOCAL = /^(blob|data):/;
const isRemote = (value: string): boolean => {
  const url = urlForm(value);
  return REMOTE.test(url) && !LOCAL.test(url);
};

/** Style text with its remote images, fonts and imports taken out. */
export function localStyle(text: string): string {
  return text
    .replace(
      /@import\s+(?:url\(\s*)?(["']?)([^"')\s;]*)\1\s*\)?[^;]*;?/gi,
      (match, _q: string, url: string) => (isRemote(url) ? "" : match),
    )
    .replace(/url\(\s*(["']?)(.*?)\1\s*\)/gi, (match, _q: string, url: string) =>
      isRemote(url) ? "none" : match,
    );
}

function dropRemoteReferences(doc: Document): void {
  for (const child of [...doc.childNodes])
    if (child.nodeType === Node.PROCESSING_INSTRUCTION_NODE) {
      const href = /href\s*=\s*["']([^"']*)["']/i.exec((child as ProcessingInstruction).data)?.[1] ?? "";
      if (isRemote(href)) child.remove();
    }
  for (const element of doc.querySelectorAll("*")) {
    for (const attr of [...element.attributes]) {
      const local = attr.localName.toLowerCase();
      if (LINK_ATTRIBUTES.has(local) && isRemote(attr.value)) element.removeAttributeNode(attr);
      else if (local === "style") attr.value = localStyle(attr.value);
    }
    if (element.localName.toLowerCase() === "style")
      element.textContent = localStyle(element.textContent ?? "");
  }
}

/** Cleans an SVG document and drops what it would fetch from outside the book. */
export function makeSvgInert(doc: Document): Document {
  cleanDocument(doc);
  dropRemoteReferences(doc);
  return doc;
}

/** Cleans a document and gives it its policy. */
export function makeInert(doc: Document): Document {
  cleanDocument(doc);
  addPolicy(doc);
  return doc;
}

// Internal DTD subsets may declare entities that expand without bound; a book's markup needs none
// of its own, so the subset is dropped and any undeclared entity then fails the XML parse.
export function stripInternalSubset(text: string): string {
  return text.replace(/(<!DOCTYPE[^[>]*)\[[\s\S]*?\]\s*>/i, "$1>");
}

/**
 * A section's background as the page may draw it: images only from blob: and data: URLs. The
 * paginator paints the book's background in the page itself, outside the section's policy.
 */
export function pageSafeBackground(value: string): string {
  return value.replace(/url\(\s*(["']?)(.*?)\1\s*\)/gi, (match, _quote: string, url: string) =>
    /^(blob|data):/i.test(url.trim()) ? match : "none",
  );
}
