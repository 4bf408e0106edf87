// EPUB Canonical Fragment Identifiers: parsing, comparison and the mapping between
// CFIs and DOM ranges. Untrusted text never throws out of `parse`: anything that is not a CFI of
// bounded size gives null.

export interface CFIStep {
  index: number;
  id?: string;
  offset?: number;
  temporal?: number;
  spatial?: number[];
  text?: string[];
  side?: string;
}

/** Steps of each indirection level, outermost first. */
export type CFIPath = CFIStep[][];

export interface CFIRange {
  parent: CFIPath;
  start: CFIPath;
  end: CFIPath;
}

export type ParsedCFI = CFIPath | CFIRange;

/** NodeFilter.FILTER_ACCEPT, FILTER_REJECT (drop with subtree) or FILTER_SKIP (replace by children). */
export type CFIFilter = (node: Node) => number;

const ACCEPT = 1;
const REJECT = 2;
const SKIP = 3;

export const MAX_CFI_LENGTH = 16_384;
export const MAX_CFI_STEPS = 1_024;
export const MAX_CFI_INDIRECTIONS = 8;
const MAX_INDEX = 2 ** 31;

export class CFIError extends Error {
  override name = "CFIError";
}

export const isCFI = (text: unknown): text is string =>
  typeof text === "string" && text.startsWith("epubcfi(") && text.endsWith(")");

export const isRange = (cfi: ParsedCFI): cfi is CFIRange => !Array.isArray(cfi);

const unwrap = (cfi: string): string => (isCFI(cfi) ? cfi.slice(8, -1) : cfi);
const wrap = (inner: string): string => `epubcfi(${inner})`;

// ---------------------------------------------------------------- parsing

type Token =
  { kind: "/" | ":" | "~" | "@"; value: number } | { kind: "!" | "," } | { kind: "["; value: string };

const SPECIAL = new Set(["^", "[", "]", "(", ")", ",", ";", "="]);

function tokenize(text: string): Token[] | null {
  const tokens: Token[] = [];
  let i = 0;
  const number = (allowFraction: boolean): number | null => {
    const match = (allowFraction ? /^\d+(\.\d+)?/ : /^\d+/).exec(text.slice(i, i + 32));
    if (!match) return null;
    i += match[0].length;
    const value = Number(match[0]);
    return Number.isFinite(value) && value <= MAX_INDEX ? value : null;
  };
  while (i < text.length) {
    const c = text[i++]!;
    if (c === "/" || c === ":") {
      const value = number(false);
      if (value === null) return null;
      tokens.push({ kind: c, value });
    } else if (c === "~") {
      const value = number(true);
      if (value === null) return null;
      tokens.push({ kind: c, value });
    } else if (c === "@") {
      const x = number(true);
      if (x === null || text[i++] !== ":") return null;
      const y = number(true);
      if (y === null) return null;
      tokens.push({ kind: "@", value: x }, { kind: "@", value: y });
    } else if (c === "!" || c === ",") {
      tokens.push({ kind: c });
    } else if (c === "[") {
      let value = "";
      for (;;) {
        if (i >= text.length) return null;
        const d = text[i++]!;
        if (d === "]") break;
        if (d === "^") {
          if (i >= text.length) return null;
          value += text[i++];
        } else if (d === "[") return null;
        else value += d === "," || d === ";" || d === "=" ? "\u0000" + d : d;
      }
      tokens.push({ kind: "[", value });
    } else return null;
  }
  return tokens;
}

// Assertion text keeps unescaped separators marked with a NUL so that escaped ones stay literal.
function splitAssertion(raw: string): { values: string[]; params: Map<string, string> } {
  const [head = "", ...paramParts] = raw.split("\u0000;");
  const params = new Map<string, string>();
  for (const part of paramParts) {
    const [name = "", value = ""] = part.split("\u0000=");
    params.set(name.replaceAll("\u0000", ""), value.replaceAll("\u0000", ""));
  }
  const values = head.split("\u0000,").map((v) => v.replaceAll("\u0000", ""));
  return { values, params };
}

