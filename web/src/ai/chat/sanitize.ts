// Answers and cited passages come from a service: they are rendered from Markdown and then cut
// down to what Markdown itself produces. Images are shown as their alt text (a remote image would
// be a beacon), links keep only http(s) targets, and a span survives only as a citation number.
import DOMPurify from "dompurify";
import { marked } from "marked";

const ALLOWED_TAGS = [
  "p",
  "br",
  "hr",
  "h1",
  "h2",
  "h3",
  "h4",
  "h5",
  "h6",
  "blockquote",
  "ul",
  "ol",
  "li",
  "strong",
  "em",
  "del",
  "code",
  "pre",
  "a",
  "table",
  "thead",
  "tbody",
  "tr",
  "th",
  "td",
  "input",
  "span",
  "img",
];
const ALLOWED_ATTR = [
  "href",
  "title",
  "start",
  "align",
  "type",
  "checked",
  "disabled",
  "class",
  "data-source",
  "alt",
];
const WEB_LINK = /^https?:\/\//i;
const SOURCE_ATTRIBUTE = /^source-[A-Za-z0-9]{4}$/;

function isCitation(span: Element): boolean {
  const names = span.getAttributeNames().sort().join(" ");
  return (
    names === "class data-source" &&
    span.getAttribute("class") === "source-index" &&
    SOURCE_ATTRIBUTE.test(span.getAttribute("data-source") ?? "")
  );
}

function unwrap(element: Element): void {
  element.replaceWith(...Array.from(element.childNodes));
}

function tidy(root: DocumentFragment): void {
  for (const image of Array.from(root.querySelectorAll("img")))
    image.replaceWith(root.ownerDocument.createTextNode(image.getAttribute("alt") ?? ""));
  for (const span of Array.from(root.querySelectorAll("span"))) if (!isCitation(span)) unwrap(span);
  for (const element of Array.from(root.querySelectorAll("[class]")))
    if (element.tagName !== "SPAN") element.removeAttribute("class");
  for (const element of Array.from(root.querySelectorAll("[data-source], [alt]")))
    if (element.tagName !== "SPAN") {
      element.removeAttribute("data-source");
      element.removeAttribute("alt");
    }
  for (const link of Array.from(root.querySelectorAll("a[href]")))
    if (!WEB_LINK.test(link.getAttribute("href") ?? "")) link.removeAttribute("href");
  for (const input of Array.from(root.querySelectorAll("input")))
    if (input.getAttribute("type") !== "checkbox") input.remove();
    else input.setAttribute("disabled", "");
}

// The answers' own sanitiser, its configuration set once: given with every call it is read again,
// which for the small pieces a streaming answer is shown in costs as much as the sanitising.
let purifier: ReturnType<typeof DOMPurify> | null = null;

function answerPurifier(): ReturnType<typeof DOMPurify> {
  if (!purifier) {
    purifier = DOMPurify(window);
    purifier.setConfig({
      ALLOWED_TAGS,
      ALLOWED_ATTR,
      ALLOW_DATA_ATTR: false,
      ALLOW_ARIA_ATTR: false,
      RETURN_DOM_FRAGMENT: true,
    });
  }
  return purifier;
}

/** Sanitised HTML of Markdown text (an answer with citation spans, or a passage). */
export function renderAnswerHtml(markdown: string): string {
  return sanitizeAnswerHtml(marked.parse(markdown, { async: false, breaks: true, gfm: true }));
}

/** HTML made from Markdown, cut down to what an answer may show, as the nodes it makes. */
export function sanitizeAnswerFragment(html: string): DocumentFragment {
  const fragment = answerPurifier().sanitize(html) as unknown as DocumentFragment | null;
  if (!fragment) return document.createDocumentFragment();
  tidy(fragment);
  return fragment;
}

/** HTML made from Markdown, cut down to what an answer may show. */
export function sanitizeAnswerHtml(html: string): string {
  const fragment = sanitizeAnswerFragment(html);
  const holder = fragment.ownerDocument.createElement("div");
  holder.append(fragment);
  return holder.innerHTML;
}
