// The translation-aware CFI resolution chain. Full-book translation appends translated
// text at the end of paragraphs, marked by an attribute; CFIs stay those of the original text, and
// CFIs that point into translation text, or whose end went with an absent translation, fall back
// to the nearest original text.
import * as CFI from "./cfi";
import type { Logger } from "./types";

export interface TranslationFilterConfig {
  attrName: string;
  attrValue: string;
  breakTagName: string;
  enabled: boolean;
}

export const defaultTranslationConfig = (): TranslationFilterConfig => ({
  attrName: "data-translation",
  attrValue: "yes",
  breakTagName: "BR",
  enabled: true,
});

const BLOCKS = new Set([
  "P",
  "LI",
  "BLOCKQUOTE",
  "DD",
  "DT",
  "H1",
  "H2",
  "H3",
  "H4",
  "H5",
  "H6",
  "FIGCAPTION",
  "DIV",
]);

const isElement = (node: Node | null): node is Element => node?.nodeType === Node.ELEMENT_NODE;
const tagOf = (element: Element): string => element.localName.toUpperCase();

export function isTranslationContent(node: Node, config: TranslationFilterConfig): boolean {
  for (let n: Node | null = node; n; n = n.parentNode)
    if (isElement(n) && n.getAttribute(config.attrName) === config.attrValue) return true;
  return false;
}

/**
 * Whether a range takes in visible characters of translation content; a boundary that merely
 * touches the translation (the original paragraph's end before it) does not count.
 */
export function rangeHasTranslation(
  range: Range,
  config: TranslationFilterConfig = defaultTranslationConfig(),
): boolean {
  if (range.collapsed) return false;
  const root = range.commonAncestorContainer;
  const doc = root.ownerDocument ?? (root as Document);
  const texts: Node[] = [];
  if (root.nodeType === Node.TEXT_NODE || root.nodeType === Node.CDATA_SECTION_NODE) texts.push(root);
  else {
    const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) if (range.intersectsNode(n)) texts.push(n);
  }
  return texts.some((node) => {
    if (!isTranslationContent(node, config)) return false;
    const value = node.nodeValue ?? "";
    const start = node === range.startContainer ? range.startOffset : 0;
    const end = node === range.endContainer ? range.endOffset : value.length;
    return value.slice(start, end).trim() !== "";
  });
}

/** A CFI filter that drops translation content and the line break placed before it. */
export function translationFilter(config: TranslationFilterConfig): CFI.CFIFilter | undefined {
  if (!config.enabled) return undefined;
  const { attrName, attrValue } = config;
  // Asked of every child of the parents a CFI passes: only names of the break's length are cased.
  const breakTag = config.breakTagName.toUpperCase();
  return (node) => {
    if (!isElement(node)) return CFI.filters.ACCEPT;
    if (node.getAttribute(attrName) === attrValue) return CFI.filters.REJECT;
    if (node.localName.length === breakTag.length && tagOf(node) === breakTag) {
      const next = node.nextElementSibling;
      if (next && next.getAttribute(attrName) === attrValue) return CFI.filters.REJECT;
    }
    return CFI.filters.ACCEPT;
  };
}

// A name and value that read as themselves in an attribute selector without escapes.
const SELECTABLE = /^[a-z_][\w-]*$/iu;
const SELECTABLE_VALUE = /^[\w-]*$/u;

/**
 * The filter for the CFIs of ranges in `doc`: none where the document holds no translation
 * content, as the filter then keeps every node (and asking it of every parent's children is
 * most of what a CFI costs). Names a plain selector cannot spell keep the filter.
 */
export function documentFilter(
  doc: Document,
  filter: CFI.CFIFilter | undefined,
  config: TranslationFilterConfig,
): CFI.CFIFilter | undefined {
  if (!filter) return undefined;
  const { attrName, attrValue } = config;
  if (!SELECTABLE.test(attrName) || !SELECTABLE_VALUE.test(attrValue)) return filter;
  return doc.querySelector(`[${attrName}="${attrValue}"]`) ? filter : undefined;
}

function isBlock(element: Element): boolean {
  if (!BLOCKS.has(tagOf(element))) return false;
  return element.firstElementChild !== null || (element.textContent ?? "").trim() !== "";
}

function blockOf(node: Node | null): Element | null {
  for (let n: Node | null = node; n; n = n.parentNode) if (isElement(n) && isBlock(n)) return n;
  return null;
}