function parseLocalPath(tokens: Token[]): CFIPath | null {
  const parts: CFIPath = [[]];
  let steps = parts[0]!;
  let count = 0;
  for (let i = 0; i < tokens.length; i++) {
    const token = tokens[i]!;
    const last = steps[steps.length - 1];
    switch (token.kind) {
      case "/": {
        if (++count > MAX_CFI_STEPS) return null;
        const step: CFIStep = { index: token.value };
        const next = tokens[i + 1];
        if (next?.kind === "[") {
          const id = splitAssertion(next.value).values[0];
          if (id) step.id = id;
          i++;
        }
        steps.push(step);
        break;
      }
      case "!":
        if (parts.length > MAX_CFI_INDIRECTIONS) return null;
        steps = [];
        parts.push(steps);
        break;
      case ":": {
        // An offset alone (the start of a range's local path) is kept as a step of index -1.
        const target = last ?? pushOffsetStep(steps);
        if (target.offset !== undefined) return null;
        target.offset = token.value;
        const next = tokens[i + 1];
        if (next?.kind === "[") {
          const { values, params } = splitAssertion(next.value);
          const text = values.filter((v) => v !== "");
          if (text.length) target.text = values;
          const side = params.get("s");
          if (side) target.side = side;
          i++;
        }
        break;
      }
      case "~": {
        const target = last ?? pushOffsetStep(steps);
        target.temporal = token.value;
        break;
      }
      case "@": {
        const target = last ?? pushOffsetStep(steps);
        const y = tokens[++i];
        if (y?.kind !== "@") return null;
        target.spatial = [token.value, y.value];
        break;
      }
      default:
        return null;
    }
  }
  return parts;
}

function pushOffsetStep(steps: CFIStep[]): CFIStep {
  const step: CFIStep = { index: -1 };
  steps.push(step);
  return step;
}

/** Parses a CFI (wrapped or bare); null for anything malformed or beyond the size limits. */
export function parse(cfi: string): ParsedCFI | null {
  if (typeof cfi !== "string" || cfi.length > MAX_CFI_LENGTH || cfi.includes("\u0000")) return null;
  const tokens = tokenize(unwrap(cfi));
  if (!tokens || tokens.length === 0) return null;
  const groups: Token[][] = [[]];
  for (const token of tokens) {
    if (token.kind === ",") groups.push([]);
    else groups[groups.length - 1]!.push(token);
  }
  if (groups.length !== 1 && groups.length !== 3) return null;
  const paths = groups.map(parseLocalPath);
  if (paths.some((p) => p === null)) return null;
  const [parent, start, end] = paths as CFIPath[];
  if (!valid(parent!, groups.length === 1)) return null;
  if (groups.length === 1) return parent!;
  if (!validLocal(start!) || !validLocal(end!)) return null;
  return normaliseRange({ parent: parent!, start: start!, end: end! });
}

// A path alone has steps in every part; a range's parent may end in an empty part ("…!,").
function valid(path: CFIPath, alone: boolean): boolean {
  if (path.some((steps) => steps.some((s) => s.index < 0))) return false;
  const inner = alone ? path : path.slice(0, -1);
  return path[0]!.length > 0 && inner.every((steps) => steps.length > 0);
}

function validLocal(path: CFIPath): boolean {
  const first = path[0]?.[0];
  if (!first) return false;
  const rest = path.flat().slice(1);
  return rest.every((s) => s.index >= 0) && path.every((steps) => steps.length > 0);
}

// A local path that is an offset alone applies to the parent's last step: that step moves down
// into both ends, so every step of a parsed range has a real index.
function normaliseRange(range: CFIRange): CFIRange | null {
  const startOffsetOnly = range.start[0]![0]!.index < 0;
  const endOffsetOnly = range.end[0]![0]!.index < 0;
  if (startOffsetOnly !== endOffsetOnly) return null;
  if (!startOffsetOnly) return range;
  const parent = range.parent.map((steps) => [...steps]);
  const lastPart = parent[parent.length - 1]!;
  const moved = lastPart.pop();
  if (!moved || Object.keys(moved).length !== 1 + (moved.id ? 1 : 0)) return null;
  const withStep = (path: CFIPath): CFIPath => {
    const [first, ...rest] = path;
    const { index: _index, ...offset } = first![0]!;
    return [[{ ...moved, ...offset }, ...first!.slice(1)], ...rest];
  };
  return { parent, start: withStep(range.start), end: withStep(range.end) };
}

// ---------------------------------------------------------------- printing

const escape = (text: string): string => [...text].map((c) => (SPECIAL.has(c) ? "^" + c : c)).join("");

function stepToString(step: CFIStep): string {
  let out = step.index >= 0 ? `/${step.index}` : "";
  if (step.id) out += `[${escape(step.id)}]`;
  if (step.offset !== undefined) out += `:${step.offset}`;
  if (step.text || step.side) {
    const text = (step.text ?? []).map(escape).join(",");
    out += `[${text}${step.side ? `;s=${escape(step.side)}` : ""}]`;
  }
  if (step.temporal !== undefined) out += `~${step.temporal}`;
  if (step.spatial) out += `@${step.spatial.join(":")}`;
  return out;
}

const pathToString = (path: CFIPath): string =>
  path.map((steps) => steps.map(stepToString).join("")).join("!");

export function toString(cfi: ParsedCFI): string {
  if (!isRange(cfi)) return wrap(pathToString(cfi));
  return wrap(`${pathToString(cfi.parent)},${pathToString(cfi.start)},${pathToString(cfi.end)}`);
}

