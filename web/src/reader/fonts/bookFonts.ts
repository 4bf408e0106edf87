// Removing a book's own fonts from one of its documents, so that the reader's chosen font applies:
// font-family declarations of every rule but font-face rules (nested rules included), font-face
// sources on the reader's own disk ("file:///", and a rule left without sources), such sources in
// style elements, and inline font families.

import { READER_STYLE_ATTRIBUTE } from "@/engine/sanitize";

const LOCAL_FILE = /^\s*url\(\s*(["']?)file:\/\/\//i;
const LOCAL_FILE_SOURCE = /url\(\s*(["']?)file:\/\/\/[^)]*\)(\s*format\([^)]*\))?\s*,?/gi;

/** The entries of a comma-separated list, commas inside parentheses or quotes left alone. */
export function splitSources(list: string): string[] {
  const entries: string[] = [];
  let depth = 0;
  let quote = "";
  let current = "";
  for (const c of list) {
    if (quote) {
      if (c === quote) quote = "";
    } else if (c === '"' || c === "'") quote = c;
    else if (c === "(") depth++;
    else if (c === ")") depth = Math.max(0, depth - 1);
    else if (c === "," && depth === 0) {
      entries.push(current.trim());
      current = "";
      continue;
    }
    current += c;
  }
  if (current.trim()) entries.push(current.trim());
  return entries;
}

interface RuleList {
  cssRules: CSSRuleList;
  deleteRule(index: number): void;
}

function cleanRules(list: RuleList): void {
  for (let i = list.cssRules.length - 1; i >= 0; i--) {
    const rule = list.cssRules[i]!;
    const style = (rule as CSSStyleRule).style as CSSStyleDeclaration | undefined;
    if (rule.constructor.name === "CSSFontFaceRule" || rule.type === 5) {
      const src = style?.getPropertyValue("src") ?? "";
      const kept = splitSources(src).filter((entry) => !LOCAL_FILE.test(entry));
      if (!kept.length) list.deleteRule(i);
      else if (kept.length !== splitSources(src).length) style!.setProperty("src", kept.join(", "));
      continue;
    }
    style?.removeProperty("font-family");
    if ((rule as Partial<RuleList>).cssRules) cleanRules(rule as unknown as RuleList);
  }
}

export function removeBookFonts(doc: Document): void {
  for (const element of doc.querySelectorAll(`style:not([${READER_STYLE_ATTRIBUTE}])`)) {
    const text = element.textContent ?? "";
    if (/file:\/\/\//i.test(text)) element.textContent = text.replace(LOCAL_FILE_SOURCE, "");
  }
  for (const sheet of Array.from(doc.styleSheets)) {
    // The reader's own styles carry the chosen font.
    if ((sheet.ownerNode as Element | null)?.hasAttribute?.(READER_STYLE_ATTRIBUTE)) continue;
    try {
      cleanRules(sheet);
    } catch {
      // A sheet whose rules cannot be read is left as it is.
    }
  }
  for (const element of doc.querySelectorAll<HTMLElement>("[style]"))
    element.style?.removeProperty("font-family");
}
