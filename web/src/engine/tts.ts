// The read-aloud segmenter: a section's body cut lazily into blocks, each block split into
// sentences or words with the platform's segmenter, given a named mark per segment and converted
// to SSML. The marks map back to DOM ranges for highlighting and for starting from a position.
import { mapTextOffset, type Matcher } from "./text";
import { Overlayer } from "./overlayer";

export const SSML_NS = "http://www.w3.org/2001/10/synthesis";
const XML_NS = "http://www.w3.org/XML/1998/namespace";
export const WORD_HIGHLIGHT = "wordHighlight";
export const WORD_HIGHLIGHT_COLOR = "rgba(107,121,251,0.4)";
export const TTS_TARGET_INTERSECTING = "tts-target-intersecting";

const BLOCKS = new Set(
  "article aside audio blockquote caption details dialog div dl dt dd figure footer form figcaption h1 h2 h3 h4 h5 h6 header hgroup hr li main math nav ol p pre section tr".split(
    " ",
  ),
);

export interface SSMLRule {
  name: string;
  pattern?: string | RegExp;
  skipNames?: string[];
}

type Walk = <T>(target: Range | Document | Node, matcher: Matcher<T>) => Iterable<T>;

export interface TTSRenderer {
  overlayer?: Overlayer | null;
  getContents?(): { doc: Document; index?: number; overlayer?: Overlayer | null }[];
  /** The reading area in the page's coordinates. */
  getBoundingClientRect?(): DOMRect;
}

type Side = "before" | "after";

export interface WordBoundary {
  charIndex: number;
  charLength?: number;
  plainText?: string;
  currentChar?: string;
}

/** Block ranges of a body: each from one block element's start to the next one's, produced lazily. */
export function* blockRanges(doc: Document): Generator<Range> {
  const body = doc.body ?? doc.documentElement;
  if (!body) return;
  const walker = doc.createTreeWalker(body, NodeFilter.SHOW_ELEMENT);
  const start = doc.createRange();
  start.selectNodeContents(body);
  start.collapse(true);
  let from = start;
  const piece = (to: Range | null) => {
    const range = doc.createRange();
    range.setStart(from.startContainer, from.startOffset);
    if (to) range.setEnd(to.startContainer, to.startOffset);
    else range.setEnd(body, body.childNodes.length);
    return range;
  };
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!BLOCKS.has((node as Element).localName.toLowerCase())) continue;
    const at = doc.createRange();
    at.setStartBefore(node);
    const range = piece(at);
    if (range.toString().trim()) yield range;
    from = at;
  }
  const last = piece(null);
  if (last.toString().trim()) yield last;
}

/** The taken blocks, a position in them and the lazy producer of further ones. */
class BlockList<T> {
  private readonly taken: T[] = [];
  private index = -1;
  private done = false;
  constructor(private readonly source: Iterator<T>) {}
  private take(): boolean {
    if (this.done) return false;
    const { value, done } = this.source.next();
    if (done) {
      this.done = true;
      return false;
    }
    this.taken.push(value);
    return true;
  }
  current(): T | undefined {
    return this.taken[this.index];
  }
  first(): T | undefined {
    if (!this.taken.length) this.take();
    this.index = 0;
    return this.taken[0];
  }
  last(): T | undefined {
    while (this.take());
    this.index = this.taken.length - 1;
    return this.taken[this.index];
  }
  prev(): T | undefined {
    if (this.index <= 0) return undefined;
    return this.taken[--this.index];
  }
  next(): T | undefined {
    if (this.index + 1 >= this.taken.length && !this.take()) return undefined;
    return this.taken[++this.index];
  }
  find(predicate: (value: T) => boolean): T | undefined {
    let i = this.taken.findIndex(predicate);
    while (i < 0 && this.take()) if (predicate(this.taken.at(-1)!)) i = this.taken.length - 1;
    if (i < 0) return undefined;
    this.index = i;
    return this.taken[i];
  }
}

/** "\r\n" as two blanks and lone "\r" or "\n" as one, so offsets stay aligned. */
export const normaliseSpeech = (text: string) => text.replace(/\r\n/g, "  ").replace(/[\r\n]/g, " ");

const ABBREVIATION = /(?:^|[^\p{L}])\p{Lu}\p{Ll}{1,5}\.\s*$/u;