// ---------------------------------------------------------------- joining and comparing

/** Joins CFIs (wrapped or bare) by indirection; only the last may be a range. */
export function joinIndir(...parts: string[]): string {
  let inner = "";
  for (const part of parts) {
    const bare = unwrap(part);
    if (bare) inner = inner ? `${inner}!${bare}` : bare;
  }
  return wrap(inner);
}

/** `joinIndir(base, cfi)` for many CFIs under one base. */
export function underBase(base: string): (cfi: string) => string {
  const head = unwrap(base);
  return (cfi) => {
    const bare = unwrap(cfi);
    return wrap(head && bare ? `${head}!${bare}` : head || bare);
  };
}

function concat(a: CFIPath, b: CFIPath): CFIPath {
  if (a.length === 0) return b;
  const [first = [], ...rest] = b;
  return [...a.slice(0, -1), [...a[a.length - 1]!, ...first], ...rest];
}

function fullPaths(cfi: ParsedCFI): [CFIPath, CFIPath] {
  if (!isRange(cfi)) return [cfi, cfi];
  return [concat(cfi.parent, cfi.start), concat(cfi.parent, cfi.end)];
}

/** The start (or end) of a range CFI as a path CFI; a path CFI is returned as it is. */
export function collapse(cfi: string | ParsedCFI, toEnd = false): string | null {
  const parsed = typeof cfi === "string" ? parse(cfi) : cfi;
  if (!parsed) return null;
  return toString(fullPaths(parsed)[toEnd ? 1 : 0]);
}

function comparePaths(a: CFIPath, b: CFIPath): number {
  const x = a.flat();
  const y = b.flat();
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    const s = x[i]!;
    const t = y[i]!;
    if (s.index !== t.index) return s.index < t.index ? -1 : 1;
    if (i === x.length - 1 || i === y.length - 1) {
      const p = s.offset ?? -1;
      const q = t.offset ?? -1;
      if (p !== q) return p < q ? -1 : 1;
    }
  }
  return Math.sign(x.length - y.length);
}

/** −1, 0 or 1; unparseable CFIs sort first (they are equal to each other). */
export function compare(a: string | ParsedCFI, b: string | ParsedCFI): number {
  const x = typeof a === "string" ? parse(a) : a;
  const y = typeof b === "string" ? parse(b) : b;
  if (!x || !y) return !x && !y ? 0 : !x ? -1 : 1;
  const [xs, xe] = fullPaths(x);
  const [ys, ye] = fullPaths(y);
  return comparePaths(xs, ys) || comparePaths(xe, ye);
}

// ---------------------------------------------------------------- the node model

const isText = (node: Node): boolean =>
  node.nodeType === Node.TEXT_NODE || node.nodeType === Node.CDATA_SECTION_NODE;
const isElement = (node: Node): node is Element => node.nodeType === Node.ELEMENT_NODE;

type Marker = "before" | "first" | "last" | "after" | "empty";
type Slot = Element | Text[] | Marker;

/** Children of a node in the CFI model; filtered nodes are dropped or replaced by their children. */
function modelChildren(node: Node, filter?: CFIFilter): Node[] {
  const out: Node[] = [];
  // Where to go on after the children of a skipped element.
  const pending: (ChildNode | null)[] = [];
  for (let child = node.firstChild; ;) {
    if (!child) {
      if (!pending.length) break;
      child = pending.pop()!;
      continue;
    }
    const next = child.nextSibling;
    if (isText(child) || isElement(child)) {
      const verdict = filter ? filter(child) : ACCEPT;
      if (verdict === SKIP) {
        pending.push(next);
        child = child.firstChild;
        continue;
      }
      if (verdict !== REJECT) out.push(child);
    }
    child = next;
  }
  return out;
}

// While `withSlotCache` runs, each node's slots are made once per filter: making the CFIs of many
// ranges in one document otherwise lists the same long parents again for every range.
// Element paths, model parents, rejected ancestors and text places are kept alike.
interface TextPlace {
  parent: Node;
  index: number;
  before: number;
}
interface Kept {
  slots: WeakMap<Node, Slot[]>;
  path: WeakMap<Node, CFIStep[]>;
  parent: WeakMap<Node, Node | null>;
  rejected: WeakMap<Node, Node | null>;
  place: WeakMap<Node, TextPlace>;
  index: WeakMap<Node, SlotIndex>;
  // Each element's printed path (null: none): the matches of one paragraph share it.
  printed: WeakMap<Node, string | null>;
  // The parent whose printed path was last asked for from a child, with that path and its slot
  // index: the matches of one body's paragraphs ask for it in turn.
  lastParent?: Node;
  lastUp?: string | null;
  lastIndex?: SlotIndex;
}
type KeptValue<K extends keyof Kept> = NonNullable<Kept[K]> extends WeakMap<Node, infer V> ? V : never;
type Maps = {
  [K in keyof Kept]-?: NonNullable<Kept[K]> extends WeakMap<Node, unknown> ? K : never;
}[keyof Kept];
// What is kept for each filter while the cache is on; the last filter asked for is found first.
let kept: Map<CFIFilter | undefined, Kept> | null = null;
let lastKept: { filter: CFIFilter | undefined; kept: Kept } | null = null;

