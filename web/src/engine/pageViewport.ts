// A section's frame is as wide as the whole section (its pages side by side), so a book's viewport
// units and the width conditions of its media rules would measure the section instead of the page
// the reader sees: a paragraph 60vw wide runs across several pages, a layout for wide screens is
// chosen on a narrow window. `PageViewport` gives the book the viewport of one column instead: each
// length in vw, vmin or vmax of its style sheets and inline styles becomes pixels of that viewport,
// and each width or orientation condition of its media rules is decided against it. The book's own
// texts are kept, so that every new layout (a resize, a new column count) decides them afresh.

const VIEWPORT_UNIT = /(?<![\w.])(-?(?:\d+\.?\d*|\.\d+))(vw|vmin|vmax)\b/gi;
// Addresses and strings are passed over whole.
const UNIT_OR_TEXT = new RegExp(`url\\([^)]*\\)|"[^"]*"|'[^']*'|${VIEWPORT_UNIT.source}`, "gi");
const WIDTH_CONDITION = /\(\s*(min-|max-)?(width|orientation)\s*:\s*([^)]+?)\s*\)/gi;
const RANGE_CONDITION = /\(\s*width\s*(<=|>=|<|>|=)\s*([^)]+?)\s*\)/gi;
// Conditions that hold, and that fail, on any window.
const TRUE_CONDITION = "(min-width: 0px)";
const FALSE_CONDITION = "(max-width: -1px)";
// Media conditions have no element: em and rem are the initial font size.
const MEDIA_EM = 16;

type Declaration = [CSSStyleDeclaration, string, string, string];

function lengthOf(text: string): number | null {
  const match = /^(-?(?:\d+\.?\d*|\.\d+))(px|em|rem)?$/i.exec(text.trim());
  if (!match) return null;
  const value = Number(match[1]);
  return match[2] && match[2].toLowerCase() !== "px" ? value * MEDIA_EM : value;
}

function compare(width: number, op: string, length: number): boolean {
  switch (op) {
    case "<=":
      return width <= length;
    case ">=":
      return width >= length;
    case "<":
      return width < length;
    case ">":
      return width > length;
    default:
      return width === length;
  }
}

/** The media text with its width and orientation conditions decided for a window of that size. */
export function decideMedia(text: string, width: number, height: number): string {
  const decided = (holds: boolean) => (holds ? TRUE_CONDITION : FALSE_CONDITION);
  return text
    .replace(WIDTH_CONDITION, (whole, prefix: string | undefined, feature: string, value: string) => {
      if (feature.toLowerCase() === "orientation") {
        const portrait = height >= width;
        const asked = value.trim().toLowerCase();
        return asked === "portrait" || asked === "landscape"
          ? decided((asked === "portrait") === portrait)
          : whole;
      }
      const length = lengthOf(value);
      if (length === null) return whole;
      const op = prefix?.toLowerCase() === "min-" ? ">=" : prefix?.toLowerCase() === "max-" ? "<=" : "=";
      return decided(compare(width, op, length));
    })
    .replace(RANGE_CONDITION, (whole, op: string, value: string) => {
      const length = lengthOf(value);
      return length === null ? whole : decided(compare(width, op, length));
    });
}

/** The value with its viewport units as pixels of a window of that size. */
export function resolveViewportUnits(value: string, width: number, height: number): string {
  return value.replace(UNIT_OR_TEXT, (whole, number: string | undefined, unit: string | undefined) => {
    if (!number || !unit) return whole;
    const kind = unit.toLowerCase();
    const base = kind === "vw" ? width : kind === "vmin" ? Math.min(width, height) : Math.max(width, height);
    return `${(Number(number) * base) / 100}px`;
  });
}

export class PageViewport {
  #doc: Document;
  #media: [MediaList, string][] | null = null;
  #declarations: Declaration[] | null = null;
  #fitted = "";

  constructor(doc: Document) {
    this.#doc = doc;
  }

  /** Decides the book's viewport-dependent styles for a viewport of that size. */
  fit(width: number, height: number): void {
    const key = `${width}x${height}`;
    if (key === this.#fitted) return;
    if (!this.#media) this.#collect();
    if (!this.#media!.length && !this.#declarations!.length) return;
    this.#fitted = key;
    for (const [list, text] of this.#media!) {
      const decided = decideMedia(text, width, height);
      if (list.mediaText !== decided) list.mediaText = decided;
    }
    for (const [style, name, value, priority] of this.#declarations!)
      style.setProperty(name, resolveViewportUnits(value, width, height), priority);
  }

  #collect(): void {
    const media: [MediaList, string][] = [];
    const declarations: Declaration[] = [];
    const keepMedia = (list: MediaList | undefined) => {
      const text = list?.mediaText ?? "";
      if (/width|orientation/i.test(text)) media.push([list!, text]);
    };
    const keepStyle = (style: CSSStyleDeclaration) => {
      for (let i = 0; i < style.length; i++) {
        const name = style.item(i);
        const value = style.getPropertyValue(name);
        VIEWPORT_UNIT.lastIndex = 0;
        if (VIEWPORT_UNIT.test(value))
          declarations.push([style, name, value, style.getPropertyPriority(name)]);
      }
    };
    // The rules are of the section's window, whose classes are its own.
    const view = this.#doc.defaultView as (Window & typeof globalThis) | null;
    if (!view) {
      this.#media = [];
      this.#declarations = [];
      return;
    }
    const walk = (rules: CSSRuleList | undefined) => {
      for (const rule of rules ?? []) {
        if (rule instanceof view.CSSStyleRule) keepStyle(rule.style);
        else if (rule instanceof view.CSSImportRule) {
          keepMedia(rule.media);
          if (rule.styleSheet) walkSheet(rule.styleSheet);
        } else if (rule instanceof view.CSSMediaRule) keepMedia(rule.media);
        if ("cssRules" in rule) walk((rule as CSSGroupingRule).cssRules);
      }
    };
    const walkSheet = (sheet: CSSStyleSheet) => {
      keepMedia(sheet.media);
      let rules: CSSRuleList | undefined;
      try {
        rules = sheet.cssRules;
      } catch {
        return; // a sheet whose rules cannot be read is left as it is
      }
      walk(rules);
    };
    for (const sheet of this.#doc.styleSheets) walkSheet(sheet);
    for (const element of this.#doc.querySelectorAll<HTMLElement>("[style]"))
      if (/v(w|min|max)/i.test(element.getAttribute("style") ?? "")) keepStyle(element.style);
    this.#media = media;
    this.#declarations = declarations;
  }
}