/** Joins a segment ending in a capitalised abbreviation with a following capitalised one. */
export function joinAbbreviations(
  segments: { segment: string; index: number }[],
): { segment: string; index: number }[] {
  const out: { segment: string; index: number }[] = [];
  for (const s of segments) {
    const last = out.at(-1);
    if (last && ABBREVIATION.test(last.segment) && /^\s*\p{Lu}/u.test(s.segment)) last.segment += s.segment;
    else out.push({ ...s });
  }
  return out;
}

function languageOf(range: Range): string {
  let node: Node | null = range.commonAncestorContainer;
  for (; node; node = node.parentNode) {
    if (node.nodeType !== Node.ELEMENT_NODE) continue;
    const e = node as Element;
    const lang = e.getAttribute("lang") ?? e.getAttributeNS(XML_NS, "lang") ?? e.getAttribute("xml:lang");
    if (lang) return lang.split(/[-_]/)[0]!;
  }
  return "en";
}

export interface SegmentedBlock {
  ssml: XMLDocument;
  marks: Map<string, Range>;
}

/** Splits a block into marked segments and converts its clone to SSML. */
export function segmentBlock(
  range: Range,
  walk: Walk,
  granularity: "word" | "sentence",
  rules: SSMLRule[],
): SegmentedBlock {
  const lang = languageOf(range);
  const marks = new Map<string, Range>();
  const starts: number[] = [];
  const iterable = walk(range, function* (strs, makeRange) {
    const text = normaliseSpeech(strs.join(""));
    let segmenter: Intl.Segmenter;
    try {
      segmenter = new Intl.Segmenter(lang, { granularity });
    } catch {
      segmenter = new Intl.Segmenter("en", { granularity });
    }
    let pieces = [...segmenter.segment(text)];
    if (granularity === "word") pieces = pieces.filter((s) => s.isWordLike);
    const segments = granularity === "sentence" ? joinAbbreviations(pieces) : pieces;
    const ends: number[] = [];
    for (const s of strs) ends.push((ends.at(-1) ?? 0) + s.length);
    const locate = (offset: number, isEnd: boolean): [number, number] => {
      const i = ends.findIndex((end) => (isEnd ? offset <= end : offset < end));
      const index = i < 0 ? strs.length - 1 : i;
      return [index, offset - (ends[index]! - strs[index]!.length)];
    };
    for (const { segment, index } of segments) {
      const trimmed = segment.trimEnd();
      if (!trimmed.trim()) continue;
      const [si, so] = locate(index, false);
      const [ei, eo] = locate(index + trimmed.length, true);
      starts.push(index);
      yield makeRange(si, so, ei, eo);
    }
  });
  for (const segmentRange of iterable) marks.set(String(marks.size), segmentRange);
  const clone = range.cloneContents();
  insertMarks(clone, starts);
  return { ssml: toSSML(clone, lang, rules), marks };
}

function insertMarks(fragment: DocumentFragment, starts: number[]): void {
  const nodes: Text[] = [];
  const walker = (fragment.ownerDocument ?? document).createTreeWalker(
    fragment,
    NodeFilter.SHOW_TEXT | NodeFilter.SHOW_CDATA_SECTION | NodeFilter.SHOW_ELEMENT,
    {
      acceptNode: (node) =>
        node.nodeType === Node.ELEMENT_NODE
          ? ["script", "style"].includes((node as Element).localName.toLowerCase())
            ? NodeFilter.FILTER_REJECT
            : NodeFilter.FILTER_SKIP
          : NodeFilter.FILTER_ACCEPT,
    },
  );
  for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n as Text);
  const lengths = nodes.map((n) => (n.nodeValue ?? "").length);
  const ends: number[] = [];
  for (const length of lengths) ends.push((ends.at(-1) ?? 0) + length);
  const doc = fragment.ownerDocument;
  for (let m = starts.length - 1; m >= 0; m--) {
    const offset = starts[m]!;
    const i = ends.findIndex((end) => offset < end);
    if (i < 0) continue;
    const node = nodes[i]!;
    // Marks go in from the last, so a split node keeps its first part under its original start.
    const local = offset - (ends[i]! - lengths[i]!);
    const mark = doc.createElement("vellis-mark");
    mark.setAttribute("data-name", String(m));
    const after = local > 0 ? node.splitText(local) : node;
    after.parentNode!.insertBefore(mark, after);
  }
}

