// The annotation overlay: one absolutely positioned SVG element over a section's content, drawing
// highlights, underlines and outlines from a range's client rectangles, one sub-range per block so
// that a selection over several paragraphs draws each line where it is.

const SVG = "http://www.w3.org/2000/svg";

const BLOCKS = new Set(
  "article aside audio blockquote caption details dialog div dl dt dd figure footer form figcaption h1 h2 h3 h4 h5 h6 header hgroup hr li main math nav ol p pre section tr".split(
    " ",
  ),
);

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
  badge?: boolean;
}

export interface DrawOptions {
  color?: string;
  padding?: number;
  width?: number;
  opacity?: number;
  dashed?: boolean;
  radius?: number;
  src?: string;
  writingMode?: string;
  vertical?: boolean;
  tailBadge?: boolean;
  [key: string]: unknown;
}

export type DrawFunction = (rects: Rect[], options: DrawOptions) => SVGElement;
export type RangeLike = Range | ((root: Node) => Range);

interface Drawing {
  range: Range;
  draw: DrawFunction;
  options: DrawOptions;
  element: SVGElement;
  rects: Rect[];
}

const svg = <K extends keyof SVGElementTagNameMap>(name: K): SVGElementTagNameMap[K] =>
  document.createElementNS(SVG, name);

/** The document zoom: the body's computed zoom in WebKit browsers other than Chrome, else 1. */
function zoomOf(doc: Document): number {
  const agent = navigator.userAgent;
  if (!/AppleWebKit/.test(agent) || /Chrome|Chromium/.test(agent)) return 1;
  const zoom = Number.parseFloat(doc.defaultView?.getComputedStyle(doc.body).zoom ?? "1");
  return Number.isFinite(zoom) && zoom > 0 ? zoom : 1;
}

function hasText(element: Element): boolean {
  return (element.textContent ?? "").trim() !== "";
}

/** One sub-range of a range per innermost block element it touches (only blocks with text). */
export function splitByBlocks(range: Range): Range[] {
  const doc = range.commonAncestorContainer.ownerDocument ?? (range.commonAncestorContainer as Document);
  const root =
    range.commonAncestorContainer.nodeType === Node.ELEMENT_NODE
      ? (range.commonAncestorContainer as Element)
      : range.commonAncestorContainer.parentElement;
  if (!root) return [range];
  const blocks = [root, ...root.querySelectorAll("*")].filter(
    (element) =>
      BLOCKS.has(element.localName.toLowerCase()) && range.intersectsNode(element) && hasText(element),
  );
  // In document order a block's descendants follow it directly, so the innermost are those not
  // followed by a block they contain.
  const inside = blocks.filter((block, i) => !(blocks[i + 1] && block.contains(blocks[i + 1]!)));
  if (inside.length === 0) return [range];
  return inside.map((block) => {
    const part = doc.createRange();
    part.selectNodeContents(block);
    if (part.compareBoundaryPoints(Range.START_TO_START, range) < 0)
      part.setStart(range.startContainer, range.startOffset);
    if (part.compareBoundaryPoints(Range.END_TO_END, range) > 0)
      part.setEnd(range.endContainer, range.endOffset);
    return part;
  });
}

const toRect = (r: DOMRect, zoom: number): Rect => ({
  left: r.left * zoom,
  top: r.top * zoom,
  right: r.right * zoom,
  bottom: r.bottom * zoom,
  width: r.width * zoom,
  height: r.height * zoom,
});

const BADGE_SIZE = 16;

function badgeRect(last: Rect, vertical: boolean): Rect {
  const left = last.right;
  const top = vertical ? last.bottom : Math.max(BADGE_SIZE, last.top) - BADGE_SIZE;
  return {
    left,
    top,
    right: left + BADGE_SIZE,
    bottom: top + BADGE_SIZE,
    width: BADGE_SIZE,
    height: BADGE_SIZE,
    badge: true,
  };
}

