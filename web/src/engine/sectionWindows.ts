// A section too long to lay out at once (a whole novel in one chapter file) is shown a stretch at a
// time. Laying out, measuring and painting a section costs the engine in proportion to everything
// it shows, and a chapter of several megabytes blocks the page for minutes and grows the web
// process by gigabytes. Its body is cut into units (elements small enough to show whole, found by
// descending into larger ones) and the units into consecutive windows of about `WINDOW_CHARS`
// characters; every unit outside the shown window is taken out of the layout (an important inline
// `display: none`; rules naming the units by their place would not do, as WebKit counts a child's
// place among its siblings in 16 bits). The document itself stays whole, so ranges, CFIs, search
// and read-aloud see all of it; only what is drawn is bounded. Text lying directly in a container that was cut is always shown (it is the
// white space between blocks, as a rule); an element too large that cannot be cut (one paragraph
// of megabytes) is shown whole.

/** The characters of one window. */
export const WINDOW_CHARS = 150_000;
/** Sections with more characters than this are shown in windows. */
export const WINDOWED_ABOVE = 2 * WINDOW_CHARS;
/**
 * Sections whose markup is larger than this are never parsed a second time for a sample of their
 * text (a language, a novel's dialogue): the copy would take the web process past a gigabyte.
 */
export const LARGE_SECTION_BYTES = 4 * 1024 * 1024;
// What an image, a video or a drawing weighs against text when windows are cut.
const REPLACED_WEIGHT = 1_000;
const REPLACED = new Set(["img", "image", "video", "svg", "canvas", "object", "embed", "iframe"]);
// Elements that draw nothing of their own are never units.
const UNDRAWN = new Set(["script", "style", "link", "meta", "template"]);
// Containers nested deeper than this are shown whole instead of being cut further.
const MAX_DEPTH = 64;

const isText = (node: Node) => node.nodeType === Node.TEXT_NODE || node.nodeType === Node.CDATA_SECTION_NODE;

function textLength(root: Element, limit: number): number {
  const walker = root.ownerDocument.createTreeWalker(
    root,
    NodeFilter.SHOW_TEXT | NodeFilter.SHOW_CDATA_SECTION,
  );
  let total = 0;
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    total += (node as Text).length;
    if (total > limit) break;
  }
  return total;
}

// The weight of every element under `root` (its characters, replaced elements counted as
// `REPLACED_WEIGHT`), in one pass without recursion.
function weigh(root: Element): Map<Element, number> {
  const weights = new Map<Element, number>();
  const open: Element[] = [root];
  const totals: number[] = [0];
  let node: Node | null = root.firstChild;
  for (;;) {
    if (node) {
      if (isText(node)) totals[totals.length - 1]! += (node as Text).length;
      else if (node.nodeType === Node.ELEMENT_NODE) {
        const element = node as Element;
        if (REPLACED.has(element.localName)) {
          weights.set(element, REPLACED_WEIGHT);
          totals[totals.length - 1]! += REPLACED_WEIGHT;
        } else if (element.firstChild) {
          open.push(element);
          totals.push(0);
          node = element.firstChild;
          continue;
        } else weights.set(element, 0);
      }
      node = node.nextSibling;
      continue;
    }
    const element = open.pop()!;
    const total = totals.pop()!;
    weights.set(element, total);
    if (!open.length) return weights;
    totals[totals.length - 1]! += total;
    node = element.nextSibling;
  }
}

interface Unit {
  element: HTMLElement | SVGElement;
  weight: number;
}

function cut(root: Element, weights: Map<Element, number>): Unit[] {
  const units: Unit[] = [];
  const visit = (parent: Element, depth: number) => {
    for (let child = parent.firstElementChild; child; child = child.nextElementSibling) {
      if (UNDRAWN.has(child.localName) || !("style" in child)) continue;
      const weight = weights.get(child) ?? 0;
      const large = weight > WINDOW_CHARS && !REPLACED.has(child.localName);
      if (large && child.firstElementChild && depth < MAX_DEPTH) visit(child, depth + 1);
      else units.push({ element: child as HTMLElement | SVGElement, weight });
    }
  };
  visit(root, 0);
  return units;
}