/** Converts a marked clone to an SSML `speak` document, walking it without recursion. */
export function toSSML(fragment: DocumentFragment | Element, lang: string, rules: SSMLRule[]): XMLDocument {
  const ssml = document.implementation.createDocument(SSML_NS, "speak", null);
  const speak = ssml.documentElement;
  speak.setAttribute("version", "1.1");
  speak.setAttributeNS(XML_NS, "xml:lang", lang);
  const skip = new Set(rules.flatMap((r) => r.skipNames ?? []).map((n) => n.toLowerCase()));
  const stack: [Node, Element, string | null][] = [...fragment.childNodes]
    .reverse()
    .map((n) => [n, speak, null]);
  while (stack.length) {
    const [node, parent, alphabet] = stack.pop()!;
    if (node.nodeType === Node.TEXT_NODE || node.nodeType === Node.CDATA_SECTION_NODE) {
      parent.append(ssml.createTextNode(node.nodeValue ?? ""));
      continue;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) continue;
    const element = node as Element;
    const name = element.localName.toLowerCase();
    if (skip.has(name)) continue;
    let target = parent;
    const inherited = element.getAttributeNS(SSML_NS, "alphabet") ?? alphabet;
    if (name === "vellis-mark") {
      const mark = ssml.createElementNS(SSML_NS, "mark");
      mark.setAttribute("name", element.getAttribute("data-name") ?? "");
      parent.append(mark);
      continue;
    } else if (name === "br") {
      parent.append(ssml.createElementNS(SSML_NS, "break"));
      continue;
    } else if (element.hasAttributeNS(SSML_NS, "ph")) {
      target = ssml.createElementNS(SSML_NS, "phoneme");
      if (inherited) target.setAttribute("alphabet", inherited);
      target.setAttribute("ph", element.getAttributeNS(SSML_NS, "ph")!);
      parent.append(target);
    } else if (name === "em" || name === "strong") {
      target = ssml.createElementNS(SSML_NS, "emphasis");
      parent.append(target);
    }
    const children = [...element.childNodes];
    for (let i = children.length - 1; i >= 0; i--) stack.push([children[i]!, target, inherited]);
  }
  return ssml;
}

/** The SSML as speech text: optionally from a mark on, the rules' patterns removed ("links" last). */
export function speechText(ssml: XMLDocument, rules: SSMLRule[], fromMark?: string): string {
  let doc = ssml;
  if (fromMark !== undefined) {
    doc = ssml.cloneNode(true) as XMLDocument;
    const mark = [...doc.getElementsByTagNameNS(SSML_NS, "mark")].find(
      (m) => m.getAttribute("name") === fromMark,
    );
    for (let node: Node | null = mark ?? null; node && node !== doc.documentElement; node = node.parentNode)
      while (node.previousSibling) node.previousSibling.remove();
  }
  let text = new XMLSerializer().serializeToString(doc);
  const ordered = [...rules.filter((r) => r.name !== "links"), ...rules.filter((r) => r.name === "links")];
  for (const { pattern } of ordered) {
    if (pattern === undefined || pattern === "") continue;
    text =
      typeof pattern === "string"
        ? text.split(pattern).join("")
        : text.replace(pattern.global ? pattern : new RegExp(pattern.source, pattern.flags + "g"), "");
  }
  return text;
}

export class TTS {
  private blocks: BlockList<Range>;
  private marks = new Map<string, Range>();
  private ssml: XMLDocument | null = null;
  private mark: string | null = null;
  private lastWordIndex = 0;
  private visible = true;
  private suppressed = false;
  private observer: IntersectionObserver | null = null;
  private observed: Element | null = null;
  private rules: SSMLRule[];
  private remembered: { intersecting: boolean; sectionIndex?: number; doc?: Document } | null = null;

  constructor(
    readonly doc: Document,
    private readonly walk: Walk,
    private readonly highlight: (range: Range) => void,
    private readonly granularity: "word" | "sentence" = "word",
    private readonly renderer: TTSRenderer | null = null,
    options: { ssmlRules?: SSMLRule[] } = {},
  ) {
    this.rules = options.ssmlRules ?? [];
    this.blocks = new BlockList(blockRanges(doc));
  }

  private use(range: Range | undefined, resetMark = true): boolean {
    if (!range) return false;
    const block = segmentBlock(range, this.walk, this.granularity, this.rules);
    this.ssml = block.ssml;
    this.marks = block.marks;
    if (resetMark) this.mark = null;
    this.lastWordIndex = 0;
    return true;
  }