function drawBadge(rect: Rect): SVGElement {
  const g = svg("g");
  g.setAttribute("style", "pointer-events: auto; cursor: pointer");
  const box = svg("rect");
  for (const [k, v] of Object.entries({
    x: rect.left,
    y: rect.top,
    width: BADGE_SIZE,
    height: BADGE_SIZE,
    rx: 3,
  }))
    box.setAttribute(k, String(v));
  box.setAttribute("fill", "#007BFF");
  const path = svg("path");
  const { left: x, top: y } = rect;
  path.setAttribute("d", `M${x + 4} ${y + 6}h8M${x + 4} ${y + 10}h5`);
  path.setAttribute("stroke", "white");
  path.setAttribute("stroke-width", "1.5");
  path.setAttribute("stroke-linecap", "round");
  g.append(box, path);
  return g;
}

export class Overlayer {
  readonly element: SVGSVGElement;
  #drawings = new Map<string, Drawing>();

  constructor() {
    this.element = svg("svg");
    Object.assign(this.element.style, {
      position: "absolute",
      top: "0",
      left: "0",
      width: "100%",
      height: "100%",
    });
    this.element.style.pointerEvents = "none";
    this.element.style.overflow = "visible";
  }

  get keys(): string[] {
    return [...this.#drawings.keys()];
  }

  #rects(range: Range): Rect[] {
    const doc = range.commonAncestorContainer.ownerDocument;
    const zoom = doc ? zoomOf(doc) : 1;
    return splitByBlocks(range).flatMap((part) => [...part.getClientRects()].map((r) => toRect(r, zoom)));
  }

  add(key: string, rangeLike: RangeLike, draw: DrawFunction, options: DrawOptions = {}): void {
    this.remove(key);
    const range = typeof rangeLike === "function" ? rangeLike(this.element.getRootNode()) : rangeLike;
    const rects = this.#rects(range);
    const element = this.#render(rects, draw, options);
    this.#drawings.set(key, { range, draw, options, element, rects });
  }

