// Footnote references and their notes: which activated links are (or look like) note references,
// which element of the target document holds the note, and what kind of note it is.

const NOTE_ROLES = new Set(["doc-noteref", "doc-biblioref", "doc-glossref"]);
const NOTE_TYPES = new Set(["noteref", "biblioref", "glossref"]);
const INLINE = new Set(["a", "span", "sup", "sub", "em", "strong", "i", "b", "small", "big"]);
const SUPERSCRIPT_ALIGN = new Set(["super", "top", "text-top"]);

export const FOOTNOTE_EXTRACT_FAILED = "Failed to extract footnote";

export type NoteKind = "biblioentry" | "definition" | "endnote" | "footnote" | "note";

const tokens = (value: string | null) => new Set((value ?? "").toLowerCase().split(/\s+/).filter(Boolean));

/** The epub:type tokens, whether the document was parsed as XHTML (namespaced) or as HTML. */
export function epubTypes(element: Element): Set<string> {
  const namespaced = element.getAttributeNS("http://www.idpf.org/2007/ops", "type");
  return tokens(namespaced ?? element.getAttribute("epub:type"));
}

const roles = (element: Element) => tokens(element.getAttribute("role"));
const tagOf = (element: Element) => element.localName.toLowerCase();

export function isBackLink(element: Element): boolean {
  return epubTypes(element).has("backlink") || roles(element).has("doc-backlink");
}

function isSuperscript(element: Element | null | undefined): boolean {
  if (!element) return false;
  if (tagOf(element) === "sup") return true;
  const align = element.ownerDocument.defaultView?.getComputedStyle(element).verticalAlign ?? "";
  return SUPERSCRIPT_ALIGN.has(align) || /^-?\d/.test(align);
}

export type NoteReference = "note" | "likely" | "no";

/**
 * A link is a note reference by its role or EPUB type (or when the engine asks to follow it), and
 * likely one when it is not a back link and it, its only child or its parent is superscript.
 */
export function noteReferenceOf(
  link: Element,
  options: { detect: boolean; follow?: boolean },
): NoteReference {
  if (options.follow) return "note";
  if ([...roles(link)].some((role) => NOTE_ROLES.has(role))) return "note";
  if ([...epubTypes(link)].some((type) => NOTE_TYPES.has(type))) return "note";
  if (!options.detect || isBackLink(link)) return "no";
  const onlyChild = link.children.length === 1 ? link.firstElementChild : null;
  return isSuperscript(link) || isSuperscript(onlyChild) || isSuperscript(link.parentElement)
    ? "likely"
    : "no";
}

/** The note's element for a likely note: the target widened out of inline elements. */
export function widenTarget(target: Element): Element {
  let element = target;
  while (INLINE.has(tagOf(element))) {
    const parent = element.parentElement;
    if (!parent) break;
    if (tagOf(parent) === "body") {
      const next = element.nextElementSibling;
      if (next && !INLINE.has(tagOf(next))) return next;
      throw new Error(FOOTNOTE_EXTRACT_FAILED);
    }
    element = parent;
  }
  return element;
}

/** The part of the document the pop-up shows for the note. */
export function noteContent(target: Element | Range): Element | Range {
  if (!("tagName" in target)) return target;
  const tag = tagOf(target);
  if (tag === "li" || tag === "aside") return target;
  const item = target.closest("li");
  if (item) return item;
  const note = target.closest(".note");
  if (note) return note;
  return target.textContent?.trim() ? target : (target.parentElement ?? target);
}

export function noteKindOf(element: Element): NoteKind {
  const types = new Set([
    ...epubTypes(element),
    ...[...roles(element)].map((role) => role.replace(/^doc-/, "")),
  ]);
  if (types.has("biblioentry")) return "biblioentry";
  if (types.has("definition") || types.has("glossdef")) return "definition";
  if (types.has("endnote") || types.has("rearnote")) return "endnote";
  if (types.has("footnote")) return "footnote";
  return "note";
}

/** An aside footnote is hidden in the book by the reader's style sheet. */
export function isHiddenNote(element: Element): boolean {
  return (
    tagOf(element) === "aside" &&
    ["footnote", "endnote", "note", "rearnote"].some((t) => epubTypes(element).has(t))
  );
}