  private text(fromMark?: string): string | undefined {
    return this.ssml ? speechText(this.ssml, this.rules, fromMark) : undefined;
  }

  start(): string | undefined {
    if (!this.use(this.blocks.first())) return undefined;
    if (!this.marks.size) return this.next();
    return this.text();
  }

  resume(): string | undefined {
    if (!this.ssml) return this.next();
    return this.mark !== null ? this.text(this.mark) : this.next();
  }

  next(paint = false, keep = false): string | undefined {
    this.suppressed = keep;
    const range = this.blocks.next();
    if (!this.use(range, !keep)) return undefined;
    if (paint && range) this.highlight(range);
    return this.text();
  }

  prev(paint = false, keep = false): string | undefined {
    this.suppressed = keep;
    const range = this.blocks.prev();
    if (!this.use(range, !keep)) return undefined;
    if (paint && range) this.highlight(range);
    return this.text();
  }

  nextSentence(): string | undefined {
    const next = this.mark === null ? 0 : Number(this.mark) + 1;
    if (this.ssml && this.marks.has(String(next))) {
      this.setMark(String(next));
      return this.text(String(next));
    }
    const text = this.next();
    if (text === undefined) return undefined;
    if (this.marks.has("0")) this.setMark("0");
    return text;
  }

  prevSentence(last = false): string | undefined {
    const previous = this.mark === null ? -1 : Number(this.mark) - 1;
    if (this.ssml && previous >= 0) {
      this.setMark(String(previous));
      return this.text(String(previous));
    }
    if (!this.use(last ? this.blocks.last() : this.blocks.prev())) return undefined;
    const lastMark = String(this.marks.size - 1);
    if (this.marks.size) this.setMark(lastMark);
    return this.text(this.marks.size ? lastMark : undefined);
  }

  from(range: Range, paint = false, { highlight = true } = {}): string | undefined {
    try {
      this.suppressed = !highlight;
      const block = this.blocks.find(
        (b) =>
          b.startContainer.ownerDocument === range.startContainer.ownerDocument &&
          b.compareBoundaryPoints(Range.START_TO_END, range) >= 0,
      );
      if (!this.use(block)) return undefined;
      const name = [...this.marks].find(
        ([, r]) => r.compareBoundaryPoints(Range.START_TO_START, range) >= 0,
      )?.[0];
      if (name === undefined) return this.text();
      if (paint && highlight) this.setMark(name);
      else this.mark = name;
      return this.text(name);
    } catch (error) {
      console.warn(error);
      return undefined;
    }
  }

  setMark(name: string): Range | undefined {
    const range = this.marks.get(name);
    if (!range) return undefined;
    const changed = this.mark !== name;
    this.mark = name;
    if (changed && this.visible) this.highlight(range.cloneRange());
    this.lastWordIndex = 0;
    this.fireTtsTargetIntersecting(this.visible);
    const parent = range.startContainer.parentElement;
    if (parent) this.listenTargetInViewport(parent);
    return range;
  }

  getCurrentRange(): Range | undefined {
    return this.marks.get(this.mark ?? "0")?.cloneRange();
  }

  resetLastVoiceTextIndex(): void {
    this.lastWordIndex = 0;
  }

  updateConfigs({ ssmlRules }: { ssmlRules?: SSMLRule[] }): void {
    if (ssmlRules) this.rules = ssmlRules;
  }

  setHighlightWords(mark: string, word: WordBoundary): (() => void) | undefined {
    const range = this.marks.get(mark);
    return range ? this.setHighlightWordsByRange(range, word) : undefined;
  }

  /** Draws the spoken word, sought in the sentence from the last found position on. */
  setHighlightWordsByRange(range: Range | null | undefined, word: WordBoundary): (() => void) | undefined {
    if (!range || word.charIndex === -1) return undefined;
    try {
      const spoken = normaliseSpeech(
        word.currentChar ??
          (word.plainText ?? "").slice(word.charIndex, word.charIndex + (word.charLength ?? 0)),
      );
      if (!spoken) return undefined;
      const text = normaliseSpeech(range.toString());
      const at = text.indexOf(spoken, this.lastWordIndex);
      if (at < 0) return undefined;
      const span = mapTextOffset(range, at, spoken.length);
      if (!span) return undefined;
      const wordRange = range.startContainer.ownerDocument!.createRange();
      wordRange.setStart(span.startNode, span.startNodeOffset);
      wordRange.setEnd(span.node, span.offset);
      if (normaliseSpeech(wordRange.toString()) !== spoken) return undefined;
      this.lastWordIndex = at + spoken.length;
      const overlayer = this.overlayer();
      overlayer?.add(WORD_HIGHLIGHT, wordRange, Overlayer.highlight, {
        color: WORD_HIGHLIGHT_COLOR,
        opacity: 1,
      });
      return () => overlayer?.remove(WORD_HIGHLIGHT);
    } catch (error) {
      console.warn(error);
      return undefined;
    }
  }