function keptFor(filter: CFIFilter | undefined): Kept | null {
  if (!kept) return null;
  if (lastKept && lastKept.filter === filter) return lastKept.kept;
  let found = kept.get(filter);
  if (!found) {
    found = {
      slots: new WeakMap(),
      path: new WeakMap(),
      parent: new WeakMap(),
      rejected: new WeakMap(),
      place: new WeakMap(),
      index: new WeakMap(),
      printed: new WeakMap(),
    };
    kept.set(filter, found);
  }
  lastKept = { filter, kept: found };
  return found;
}

/** Runs `make` with slots cached; the documents it reads must not change while it runs. */
export function withSlotCache<T>(make: () => T): T {
  if (kept) return make();
  kept = new Map();
  try {
    return make();
  } finally {
    kept = null;
    lastKept = null;
  }
}

const caching = (): boolean => kept !== null;

function memo<K extends Maps>(
  kind: K,
  node: Node,
  filter: CFIFilter | undefined,
  make: () => KeptValue<K>,
): KeptValue<K> {
  const cache = keptFor(filter)?.[kind] as WeakMap<Node, KeptValue<K>> | undefined;
  if (!cache) return make();
  let made = cache.get(node);
  if (made === undefined) cache.set(node, (made = make()));
  return made;
}

const slots = (node: Node, filter?: CFIFilter): Slot[] =>
  memo("slots", node, filter, () => makeSlots(node, filter));

interface SlotIndex {
  get(element: Element): number | undefined;
}

// Each element child's slot number; a long parent is otherwise searched once per child asked for.
// The k-th element among the model children is always slot 2k (see makeSlots).
const slotIndex = (node: Node, filter?: CFIFilter): SlotIndex =>
  memo("index", node, filter, () => {
    // Without a filter the model's elements are the element children, which the DOM lists itself.
    if (!filter) return new ElementOrder(node);
    const index = new Map<Element, number>();
    let elements = 0;
    for (const child of modelChildren(node, filter)) if (isElement(child)) index.set(child, 2 * ++elements);
    return index;
  });

/**
 * The slot numbers of a parent's element children, found by looking along the list from where the
 * last one was found: children are mostly asked for in order. Once the looking has cost a few
 * passes over the list, a map of them all answers the rest.
 */
class ElementOrder implements SlotIndex {
  readonly #elements: Element[] = [];
  #at = 0;
  #budget: number;
  #map: Map<Element, number> | null = null;

  constructor(parent: Node) {
    for (let child = (parent as ParentNode).firstElementChild; child; child = child.nextElementSibling)
      this.#elements.push(child);
    this.#budget = 4 * this.#elements.length + 64;
  }

