// The style nonce: the shell provides it in the content of a `meta` element named
// "quorvel-style-nonce" (a value still holding the shell's unfilled placeholder counts as none),
// else the first `style` element that carries a nonce gives it. Components that create style
// elements set it on them; the component-library wrapper passes it on.

export const STYLE_NONCE_META_NAME = "quorvel-style-nonce";
export const STYLE_NONCE_PLACEHOLDER = "__QUORVEL_STYLE_NONCE__";

export function readStyleNonce(doc: Document = document): string | undefined {
  const meta = doc.querySelector<HTMLMetaElement>(`meta[name="${STYLE_NONCE_META_NAME}"]`);
  const content = meta?.content?.trim();
  if (content && !content.includes(STYLE_NONCE_PLACEHOLDER)) return content;
  const style = doc.querySelector<HTMLStyleElement>("style[nonce]");
  const nonce = style?.nonce || style?.getAttribute("nonce") || "";
  return nonce || undefined;
}

// Creates a style element carrying the page's style nonce.
export function createStyleElement(doc: Document = document): HTMLStyleElement {
  const element = doc.createElement("style");
  const nonce = readStyleNonce(doc);
  if (nonce) element.nonce = nonce;
  return element;
}