  private overlayer(): Overlayer | null {
    const content = this.renderer?.getContents?.().find((c) => c.doc === this.doc);
    return content?.overlayer ?? this.renderer?.overlayer ?? null;
  }

  fireTtsTargetIntersecting(intersecting: boolean, remember = false, dir?: Side): void {
    if (this.suppressed && !remember) return;
    // A remembered state is told to the document shown now: the segmenter's own may be gone.
    const doc = (remember && this.remembered?.doc) || this.doc;
    doc.dispatchEvent(
      new CustomEvent(TTS_TARGET_INTERSECTING, {
        detail: {
          intersecting,
          sectionIndex: this.remembered?.sectionIndex,
          dir: intersecting ? undefined : dir,
          range: this.getCurrentRange(),
          mark: this.mark,
        },
      }),
    );
  }

  /** The view tells the segmenter that another section is shown. */
  setTargetIntersecting(detail: {
    intersecting: boolean;
    sectionIndex: number;
    doc: Document;
    dir?: Side;
  }): void {
    this.remembered = detail;
    this.visible = detail.intersecting;
    this.fireTtsTargetIntersecting(detail.intersecting, true, detail.dir);
  }

  // Whether the reading area has moved past the target. The target's rectangle is in its section
  // frame's coordinates, which in a paginated section span every page; so both are compared in
  // the page's coordinates, along the axis on which the target lies outside, and forwards is down
  // or, across, the way lines advance (leftwards for right-to-left text and vertical-rl).
  private sideOf(element: Element): Side {
    const view = this.doc.defaultView;
    const frame = view?.frameElement?.getBoundingClientRect();
    const own = element.getBoundingClientRect();
    const x = own.left + own.width / 2 + (frame?.left ?? 0);
    const y = own.top + own.height / 2 + (frame?.top ?? 0);
    const area = this.renderer?.getBoundingClientRect?.() ?? {
      left: 0,
      top: 0,
      width: view?.innerWidth ?? 0,
      height: view?.innerHeight ?? 0,
    };
    const dx = (x - (area.left + area.width / 2)) / Math.max(1, area.width);
    const dy = (y - (area.top + area.height / 2)) / Math.max(1, area.height);
    if (Math.abs(dy) >= Math.abs(dx)) return dy < 0 ? "before" : "after";
    const style = view?.getComputedStyle(element);
    const leftwards =
      style?.writingMode === "vertical-rl" ||
      (!style?.writingMode.startsWith("vertical") && style?.direction === "rtl");
    return (leftwards ? dx > 0 : dx < 0) ? "before" : "after";
  }

  listenTargetInViewport(element: Element): void {
    if (this.observed === element) return;
    this.destroyObserver();
    const Observer = this.doc.defaultView?.IntersectionObserver;
    if (!Observer) return;
    this.observed = element;
    this.observer = new Observer(
      (entries) => {
        for (const entry of entries) {
          if (entry.isIntersecting) {
            this.visible = true;
            const range = this.getCurrentRange();
            if (range) this.highlight(range);
            this.fireTtsTargetIntersecting(true);
          } else {
            this.visible = false;
            this.fireTtsTargetIntersecting(false, false, this.sideOf(entry.target));
          }
        }
      },
      { threshold: 0.5 },
    );
    this.observer.observe(element);
  }

  private destroyObserver(): void {
    this.observer?.disconnect();
    this.observer = null;
    this.observed = null;
  }

  destroyObserve(): void {
    this.destroyObserver();
    const first = this.renderer?.getContents?.()[0]?.doc;
    first?.dispatchEvent(new CustomEvent(TTS_TARGET_INTERSECTING, { detail: { intersecting: true } }));
  }

  destroy(): void {
    this.destroyObserve();
  }
}