function originalTexts(block: Element, config: TranslationFilterConfig): Text[] {
  const doc = block.ownerDocument;
  const walker = doc.createTreeWalker(block, NodeFilter.SHOW_TEXT);
  const texts: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode())
    if ((n.nodeValue ?? "").trim() && !isTranslationContent(n, config)) texts.push(n as Text);
  return texts;
}

function blocksInOrder(doc: Document): Element[] {
  const body = doc.body ?? doc.documentElement;
  return [...body.querySelectorAll("*")].filter(isBlock);
}

function blockAfter(block: Element, doc: Document): Element | null {
  for (let s = block.nextElementSibling; s; s = s.nextElementSibling) if (isBlock(s)) return s;
  const all = blocksInOrder(doc);
  const following = all.filter((b) => block.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING);
  return following.find((b) => !block.contains(b)) ?? null;
}

export interface ResolveOptions {
  config: TranslationFilterConfig;
  logger?: Logger;
}

function mixedFallback(doc: Document, parsed: CFI.ParsedCFI, config: TranslationFilterConfig): Range | null {
  const [startSteps, endSteps] = CFI.endSteps(parsed);
  const start = CFI.nodeOfPath(doc, startSteps);
  const end = CFI.nodeOfPath(doc, endSteps);
  const range = doc.createRange();
  if (start && end) {
    range.setStart(start.node, start.offset);
    range.setEnd(end.node, end.offset);
  } else if (start) {
    const block = blockOf(CFI.nodeOfPath(doc, endSteps, true)?.node ?? null) ?? blockOf(start.node);
    const last = block ? originalTexts(block, config).at(-1) : undefined;
    if (!last) return null;
    range.setStart(start.node, start.offset);
    range.setEnd(last, last.length);
  } else if (end) {
    const startBlock = blockOf(CFI.nodeOfPath(doc, startSteps, true)?.node ?? null);
    const target = (startBlock && blockAfter(startBlock, doc)) ?? blockOf(end.node);
    const first = target ? originalTexts(target, config)[0] : undefined;
    if (!first) return null;
    range.setStart(first, 0);
    range.setEnd(end.node, end.offset);
  } else return null;
  if (range.collapsed) range.collapse(false);
  return range;
}

function allTranslationFallback(
  doc: Document,
  parsed: CFI.ParsedCFI,
  config: TranslationFilterConfig,
): Range | null {
  const [startSteps, endSteps] = CFI.endSteps(parsed);
  const startNode = CFI.nodeOfPath(doc, startSteps, true)?.node ?? null;
  const endNode = CFI.nodeOfPath(doc, endSteps, true)?.node ?? null;
  const startBlock = blockOf(startNode);
  const endBlock = blockOf(endNode);
  let target: Element | null;
  if (!startBlock || startBlock === endBlock) target = endBlock;
  else {
    const after = blockAfter(startBlock, doc);
    const endFirst =
      endBlock && after && endBlock.compareDocumentPosition(after) & Node.DOCUMENT_POSITION_FOLLOWING;
    target = endFirst ? endBlock : (after ?? endBlock);
  }
  target ??= blockOf(startNode) ?? blockOf(endNode);
  const first = target ? originalTexts(target, config)[0] : undefined;
  if (!first) return null;
  const range = doc.createRange();
  range.setStart(first, 0);
  range.collapse(true);
  return range;
}

/**
 * Resolves an in-document CFI: strictly, then (when translation handling is enabled) through the
 * mixed-translation and all-translation fallbacks. Never throws; null when nothing fits.
 */
export function resolveCFIInDocument(doc: Document, cfi: string, options: ResolveOptions): Range | null {
  const { config, logger } = options;
  const parsed = CFI.parse(cfi);
  if (!parsed) return null;
  let range: Range | null = null;
  try {
    range = CFI.toRange(doc, parsed);
  } catch (error) {
    if (config.enabled) {
      try {
        range = mixedFallback(doc, parsed, config);
      } catch (fallbackError) {
        logger?.warn("[cfi-br-fallback] mixed-translation fallback failed:", fallbackError);
        logger?.warn("[mixed-translation-fallback] CFI", cfi, "threw:", error);
      }
    }
  }
  if (range && !(CFI.isRange(parsed) && range.collapsed)) return range;
  if (!config.enabled) return range;
  try {
    return allTranslationFallback(doc, parsed, config) ?? range;
  } catch (error) {
    logger?.warn("[cfi-br-fallback] all-translation fallback failed:", error);
    logger?.warn("[all-translation-fallback] CFI", cfi, "threw:", error);
    return null;
  }
}