  #render(rects: Rect[], draw: DrawFunction, options: DrawOptions): SVGElement {
    const element = draw(rects, options);
    if (options.tailBadge && rects.length) {
      const badge = badgeRect(rects[rects.length - 1]!, Boolean(options.vertical));
      rects.push(badge);
      element.append(drawBadge(badge));
      this.element.append(element);
    } else this.element.prepend(element);
    return element;
  }

  remove(key: string): void {
    const drawing = this.#drawings.get(key);
    if (!drawing) return;
    drawing.element.remove();
    this.#drawings.delete(key);
  }

  redraw(): void {
    for (const drawing of this.#drawings.values()) {
      drawing.element.remove();
      drawing.rects = this.#rects(drawing.range);
      drawing.element = this.#render(drawing.rects, drawing.draw, drawing.options);
    }
  }

  /** [key, range, badge] of the newest drawing under the point, or an empty list. */
  hitTest({ x, y }: { x: number; y: number }): [string, Range, boolean] | [] {
    const drawings = [...this.#drawings].reverse();
    for (const [key, drawing] of drawings) {
      for (let i = drawing.rects.length - 1; i >= 0; i--) {
        const r = drawing.rects[i]!;
        if (x >= r.left && x < r.right && y >= r.top && y < r.bottom)
          return [key, drawing.range, Boolean(r.badge)];
      }
    }
    return [];
  }

  static highlight(rects: Rect[], options: DrawOptions = {}): SVGElement {
    const { color = "red", padding = 0, opacity } = options;
    const g = svg("g");
    g.setAttribute("fill", color);
    g.style.opacity = opacity !== undefined ? String(opacity) : "var(--overlayer-highlight-opacity, .3)";
    g.style.mixBlendMode = "var(--overlayer-highlight-blend-mode, normal)";
    for (const r of rects) {
      const el = svg("rect");
      el.setAttribute("x", String(r.left - padding));
      el.setAttribute("y", String(r.top - padding));
      el.setAttribute("width", String(r.width + padding * 2));
      el.setAttribute("height", String(r.height + padding * 2));
      g.append(el);
    }
    return g;
  }

  static underline(rects: Rect[], options: DrawOptions = {}): SVGElement {
    const { color = "red", width: w = 2, padding = 0, vertical = false, dashed = false } = options;
    const g = svg("g");
    if (dashed) {
      g.setAttribute("stroke", color);
      g.setAttribute("stroke-width", String(w));
      g.setAttribute("stroke-dasharray", "4 4");
      for (const r of rects) {
        const line = svg("line");
        const [x1, y1, x2, y2] = vertical
          ? [r.right + padding, r.top, r.right + padding, r.bottom]
          : [r.left, r.bottom + padding, r.right, r.bottom + padding];
        line.setAttribute("x1", String(x1));
        line.setAttribute("y1", String(y1));
        line.setAttribute("x2", String(x2));
        line.setAttribute("y2", String(y2));
        g.append(line);
      }
      return g;
    }
    g.setAttribute("fill", color);
    for (const r of rects) {
      const el = svg("rect");
      const [x, y, width, height] = vertical
        ? [r.right - w / 2 + padding, r.top, w, r.height]
        : [r.left, r.bottom - w / 2 + padding, r.width, w];
      el.setAttribute("x", String(x));
      el.setAttribute("y", String(y));
      el.setAttribute("width", String(width));
      el.setAttribute("height", String(height));
      g.append(el);
    }
    return g;
  }

  static strikethrough(rects: Rect[], options: DrawOptions = {}): SVGElement {
    const { color = "red", width: w = 2, vertical = false } = options;
    const g = svg("g");
    g.setAttribute("fill", color);
    for (const r of rects) {
      const el = svg("rect");
      const [x, y, width, height] = vertical
        ? [r.left + (r.width - w) / 2, r.top, w, r.height]
        : [r.left, r.top + (r.height - w) / 2, r.width, w];
      el.setAttribute("x", String(x));
      el.setAttribute("y", String(y));
      el.setAttribute("width", String(width));
      el.setAttribute("height", String(height));
      g.append(el);
    }
    return g;
  }

  static squiggly(rects: Rect[], options: DrawOptions = {}): SVGElement {
    const { color = "red", width: w = 2, padding = 0, vertical = false } = options;
    const g = svg("g");
    g.setAttribute("fill", "none");
    g.setAttribute("stroke", color);
    g.setAttribute("stroke-width", String(w));
    const amplitude = w * 1.5;
    for (const r of rects) {
      const length = vertical ? r.height : r.width;
      const segments = Math.max(1, Math.round(length / amplitude / 1.5));
      const step = length / segments;
      const points: string[] = [];
      for (let i = 0; i <= segments; i++) {
        const offset = i % 2 ? amplitude : -amplitude;
        points.push(
          vertical
            ? `${r.right - amplitude + padding + offset / 2},${r.top + i * step}`
            : `${r.left + i * step},${r.bottom - amplitude + padding + offset / 2}`,
        );
      }
      const path = svg("polyline");
      path.setAttribute("points", points.join(" "));
      g.append(path);
    }
    return g;
  }

  static outline(rects: Rect[], options: DrawOptions = {}): SVGElement {
    const { color = "red", width: w = 3, padding = 0, radius = 3 } = options;
    const g = svg("g");
    g.setAttribute("fill", "none");
    g.setAttribute("stroke", color);
    g.setAttribute("stroke-width", String(w));
    for (const r of rects) {
      const el = svg("rect");
      el.setAttribute("x", String(r.left - padding));
      el.setAttribute("y", String(r.top - padding));
      el.setAttribute("width", String(r.width + padding * 2));
      el.setAttribute("height", String(r.height + padding * 2));
      el.setAttribute("rx", String(radius));
      g.append(el);
    }
    return g;
  }

  static copyImage([rect]: Rect[], options: DrawOptions = {}): SVGElement {
    const g = svg("g");
    if (!rect || !options.src) return g;
    const image = svg("image");
    image.setAttribute("href", options.src);
    image.setAttribute("x", String(rect.left));
    image.setAttribute("y", String(rect.top));
    image.setAttribute("width", String(rect.width));
    image.setAttribute("height", String(rect.height));
    g.append(image);
    return g;
  }
}