export class SectionWindows {
  // Windows as [first unit, end unit), and the characters before each window's first unit.
  readonly #units: Unit[];
  readonly #windows: [number, number][] = [];
  readonly #starts: number[] = [];
  readonly #total: number;
  readonly #unitOf = new Map<Element, number>();
  // Inline `display` values of units that had one, put back when they are shown.
  readonly #ownDisplay = new Map<Element, [string, string]>();
  #current = -1;

  private constructor(units: Unit[]) {
    this.#units = units;
    let sum = 0;
    let first = 0;
    let weight = 0;
    units.forEach((unit, i) => {
      this.#unitOf.set(unit.element, i);
      if (i > first && weight + unit.weight > WINDOW_CHARS) {
        this.#windows.push([first, i]);
        this.#starts.push(sum);
        sum += weight;
        first = i;
        weight = 0;
      }
      weight += unit.weight;
    });
    this.#windows.push([first, units.length]);
    this.#starts.push(sum);
    this.#total = sum + weight;
  }

  #hide(first: number, end: number): void {
    for (let i = first; i < end; i++) {
      const { style } = this.#units[i]!.element;
      const own = style.getPropertyValue("display");
      if (own) this.#ownDisplay.set(this.#units[i]!.element, [own, style.getPropertyPriority("display")]);
      style.setProperty("display", "none", "important");
    }
  }

  #restore(first: number, end: number): void {
    for (let i = first; i < end; i++) {
      const element = this.#units[i]!.element;
      const own = this.#ownDisplay.get(element);
      if (own) element.style.setProperty("display", own[0], own[1]);
      else element.style.removeProperty("display");
    }
  }

  /** Windows for the document's body when it is long enough to need them, else null. */
  static create(doc: Document): SectionWindows | null {
    const body = doc.body;
    if (!body || textLength(body, WINDOWED_ABOVE) <= WINDOWED_ABOVE) return null;
    const windows = new SectionWindows(cut(body, weigh(body)));
    if (windows.count < 2) return null;
    windows.#hide(windows.#windows[1]![0], windows.#units.length);
    windows.#current = 0;
    return windows;
  }

  get count(): number {
    return this.#windows.length;
  }
  get current(): number {
    return this.#current;
  }

  /** The shown units, in document order. */
  shown(): (HTMLElement | SVGElement)[] {
    const [first, end] = this.#windows[this.#current]!;
    return this.#units.slice(first, end).map((unit) => unit.element);
  }

  /** Shows window `index` in place of the current one; false when it is already shown. */
  show(index: number): boolean {
    if (index === this.#current || index < 0 || index >= this.count) return false;
    this.#hide(...this.#windows[this.#current]!);
    this.#current = index;
    this.#restore(...this.#windows[index]!);
    return true;
  }

  /** The window holding `node`: that of its unit, else (a node outside every unit) the current one. */
  windowOf(node: Node): number {
    for (let at: Node | null = node; at; at = at.parentNode) {
      const unit = this.#unitOf.get(at as Element);
      if (unit !== undefined) return this.#windows.findIndex(([first, end]) => unit >= first && unit < end);
    }
    return this.#current;
  }

  /** The window at a fraction of the section, and the fraction of that window it falls on. */
  locate(fraction: number): [number, number] {
    const at = Math.min(1, Math.max(0, fraction)) * this.#total;
    let index = this.#starts.findLastIndex((start) => start <= at);
    if (index < 0) index = 0;
    return [index, this.#share(index, at)];
  }

  #share(index: number, at: number): number {
    const length = this.#length(index);
    return length > 0 ? Math.min(1, Math.max(0, (at - this.#starts[index]!) / length)) : 0;
  }

  #length(index: number): number {
    return (this.#starts[index + 1] ?? this.#total) - this.#starts[index]!;
  }

  /** A fraction of the section (0 before its first character, 1 after its last) as a fraction of
   *  the current window. Half a character inwards of a window's ends it stays in that window. */
  fractionOf(windowFraction: number, windowSize = 0): { fraction: number; size: number } {
    const length = this.#length(this.#current);
    const total = this.#total || 1;
    return {
      fraction: (this.#starts[this.#current]! + windowFraction * length) / total,
      size: (windowSize * length) / total,
    };
  }

  /** The fraction of the section just inside the start (0) or end (1) of window `index`. */
  edge(index: number, end: 0 | 1): number {
    const start = this.#starts[index]!;
    const length = this.#length(index);
    const inward = Math.min(0.5, length / 2);
    return (end ? start + length - inward : start + inward) / (this.#total || 1);
  }
}