  get(element: Element): number | undefined {
    const elements = this.#elements;
    if (this.#map) return this.#map.get(element);
    const n = elements.length;
    for (let i = this.#at; i < n; i++) if (elements[i] === element) return this.#found(i, i - this.#at);
    for (let i = 0; i < this.#at; i++) if (elements[i] === element) return this.#found(i, n - this.#at + i);
    this.#spend(n);
    return undefined;
  }

  #found(i: number, looked: number): number {
    this.#at = i;
    this.#spend(looked);
    return 2 * (i + 1);
  }

  #spend(looked: number): void {
    this.#budget -= looked;
    if (this.#budget >= 0) return;
    this.#map = new Map(this.#elements.map((e, i) => [e, 2 * (i + 1)]));
  }
}

function makeSlots(node: Node, filter?: CFIFilter): Slot[] {
  const result: Slot[] = ["before"];
  for (const child of modelChildren(node, filter)) {
    const odd = result.length % 2 === 1;
    if (isText(child)) {
      if (odd) result.push([child as Text]);
      else (result[result.length - 1] as Text[]).push(child as Text);
    } else {
      if (odd) result.push(result.length === 1 ? "first" : "empty");
      result.push(child as Element);
    }
  }
  if (result.length % 2 === 1) result.push(result.length === 1 ? "first" : "last");
  result.push("after");
  return result;
}

/** The node that holds a node in the model: its nearest ancestor that the filter does not skip. */
const modelParent = (node: Node, filter?: CFIFilter): Node | null =>
  memo("parent", node, filter, () => findModelParent(node, filter));

function findModelParent(node: Node, filter?: CFIFilter): Node | null {
  let parent = node.parentNode;
  while (parent && filter && isElement(parent) && filter(parent) === SKIP) parent = parent.parentNode;
  return parent;
}

// `root` is the document element of `node`'s document, so one node has one answer.
const rejectedAncestor = (node: Node, root: Node, filter?: CFIFilter): Node | null =>
  filter ? memo("rejected", node, filter, () => findRejectedAncestor(node, root, filter)) : null;

function findRejectedAncestor(node: Node, root: Node, filter?: CFIFilter): Node | null {
  if (!filter) return null;
  // While cached, the parent's answer (the outermost rejected node above) is asked for once.
  if (caching()) {
    if (node === root) return null;
    const above = node.parentNode ? rejectedAncestor(node.parentNode, root, filter) : null;
    return above ?? ((isElement(node) || isText(node)) && filter(node) === REJECT ? node : null);
  }
  let found: Node | null = null;
  for (let n: Node | null = node; n && n !== root; n = n.parentNode)
    if ((isElement(n) || isText(n)) && filter(n) === REJECT) found = n;
  return found;
}

// The returned steps are shared while paths are cached: callers copy them, never change them.
const elementPath = (element: Node, root: Element, filter?: CFIFilter): CFIStep[] =>
  memo("path", element, filter, () => makeElementPath(element, root, filter));

function makeElementPath(element: Node, root: Element, filter?: CFIFilter): CFIStep[] {
  const steps: CFIStep[] = [];
  for (let node: Node = element; node !== root;) {
    // While cached, the rest of the way up is the parent's kept path.
    if (caching() && node !== element) return [...elementPath(node, root, filter), ...steps];
    const parent = modelParent(node, filter);
    if (!parent) throw new CFIError("Node outside the document element");
    const index = caching()
      ? (slotIndex(parent, filter).get(node as Element) ?? -1)
      : slots(parent, filter).indexOf(node as Element);
    const step: CFIStep = { index };
    const id = isElement(node) ? node.getAttribute("id") : null;
    if (id) step.id = id;
    steps.unshift(step);
    node = parent;
  }
  return steps;
}

// A text node's slot in its model parent and the characters of its run before it.
function textPlace(container: Node, filter?: CFIFilter): TextPlace {
  const parent = modelParent(container, filter)!;
  const list = slots(parent, filter);
  const index = list.findIndex((s) => Array.isArray(s) && s.includes(container as Text));
  const run = list[index] as Text[];
  let before = 0;
  for (const text of run) {
    if (text === container) break;
    before += text.length;
  }
  return { parent, index, before };
}

function pointPath(container: Node, offset: number, root: Element, filter?: CFIFilter): CFIStep[] {
  const rejected = rejectedAncestor(container, root, filter);
  if (rejected) {
    const parent = rejected.parentNode!;
    return pointPath(parent, [...parent.childNodes].indexOf(rejected as ChildNode) + 1, root, filter);
  }
  if (isText(container)) {
    const { parent, index, before } = memo("place", container, filter, () => textPlace(container, filter));
    return [...elementPath(parent, root, filter), { index, offset: before + offset }];
  }
  if (container !== root && !root.contains(container))
    throw new CFIError("Node outside the document element");
  const list = slots(container, filter);
  const model = modelChildren(container, filter);
  // The first model node at or after the DOM offset decides the slot.
  const after = [...container.childNodes].slice(offset);
  const next = model.find((n) => after.some((a) => a === n || a.contains(n)));
  const base = elementPath(container, root, filter);
  if (!next) {
    const index = list.length - 2;
    const slot = list[index]!;
    return [...base, { index, offset: Array.isArray(slot) ? runLength(slot) : 0 }];
  }
  const index = list.findIndex((s) => s === next || (Array.isArray(s) && s.includes(next as Text)));
  if (isElement(next)) {
    const slot = list[index - 1]!;
    return [...base, { index: index - 1, offset: Array.isArray(slot) ? runLength(slot) : 0 }];
  }
  const run = list[index] as Text[];
  let chars = 0;
  for (const text of run) {
    if (text === next) break;
    chars += text.length;
  }
  return [...base, { index, offset: chars }];
}

const runLength = (run: Text[]): number => run.reduce((n, t) => n + t.length, 0);

/** The in-document CFI of a range (or of a collapsed range as a path). */
export function fromRange(range: Range, filter?: CFIFilter): string {
  const root = (range.startContainer.ownerDocument ?? (range.startContainer as Document)).documentElement;
  const start = pointPath(range.startContainer, range.startOffset, root, filter);
  if (range.collapsed) return wrap(pathToString([start]));
  const end = pointPath(range.endContainer, range.endOffset, root, filter);
  let common = 0;
  while (
    common < start.length - 1 &&
    common < end.length - 1 &&
    start[common]!.index === end[common]!.index &&
    start[common]!.offset === undefined &&
    end[common]!.offset === undefined
  )
    common++;
  return toString({
    parent: [start.slice(0, common)],
    start: [start.slice(common)],
    end: [end.slice(common)],
  });
}

// An element's printed path, or null where its texts take the general way (the element or one
// above is rejected or skipped, or it lies outside the document element).
function printedPath(element: Element, filter?: CFIFilter): string | null {
  const keptNow = keptFor(filter);
  const parent = element.parentNode;
  // A sibling of the last element printed from its parent: printed from the same path.
  if (keptNow && parent && parent === keptNow.lastParent) {
    const up = keptNow.lastUp;
    return up === null || up === undefined ? null : printedStep(element, up, filter, keptNow.lastIndex);
  }
  const cache = keptNow?.printed;
  const hit = cache?.get(element);
  if (hit !== undefined) return hit;
  // The document element is never kept: a kept element is another one.
  const root = element.ownerDocument.documentElement;
  // A skipped document element leaves its children to the document: the general way.
  const known = (e: Element) => (e === root ? (filter?.(root) === SKIP ? null : "") : cache?.get(e));
  // Mostly the parent is printed already (the paragraphs of one body).
  if (element !== root && parent && isElement(parent)) {
    const up = known(parent);
    if (up !== undefined) {
      const index = up === null ? undefined : slotIndex(parent, filter);
      if (keptNow) {
        keptNow.lastParent = parent;
        keptNow.lastUp = up;
        keptNow.lastIndex = index;
      }
      const printed = up === null ? null : printedStep(element, up, filter, index);
      cache?.set(element, printed);
      return printed;
    }
  }
  // The way up to the first element already printed, then printed from there down.
  const above: Element[] = [];
  let printed: string | null | undefined;
  for (let e: Element = element; (printed = known(e)) === undefined;) {
    above.push(e);
    const parent = e.parentNode;
    if (!parent || !isElement(parent)) {
      printed = null;
      break;
    }
    e = parent;
  }
  for (let i = above.length - 1; i >= 0; i--) {
    const e = above[i]!;
    if (printed !== null && printed !== undefined) printed = printedStep(e, printed, filter);
    cache?.set(e, printed ?? null);
  }
  return printed ?? null;
}

// An element's printed path from its parent's; null where the filter drops or flattens it.
function printedStep(
  element: Element,
  up: string,
  filter?: CFIFilter,
  slots = slotIndex(element.parentNode!, filter),
): string | null {
  const verdict = filter ? filter(element) : ACCEPT;
  if (verdict === REJECT || verdict === SKIP) return null;
  const index = slots.get(element) ?? -1;
  const id = element.getAttribute("id");
  return up + (index >= 0 ? `/${index}` : "") + (id ? `[${escape(id)}]` : "");
}

// A text node's slot and the characters of its run before it, in its parent's slots. A first
// child that the filter keeps begins the first run.
const placeIn = (parent: Element, text: Text, filter?: CFIFilter): TextPlace =>
  text.previousSibling === null
    ? { parent, index: 1, before: 0 }
    : memo("place", text, filter, () => {
        const list = slots(parent, filter);
        const index = list.findIndex((s) => Array.isArray(s) && s.includes(text));
        let before = 0;
        for (const t of (list[index] as Text[] | undefined) ?? []) {
          if (t === text) break;
          before += t.length;
        }
        return { parent, index, before };
      });

const keptText = (text: Text, filter?: CFIFilter): boolean => {
  const verdict = filter ? filter(text) : ACCEPT;
  return verdict !== REJECT && verdict !== SKIP;
};

function generalSpan(
  start: Text,
  startOffset: number,
  end: Text,
  endOffset: number,
  filter?: CFIFilter,
): string {
  const range = start.ownerDocument.createRange();
  range.setStart(start, startOffset);
  range.setEnd(end, endOffset);
  return fromRange(range, filter);
}

/**
 * The in-document CFI of the range from `startOffset` in the text node `start` to `endOffset` in
 * `end`, as `fromRange` gives it, without making the range: where both ends lie in texts of the
 * same parent that the filter keeps, it is the parent's path and the two text steps.
 */
export function fromTextSpan(
  start: Text,
  startOffset: number,
  end: Text,
  endOffset: number,
  filter?: CFIFilter,
): string {
  const inner = textSpanSteps(start, startOffset, end, endOffset, filter);
  return inner === null ? generalSpan(start, startOffset, end, endOffset, filter) : wrap(inner);
}

/**
 * The CFIs of text spans under a base (a section's CFI), as `underBase(base)` joins what
 * `fromTextSpan` gives: the base is unwrapped once and each CFI written in one go.
 */
export function textSpansUnder(
  base: string,
  filter?: CFIFilter,
): (start: Text, startOffset: number, end: Text, endOffset: number) => string {
  const head = unwrap(base);
  const join = underBase(base);
  return (start, startOffset, end, endOffset) => {
    const inner = textSpanSteps(start, startOffset, end, endOffset, filter);
    if (inner === null) return join(generalSpan(start, startOffset, end, endOffset, filter));
    return head ? `epubcfi(${head}!${inner})` : `epubcfi(${inner})`;
  };
}

// The inside of a text span's CFI where both ends lie in kept texts of one parent; null where it
// takes the general way.
function textSpanSteps(
  start: Text,
  startOffset: number,
  end: Text,
  endOffset: number,
  filter?: CFIFilter,
): string | null {
  const parent = start.parentNode;
  if (
    !parent ||
    !isElement(parent) ||
    end.parentNode !== parent ||
    (start === end && startOffset >= endOffset) ||
    !isText(start) ||
    !isText(end) ||
    startOffset < 0 ||
    startOffset > start.length ||
    endOffset < 0 ||
    endOffset > end.length ||
    !keptText(start, filter) ||
    (end !== start && !keptText(end, filter))
  )
    return null;
  const path = printedPath(parent, filter);
  if (path === null) return null;
  const from = placeIn(parent, start, filter);
  const to = start === end ? from : placeIn(parent, end, filter);
  // Ends in a node the range would put after its end take the general way.
  if (
    from.index < 0 ||
    from.index > to.index ||
    (from.index === to.index && start !== end && from.before >= to.before)
  )
    return null;
  return `${path},/${from.index}:${from.before + startOffset},/${to.index}:${to.before + endOffset}`;
}

/** Base CFIs of elements (for instance the spine's itemrefs of a package document). */
export function fromElements(elements: Element[]): string[] {
  // One slot list per parent for all of them: a spine of 20,000 items would otherwise list its
  // children once for every item.
  return withSlotCache(() =>
    elements.map((element) =>
      wrap(pathToString([elementPath(element, element.ownerDocument.documentElement)])),
    ),
  );
}

interface Point {
  node: Node;
  offset: number;
}

function pointIn(slot: Slot, parent: Node, step: CFIStep): Point {
  if (Array.isArray(slot)) {
    let chars = step.offset ?? 0;
    for (const text of slot) {
      if (chars <= text.length) return { node: text, offset: chars };
      chars -= text.length;
    }
    throw new CFIError("Character offset past the text");
  }
  const children = [...parent.childNodes];
  switch (slot) {
    case "before":
    case "first":
      return { node: parent, offset: 0 };
    case "after":
    case "last":
      return { node: parent, offset: children.length };
    case "empty":
    default:
      throw new CFIError("No node at step");
  }
}

function resolveSteps(doc: Document, steps: CFIStep[], filter?: CFIFilter, useIds = true): Point | Element {
  let node: Node = doc.documentElement;
  let from = 0;
  if (useIds) {
    for (let i = steps.length - 1; i >= 0; i--) {
      const id = steps[i]!.id;
      const element = id ? doc.getElementById(id) : null;
      if (element) {
        node = element;
        from = i + 1;
        break;
      }
    }
  }
  for (let i = from; i < steps.length; i++) {
    const step = steps[i]!;
    const list = slots(node, filter);
    const slot = list[step.index];
    if (slot === undefined) throw new CFIError("Step past the children");
    const last = i === steps.length - 1;
    if (isElementSlot(slot)) {
      if (last) return slot;
      node = slot;
      continue;
    }
    if (!last) throw new CFIError("Step below a text");
    if (slot === "empty") {
      const nextElement = list[step.index + 1] as Element;
      return { node, offset: [...node.childNodes].indexOf(nextElement) };
    }
    return pointIn(slot, node, step);
  }
  return node as Element;
}

const isElementSlot = (slot: Slot): slot is Element => typeof slot === "object" && !Array.isArray(slot);

function lastPart(path: CFIPath): CFIStep[] {
  return path[path.length - 1] ?? [];
}

/** The element (or point) a path of steps leads to, strictly; throws CFIError when it leads nowhere. */
export function toElement(doc: Document, steps: CFIStep[]): Element | null {
  const found = resolveSteps(doc, steps);
  return "nodeType" in found ? found : isElement(found.node) ? found.node : found.node.parentElement;
}

function setBoundary(range: Range, found: Point | Element, end: boolean): void {
  if ("nodeType" in found) {
    if (end) range.setEndAfter(found);
    else range.setStartBefore(found);
    return;
  }
  if (end) range.setEnd(found.node, found.offset);
  else range.setStart(found.node, found.offset);
}

function lenient(doc: Document, steps: CFIStep[], filter?: CFIFilter): Point | Element | null {
  for (let n = steps.length; n > 0; n--) {
    try {
      return resolveSteps(doc, steps.slice(0, n), filter, n === steps.length);
    } catch {
      // a shorter prefix next
    }
  }
  return null;
}

/**
 * The DOM range of a CFI in a document. Without a filter the CFI must resolve exactly (CFIError
 * otherwise); with a filter each end falls back to its longest resolvable prefix. Null for text
 * that is no CFI, or an end that resolves to nothing.
 */
export function toRange(doc: Document, cfi: string | ParsedCFI, filter?: CFIFilter): Range | null {
  const parsed = typeof cfi === "string" ? parse(cfi) : cfi;
  if (!parsed) return null;
  const [startPath, endPath] = fullPaths(parsed).map(lastPart) as [CFIStep[], CFIStep[]];
  const range = doc.createRange();
  if (!filter) {
    const start = resolveStrict(doc, startPath);
    setBoundary(range, start, false);
    if (isRange(parsed)) setBoundary(range, resolveStrict(doc, endPath), true);
    else range.collapse(true);
    return range;
  }
  const start = lenient(doc, startPath, filter);
  const end = isRange(parsed) ? lenient(doc, endPath, filter) : start;
  if (!start || !end) return null;
  setBoundary(range, start, false);
  if (isRange(parsed)) setBoundary(range, end, true);
  else range.collapse(true);
  return range;
}

function resolveStrict(doc: Document, steps: CFIStep[]): Point | Element {
  try {
    return resolveSteps(doc, steps);
  } catch (error) {
    if (steps.some((s) => s.id)) return resolveSteps(doc, steps, undefined, false);
    throw error;
  }
}

// ---------------------------------------------------------------- placeholders and legacy positions

export const fake = {
  fromIndex: (index: number): string => wrap(`/6/${2 * (index + 1)}`),
  toIndex: (steps: CFIStep[]): number => (steps[steps.length - 1]?.index ?? 2) / 2 - 1,
};

// The outside manager's positions are "epubcfi(/N/…)" with N = 2 × (spine index + 1) followed by a
// path from the document node (whose first step, /2, is the document element).
function fromDocumentPath(path: string): string {
  const inner = unwrap(path);
  return inner.startsWith("/2") && /^\/2(\/|$|\[)/.test(inner)
    ? inner.replace(/^\/2(\[[^\]]*\])?/, "")
    : inner;
}

export function fromCalibrePos(pos: string): string | null {
  const match = /^epubcfi\(\/(\d+)(\[[^\]]*\])?(.*)\)$/.exec(pos);
  if (!match) return null;
  const index = Number(match[1]) / 2 - 1;
  const rest = fromDocumentPath(match[3] ?? "");
  const cfi = rest ? joinIndir(fake.fromIndex(index), rest) : fake.fromIndex(index);
  return parse(cfi) ? cfi : null;
}

export function fromCalibreHighlight(highlight: {
  spine_index: number;
  start_cfi: string;
  end_cfi: string;
}): string | null {
  const start = parse(fromDocumentPath(highlight.start_cfi));
  const end = parse(fromDocumentPath(highlight.end_cfi));
  if (!start || !end || isRange(start) || isRange(end)) return null;
  const base = parse(fake.fromIndex(highlight.spine_index)) as CFIPath;
  const cfi = toString({ parent: [...base, []], start, end });
  return parse(cfi) ? cfi : null;
}

export const filters = { ACCEPT, REJECT, SKIP };

/** The node a path leads to (a text offset clamped to its text), or with `prefix` that of its longest resolvable prefix. */
export function nodeOfPath(
  doc: Document,
  steps: CFIStep[],
  prefix = false,
): { node: Node; offset: number } | null {
  for (let n = steps.length; n > 0; n--) {
    const part = steps.slice(0, n);
    const last = part[part.length - 1]!;
    try {
      const found = resolveSteps(doc, part);
      if ("nodeType" in found) return { node: found, offset: 0 };
      return found;
    } catch {
      const clamped = clampedText(doc, part, last);
      if (clamped) return clamped;
    }
    if (!prefix) return null;
  }
  return null;
}

function clampedText(doc: Document, steps: CFIStep[], last: CFIStep): { node: Node; offset: number } | null {
  if (last.offset === undefined) return null;
  try {
    const found = resolveSteps(doc, [...steps.slice(0, -1), { index: last.index }]);
    if ("nodeType" in found || !isText(found.node)) return null;
    const run = slots(found.node.parentNode!).find(
      (s) => Array.isArray(s) && s.includes(found.node as Text),
    ) as Text[];
    const text = run[run.length - 1]!;
    return { node: text, offset: Math.min(last.offset, text.length) };
  } catch {
    return null;
  }
}

/** The in-document steps of each end of a CFI (after its last indirection). */
export function endSteps(cfi: ParsedCFI): [CFIStep[], CFIStep[]] {
  return fullPaths(cfi).map(lastPart) as [CFIStep[], CFIStep[]];
}
