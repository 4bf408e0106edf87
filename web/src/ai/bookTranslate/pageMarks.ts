// The marks a run leaves in a section document: a spinner while a paragraph is being translated
// and a retry button where no translation came. Section documents run no script, so the retry is
// a listener this page attaches; the spinner's style is inline, which the section policy allows.

export const LOADING_ATTRIBUTE = "data-translation-loading";
export const LOADING_ID_ATTRIBUTE = "data-translation-loading-id";
export const RETRY_ATTRIBUTE = "data-translation-retry";
const STYLE_ATTRIBUTE = "data-translation-style";
const XHTML_NS = "http://www.w3.org/1999/xhtml";

const SPINNER_STYLE = `[${LOADING_ATTRIBUTE}="yes"]{display:inline-block;width:.8em;height:.8em;margin-left:.4em;vertical-align:middle;border:2px solid rgba(128,128,128,.35);border-top-color:rgba(128,128,128,.9);border-radius:50%;animation:qv-translation-spin .8s linear infinite}
[${RETRY_ATTRIBUTE}="yes"]{margin-left:.4em;cursor:pointer;color:#2f6fde;font-size:.85em;user-select:none}
@keyframes qv-translation-spin{to{transform:rotate(360deg)}}`;

const make = (doc: Document, tag: string) =>
  doc.createElementNS(doc.documentElement?.namespaceURI || XHTML_NS, tag) as HTMLElement;

function ensureStyle(doc: Document): void {
  if (doc.querySelector(`style[${STYLE_ATTRIBUTE}]`)) return;
  const style = make(doc, "style");
  style.setAttribute(STYLE_ATTRIBUTE, "yes");
  style.textContent = SPINNER_STYLE;
  (doc.head ?? doc.documentElement).appendChild(style);
}

export function markLoading(paragraph: Element, id: string): void {
  if (paragraph.querySelector(`:scope > [${LOADING_ATTRIBUTE}="yes"]`)) return;
  ensureStyle(paragraph.ownerDocument);
  const spinner = make(paragraph.ownerDocument, "span");
  spinner.setAttribute(LOADING_ATTRIBUTE, "yes");
  spinner.setAttribute(LOADING_ID_ATTRIBUTE, id);
  paragraph.appendChild(spinner);
}

export function clearLoading(paragraph: Element): void {
  for (const mark of Array.from(paragraph.querySelectorAll(`:scope > [${LOADING_ATTRIBUTE}="yes"]`)))
    mark.remove();
}

export function markRetry(paragraph: Element, label: string, retry: () => void): void {
  clearRetry(paragraph);
  ensureStyle(paragraph.ownerDocument);
  const button = make(paragraph.ownerDocument, "span");
  button.setAttribute(RETRY_ATTRIBUTE, "yes");
  button.setAttribute("role", "button");
  button.textContent = label;
  button.addEventListener("click", (event) => {
    event.preventDefault();
    event.stopPropagation();
    button.remove();
    retry();
  });
  paragraph.appendChild(button);
}

export function clearRetry(paragraph: Element): void {
  for (const mark of Array.from(paragraph.querySelectorAll(`:scope > [${RETRY_ATTRIBUTE}="yes"]`)))
    mark.remove();
}

/** Removes every translation and mark from a document (switching off). */
export function removeAllTranslations(doc: Document): void {
  const selector = `[data-translation="yes"], [${LOADING_ATTRIBUTE}="yes"], [${RETRY_ATTRIBUTE}="yes"]`;
  for (const node of Array.from(doc.querySelectorAll(selector))) node.remove();
}
