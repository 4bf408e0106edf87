// The PDF paragraph layer's state and drawing: which paragraph, sentence and word of which page is
// being read, the boxes drawn for them over the page, and the book operations read-aloud calls.
import {
  ParagraphStore,
  advanceNonSpace,
  displayBlocks,
  findSentence,
  readableEnd,
  toBox,
  toPageSize,
  type Box,
  type TextCharacter,
  type TextModel,
} from "./pdfParagraphs";
import type { PdfBook } from "./pdf";

export interface BoxSettings {
  paragraphBoxEnabled: boolean;
  paragraphSplitEnabled: boolean;
  paragraphSplitExpandEnabled: boolean;
  boxBackgroundOnly: boolean;
  characterBoxEnabled: boolean;
  skipPunctuationCharacterBox: boolean;
}

export const DEFAULT_BOX_SETTINGS: BoxSettings = {
  paragraphBoxEnabled: false,
  paragraphSplitEnabled: true,
  paragraphSplitExpandEnabled: true,
  boxBackgroundOnly: false,
  characterBoxEnabled: false,
  skipPunctuationCharacterBox: true,
};

export interface HighlightState {
  blocks: Set<number>;
  characters: Set<number>;
  segments: Set<string>;
}

const emptyState = (): HighlightState => ({ blocks: new Set(), characters: new Set(), segments: new Set() });
const segmentKey = (blockIndex: number, segmentIndex: number) => `${blockIndex}:${segmentIndex}`;
const PUNCTUATION_ONLY = /^[\p{P}\p{S}\s]+$/u;
const LETTERS_OR_DIGITS = /^[\p{L}\p{N}]+$/u;
const WORD_NEAR = 4;

/** Groups character boxes into lines: boxes overlapping vertically by more than 0 and by at least
 * half the smaller height share a line; each line is the union of its boxes. */
export function groupLines(boxes: Box[]): Box[] {
  const lines: Box[] = [];
  for (const [x1, y1, x2, y2] of boxes) {
    const line = lines.find(([, ly1, , ly2]) => {
      const overlap = Math.min(ly2, y2) - Math.max(ly1, y1);
      return overlap > 0 && overlap >= Math.min(ly2 - ly1, y2 - y1) / 2;
    });
    if (line) {
      line[0] = Math.min(line[0], x1);
      line[1] = Math.min(line[1], y1);
      line[2] = Math.max(line[2], x2);
      line[3] = Math.max(line[3], y2);
    } else lines.push([x1, y1, x2, y2]);
  }
  return lines;
}

/** The text of a word in a sentence, or null when it is empty or only punctuation. */
export function wordOf(sentence: string, charIndex: number, charLength: number): string | null {
  const word = sentence.slice(charIndex, charIndex + Math.max(1, charLength));
  return word.trim() && !PUNCTUATION_ONLY.test(word) ? word : null;
}

/** The characters a word at [start, end) of the page text covers, else the nearest one within
 * four positions. */
export function charactersOfSpan(characters: TextCharacter[], start: number, end: number): TextCharacter[] {
  const covered = characters.filter((c) => c.start < end && c.end > start);
  if (covered.length) return covered;
  let best: TextCharacter | null = null;
  let bestDistance = Infinity;
  for (const c of characters) {
    const distance = c.end <= start ? start - c.end + 1 : c.start >= end ? c.start - end + 1 : 0;
    if (distance <= WORD_NEAR && distance < bestDistance) [best, bestDistance] = [c, distance];
  }
  return best ? [best] : [];
}

// Expansion: a sentence's lines grow by 4 layout units sideways and by a share of their height up
// and down (20 % for the group, 25 % for the hover rectangle).
const EXPAND_SIDE = 4;
const EXPAND_GROUP = 0.2;
const EXPAND_HOVER = 0.25;

const grown = ([x1, y1, x2, y2]: Box, share: number): Box => {
  const dy = (y2 - y1) * share;
  return [x1 - EXPAND_SIDE, y1 - dy, x2 + EXPAND_SIDE, y2 + dy];
};
const contains = ([x1, y1, x2, y2]: Box, x: number, y: number) => x >= x1 && x <= x2 && y >= y1 && y <= y2;

/** A drawn paragraph box: its hover key (segment key, else the block index) and its rectangles in
 * layout units. */
interface DrawnBox {
  element: HTMLElement;
  blockIndex: number;
  segment: number | null;
  key: string;
  box: Box;
  hover: Box;
}

interface DrawnPage {
  doc: Document;
  layer: HTMLElement;
  boxes: DrawnBox[];
  groups: Map<string, HTMLElement>;
  characters: { element: HTMLElement; blockIndex: number; start: number; active: boolean }[];
  /** Pointer-to-layout scale factors. */
  scale: [number, number];
}

/** The continuation whose end is hovered: the partner end is marked on the other page. */
interface HoveredContinuation {
  relation: "from" | "to";
  sourcePage: number;
  partnerPage: number;
  partnerKey: string;
}

/** The PDF book's paragraph layer: layouts, highlights and drawing. */
export class ParagraphLayer {
  readonly store: ParagraphStore;
  settings: BoxSettings = { ...DEFAULT_BOX_SETTINGS };
  #states = new Map<number, HighlightState>();
  #drawn = new Map<number, DrawnPage>();
  #hovered = new Map<number, string>();
  #hoveredContinuation: HoveredContinuation | null = null;
  #pointers = new Map<number, { x: number; y: number } | null>();
  #listening = new WeakSet<Document>();
  #redraw: (pages: number[]) => void;
  clickHandler: ((detail: { sectionIndex: number; textOffset: number }) => void) | null = null;

  constructor(pageCount: number, redraw: (pages: number[]) => void) {
    this.#redraw = redraw;
    this.store = new ParagraphStore(pageCount, redraw);
  }

  state(page: number): HighlightState {
    let state = this.#states.get(page);
    if (!state) this.#states.set(page, (state = emptyState()));
    return state;
  }

  setSettings(settings: Partial<BoxSettings>): void {
    const before = this.settings.skipPunctuationCharacterBox;
    for (const [key, value] of Object.entries(settings))
      if (key in this.settings && typeof value === "boolean") this.settings[key as keyof BoxSettings] = value;
    if (this.settings.skipPunctuationCharacterBox !== before)
      for (const s of this.#states.values()) s.characters.clear();
    this.#redraw([...Array(this.store.pageCount).keys()]);
  }

  clear(): void {
    const pages = [...this.#states.keys()];
    this.#states.clear();
    this.#redraw(pages);
  }

  // Makes one paragraph (and its sentence) the only active ones of a page.
  #activate(page: number, model: TextModel, start: number, end: number): number | null {
    const paragraph = model.paragraphs.find((p) => p.start < end && p.end > start);
    if (!paragraph) return null;
    const state = this.state(page);
    state.blocks = new Set([paragraph.blockIndex]);
    state.characters.clear();
    const segment = model.segments.find(
      (s) => s.blockIndex === paragraph.blockIndex && s.start < end && s.end > start,
    );
    state.segments = new Set(segment ? [segmentKey(segment.blockIndex, segment.segmentIndex)] : []);
    return paragraph.blockIndex;
  }

  #clearOthers(keep: number[]): number[] {
    const cleared: number[] = [];
    for (const [page, state] of this.#states)
      if (!keep.includes(page) && (state.blocks.size || state.segments.size || state.characters.size)) {
        this.#states.set(page, emptyState());
        cleared.push(page);
      }
    return cleared;
  }

  /** The text of a page joined with the next one when its last paragraph continues there. */
  joined(page: number): { text: string; breakOffset: number; next: TextModel } | null {
    const model = this.store.model(page);
    const next = this.store.model(page + 1);
    if (!model || !next || !model.paragraphs.length || !next.paragraphs.length) return null;
    const last = model.paragraphs[model.paragraphs.length - 1]!;
    if (!this.store.continuationFrom(page, last.blockIndex)) return null;
    const first = readableEnd(model);
    return {
      text: model.text.slice(0, first) + next.text.slice(0, next.paragraphs[0]!.end),
      breakOffset: first,
      next,
    };
  }

  highlightParagraph(
    pageIndex: number,
    textOffset: number,
    sentence: string,
  ): { pageIndex: number; matchedOffset: number; blockIndex: number } | null {
    for (const page of [pageIndex - 1, pageIndex]) {
      const joined = this.joined(page);
      if (!joined) continue;
      const expected = page === pageIndex ? textOffset : joined.breakOffset + textOffset;
      const match =
        findSentence(joined.text, sentence, expected) ?? findSentence(joined.text, sentence, expected, true);
      if (!match || match.start >= joined.breakOffset || match.end <= joined.breakOffset) continue;
      const model = this.store.model(page)!;
      const blockIndex = this.#activate(page, model, match.start, joined.breakOffset);
      this.#activate(page + 1, joined.next, 0, match.end - joined.breakOffset);
      if (blockIndex === null) continue;
      this.#redraw([...this.#clearOthers([page, page + 1]), page, page + 1]);
      return { pageIndex: page, matchedOffset: match.start, blockIndex };
    }
    const candidates: [number, (m: TextModel) => number][] = [
      [pageIndex, () => textOffset],
      [pageIndex - 1, (m) => readableEnd(m)],
      [pageIndex + 1, () => 0],
    ];
    for (const prefix of [false, true])
      for (const [page, near] of candidates) {
        const model = this.store.model(page);
        if (!model) continue;
        const match = findSentence(model.text, sentence, near(model), prefix);
        if (!match) continue;
        const blockIndex = this.#activate(page, model, match.start, match.end);
        if (blockIndex === null) continue;
        this.#redraw([...this.#clearOthers([page]), page]);
        return { pageIndex: page, matchedOffset: match.start, blockIndex };
      }
    return null;
  }

  highlightWord(
    pageIndex: number,
    textOffset: number,
    sentence: string,
    charIndex: number,
    charLength: number,
  ): { pageIndex: number; blockIndex: number } | false {
    const word = wordOf(sentence, charIndex, charLength);
    const model = this.store.model(pageIndex);
    if (!word || !model) return false;
    const located = findSentence(model.text, sentence, textOffset, true);
    const sentenceStart = located?.start ?? textOffset;
    const joined = this.joined(pageIndex);
    const text = joined ? joined.text : model.text;
    const before = sentence.slice(0, charIndex).replace(/\s+/g, "").length;
    let start = advanceNonSpace(text, sentenceStart, before);
    while (start < text.length && /\s/.test(text[start]!)) start++;
    const end = advanceNonSpace(text, start, word.replace(/\s+/g, "").length);
    if (PUNCTUATION_ONLY.test(text.slice(start, end))) return false;
    const breakAt = joined?.breakOffset ?? Infinity;
    const parts: [number, TextModel, number, number][] = [];
    if (start >= breakAt) parts.push([pageIndex + 1, joined!.next, start - breakAt, end - breakAt]);
    else {
      parts.push([pageIndex, model, start, Math.min(end, breakAt)]);
      if (end > breakAt) parts.push([pageIndex + 1, joined!.next, 0, end - breakAt]);
    }
    const [page, pageModel, s, e] = parts[0]!;
    const characters = charactersOfSpan(pageModel.characters, s, e);
    if (!characters.length) return false;
    const first = characters[0]!;
    const segment = pageModel.segments.find(
      (g) => g.blockIndex === first.blockIndex && g.start <= first.start && g.end > first.start,
    );
    const state = this.state(page);
    const ids = new Set(characters.map((c) => c.index));
    const key = segment ? segmentKey(segment.blockIndex, segment.segmentIndex) : null;
    const unchanged =
      parts.length === 1 &&
      sameSet(state.characters, ids) &&
      (!key || state.segments.has(key)) &&
      [...this.#states].every(([p, st]) => p === page || !st.characters.size);
    if (unchanged) return { pageIndex: page, blockIndex: first.blockIndex };
    state.characters = ids;
    state.blocks = new Set([first.blockIndex]);
    if (key) state.segments = new Set([key]);
    const touched = [page];
    for (const [p, st] of this.#states)
      if (p !== page && st.characters.size) {
        st.characters.clear();
        touched.push(p);
      }
    if (parts[1]) {
      const [nextPage, nextModel, ns, ne] = parts[1];
      this.state(nextPage).characters = new Set(
        charactersOfSpan(nextModel.characters, ns, ne).map((c) => c.index),
      );
      touched.push(nextPage);
    }
    this.#redraw([...new Set(touched)]);
    return { pageIndex: page, blockIndex: first.blockIndex };
  }

  /** Draws a page's layer: paragraph (or sentence-line) boxes, expansion groups and character boxes. */
  draw(doc: Document, layer: HTMLElement, index: number, viewport: { width: number; height: number }): void {
    const { settings } = this;
    layer.style.width = `${viewport.width}px`;
    layer.style.height = `${viewport.height}px`;
    layer.dataset.paragraphBoxes = settings.paragraphBoxEnabled ? "on" : "off";
    layer.dataset.backgroundOnly = settings.boxBackgroundOnly ? "on" : "off";
    layer.dataset.characterBoxes = settings.characterBoxEnabled ? "on" : "off";
    layer.replaceChildren();
    this.#drawn.delete(index);
    this.#listen(doc, index);
    const page = this.store.page(index);
    const size = page && toPageSize(page.page_size);
    const model = this.store.model(index);
    if (!page || !size || !model) return;
    const sx = viewport.width / size[0];
    const sy = viewport.height / size[1];
    const state = this.state(index);
    const expand = settings.paragraphSplitEnabled && settings.paragraphSplitExpandEnabled;
    layer.dataset.expansion = expand ? "on" : "off";
    const place = (element: HTMLElement, [x1, y1, x2, y2]: Box) => {
      element.style.cssText = `position:absolute;left:${x1 * sx}px;top:${y1 * sy}px;width:${(x2 - x1) * sx}px;height:${(y2 - y1) * sy}px`;
    };
    const drawn: DrawnPage = { doc, layer, boxes: [], groups: new Map(), characters: [], scale: [sx, sy] };
    const ends = this.#continuationEnds(index, model);
    const groups: HTMLElement[] = [];
    const activeBoxes: Box[] = [];
    displayBlocks(page).forEach((block, blockIndex) => {
      const bbox = toBox(block.bbox);
      if (!bbox) return;
      const segments = model.segments.filter((s) => s.blockIndex === blockIndex);
      const pieces: { box: Box; segment: number | null }[] = [];
      if (!settings.paragraphSplitEnabled || !segments.length) pieces.push({ box: bbox, segment: null });
      else
        for (const s of segments) {
          const boxes = model.characters.filter(
            (c) => c.blockIndex === blockIndex && c.start >= s.start && c.end <= s.end,
          );
          const lines = boxes.length ? groupLines(boxes.map((c) => [...c.bbox] as Box)) : [bbox];
          for (const box of lines) pieces.push({ box, segment: s.segmentIndex });
          if (!expand) continue;
          const key = segmentKey(blockIndex, s.segmentIndex);
          const group = doc.createElement("div");
          group.className = "pdfParagraphHoverExpansionGroup";
          group.dataset.segmentKey = key;
          if (state.segments.has(key)) group.classList.add("pdfParagraphHoverExpansionGroupActive");
          for (const line of lines) {
            const rect = doc.createElement("div");
            place(rect, grown(line, EXPAND_GROUP));
            group.append(rect);
          }
          drawn.groups.set(key, group);
          groups.push(group);
        }
      for (const { box, segment } of pieces) {
        const element = doc.createElement("div");
        element.className = "pdfParagraphBox";
        element.dataset.blockIndex = String(blockIndex);
        const key = segment === null ? String(blockIndex) : segmentKey(blockIndex, segment);
        if (segment !== null) {
          element.dataset.segmentIndex = String(segment);
          element.dataset.segmentKey = key;
        }
        const expanded = expand && segment !== null;
        const active =
          segment !== null && state.segments.size ? state.segments.has(key) : state.blocks.has(blockIndex);
        let shown = box;
        if (active) {
          element.classList.add("pdfParagraphBoxActive");
          if (state.characters.size) element.classList.add("pdfParagraphBoxOutlineOnly");
          if (expanded) {
            element.classList.add("pdfParagraphBoxActiveExpanded");
            shown = grown(box, EXPAND_GROUP);
          }
          activeBoxes.push(shown);
        }
        if (ends.has(key)) element.classList.add("pdfParagraphBoxConnected");
        place(element, shown);
        layer.append(element);
        drawn.boxes.push({
          element,
          blockIndex,
          segment,
          key,
          box: shown,
          hover: expanded ? grown(box, EXPAND_HOVER) : box,
        });
      }
    });
    layer.prepend(...groups);
    for (const c of model.characters) {
      const active = state.characters.has(c.index);
      if (!active && !settings.characterBoxEnabled) continue;
      if (settings.skipPunctuationCharacterBox && PUNCTUATION_ONLY.test(c.text)) continue;
      const element = doc.createElement("div");
      const type = LETTERS_OR_DIGITS.test(c.text)
        ? "text"
        : PUNCTUATION_ONLY.test(c.text)
          ? "symbol"
          : "other";
      element.className = `pdfCharacterBox pdfCharacterBoxType-${type}${active ? " pdfCharacterBoxActive" : ""}`;
      element.dataset.blockIndex = String(c.blockIndex);
      element.dataset.characterIndex = String(c.index);
      let box = c.bbox;
      if (active && activeBoxes.length) {
        // A word highlight is as tall as its line: the active box holding the character's centre.
        const centre = (c.bbox[1] + c.bbox[3]) / 2;
        const line =
          activeBoxes.find((b) => b[1] <= centre && b[3] >= centre) ??
          [...activeBoxes].sort(
            (a, b) => Math.abs((a[1] + a[3]) / 2 - centre) - Math.abs((b[1] + b[3]) / 2 - centre),
          )[0]!;
        box = [c.bbox[0], line[1], c.bbox[2], line[3]];
      }
      place(element, box);
      layer.append(element);
      drawn.characters.push({ element, blockIndex: c.blockIndex, start: c.start, active });
    }
    this.#drawn.set(index, drawn);
    this.#applyHover(index);
    this.#applyPartner(index);
  }

  /**
   * Forgets a page's drawing once its document is gone: a drawing holds its document and every box
   * drawn on it, which kept every page passed by while reading. A document that is no longer the
   * page's drawn one (the page was drawn again in a newer one) leaves the drawing as it is.
   */
  release(index: number, doc: Document): void {
    if (this.#drawn.get(index)?.doc !== doc) return;
    this.#drawn.delete(index);
  }

  /** The pages whose drawing the layer keeps. */
  get drawnPages(): number[] {
    return [...this.#drawn.keys()];
  }

  // The hover key of a block's first or last sentence, as its boxes carry it.
  #keyOf(model: TextModel, blockIndex: number, which: "first" | "last"): string {
    const segments = model.segments.filter((s) => s.blockIndex === blockIndex);
    const segment = which === "first" ? segments[0] : segments[segments.length - 1];
    return this.settings.paragraphSplitEnabled && segment
      ? segmentKey(blockIndex, segment.segmentIndex)
      : String(blockIndex);
  }

  /** The hover keys of a page's continuation ends: a continued block's last sentence, a continuing
   * block's first. */
  #continuationEnds(page: number, model: TextModel): Set<string> {
    const ends = new Set<string>();
    for (const { blockIndex } of model.paragraphs) {
      if (this.store.continuationFrom(page, blockIndex)) ends.add(this.#keyOf(model, blockIndex, "last"));
      if (this.store.continuationTo(page, blockIndex)) ends.add(this.#keyOf(model, blockIndex, "first"));
    }
    return ends;
  }

  #listen(doc: Document, index: number): void {
    if (this.#listening.has(doc)) return;
    this.#listening.add(doc);
    doc.addEventListener("pointermove", (e) => this.pointerAt(index, doc, e.clientX, e.clientY));
    doc.addEventListener("pointerout", (e) => {
      if (!e.relatedTarget) this.pointerLeft(index, doc);
    });
    doc.addEventListener("click", (e) => this.#onClick(index, doc, e));
  }

  // The box under a point of the page document's viewport: the first whose rectangle or hover
  // rectangle holds it.
  #boxAt(drawn: DrawnPage, clientX: number, clientY: number): DrawnBox | null {
    const rect = drawn.layer.getBoundingClientRect();
    const zoomX = rect.width ? drawn.layer.offsetWidth / rect.width : 1;
    const zoomY = rect.height ? drawn.layer.offsetHeight / rect.height : 1;
    const x = ((clientX - rect.left) * zoomX) / drawn.scale[0];
    const y = ((clientY - rect.top) * zoomY) / drawn.scale[1];
    return drawn.boxes.find((b) => contains(b.box, x, y) || contains(b.hover, x, y)) ?? null;
  }

  /** The pointer moved over a page document (client coordinates of that document). */
  pointerAt(index: number, doc: Document, clientX: number, clientY: number): void {
    this.#pointers.set(index, { x: clientX, y: clientY });
    const drawn = this.#drawn.get(index);
    if (!drawn || drawn.doc !== doc) return;
    this.#setHovered(index, this.#boxAt(drawn, clientX, clientY)?.key ?? null);
  }

  /** The pointer left a page document: nothing of it is hovered any more. */
  pointerLeft(index: number, doc: Document): void {
    this.#pointers.set(index, null);
    const drawn = this.#drawn.get(index);
    if (drawn && drawn.doc === doc) this.#setHovered(index, null);
  }

  /** The key hovered on a page, if any. */
  hoveredKey(index: number): string | null {
    return this.#hovered.get(index) ?? null;
  }

  get hoveredContinuation(): HoveredContinuation | null {
    return this.#hoveredContinuation;
  }

  #setHovered(index: number, key: string | null): void {
    if ((this.#hovered.get(index) ?? null) === key) return;
    if (key === null) this.#hovered.delete(index);
    else this.#hovered.set(index, key);
    this.#applyHover(index);
    this.#updateHoveredContinuation(index, key);
  }

  #applyHover(index: number): void {
    const drawn = this.#drawn.get(index);
    if (!drawn) return;
    const key = this.#hovered.get(index) ?? null;
    const hovered = drawn.boxes.find((b) => b.key === key) ?? null;
    for (const box of drawn.boxes) box.element.classList.toggle("pdfParagraphBoxHovered", box.key === key);
    for (const [k, group] of drawn.groups)
      group.classList.toggle("pdfParagraphHoverExpansionGroupHovered", k === key);
    drawn.doc.documentElement?.classList.toggle("pdf-paragraph-hover", !!hovered);
    const model = this.store.model(index);
    const segment =
      hovered && hovered.segment !== null
        ? model?.segments.find(
            (s) => s.blockIndex === hovered.blockIndex && s.segmentIndex === hovered.segment,
          )
        : undefined;
    const inHovered = (c: DrawnPage["characters"][number]) =>
      !!hovered &&
      c.blockIndex === hovered.blockIndex &&
      (!segment || (c.start >= segment.start && c.start < segment.end));
    for (const c of drawn.characters)
      c.element.classList.toggle(
        "pdfCharacterBoxHovered",
        this.settings.characterBoxEnabled && !c.active && inHovered(c),
      );
  }

  // Hovering one end of a continuation marks its other end, on the neighbouring page.
  #updateHoveredContinuation(index: number, key: string | null): void {
    const current = this.#hoveredContinuation;
    let next: HoveredContinuation | null = null;
    const box = key === null ? null : this.#drawn.get(index)?.boxes.find((b) => b.key === key);
    const model = this.store.model(index);
    if (box && model) {
      const from = this.store.continuationFrom(index, box.blockIndex);
      const to = this.store.continuationTo(index, box.blockIndex);
      // A continued block ends in its last sentence, which goes on in the next page's first one.
      type End = [HoveredContinuation["relation"], typeof from, "first" | "last", number, "first" | "last"];
      const ends: End[] = [
        ["from", from, "last", index + 1, "first"],
        ["to", to, "first", index - 1, "last"],
      ];
      for (const [relation, continuation, ownEnd, partnerPage, partnerEnd] of ends) {
        if (!continuation || key !== this.#keyOf(model, box.blockIndex, ownEnd)) continue;
        const partnerBlock = this.store.blockIndexOf(
          partnerPage,
          relation === "from" ? continuation.toPath : continuation.fromPath,
        );
        const partnerModel = this.store.model(partnerPage);
        if (partnerBlock === null || !partnerModel) continue;
        next = {
          relation,
          sourcePage: index,
          partnerPage,
          partnerKey: this.#keyOf(partnerModel, partnerBlock, partnerEnd),
        };
        break;
      }
    }
    if (!next && current?.sourcePage !== index) return;
    if (
      current?.relation === next?.relation &&
      current?.partnerPage === next?.partnerPage &&
      current?.partnerKey === next?.partnerKey &&
      current?.sourcePage === next?.sourcePage
    )
      return;
    this.#hoveredContinuation = next;
    for (const page of new Set([current?.partnerPage, next?.partnerPage]))
      if (page !== undefined) this.#applyPartner(page);
  }

  #applyPartner(index: number): void {
    const drawn = this.#drawn.get(index);
    if (!drawn) return;
    const partner = this.#hoveredContinuation;
    const key = partner?.partnerPage === index ? partner.partnerKey : null;
    for (const box of drawn.boxes)
      box.element.classList.toggle("pdfParagraphBoxConnectedHover", box.key === key);
    for (const [k, group] of drawn.groups)
      group.classList.toggle("pdfParagraphHoverExpansionGroupConnectedHover", k === key);
  }

  #onClick(index: number, doc: Document, event: MouseEvent): void {
    if (event.defaultPrevented) return;
    // Links keep their own clicks; the click that ends a text selection selects text.
    if ((event.target as Element | null)?.closest?.("a, .annotationLayer section")) return;
    if (doc.getSelection()?.type === "Range") return;
    const drawn = this.#drawn.get(index);
    if (!drawn || drawn.doc !== doc) return;
    const box = this.#boxAt(drawn, event.clientX, event.clientY);
    if (!box) return;
    event.preventDefault();
    this.activateBox(index, box.blockIndex, box.segment);
  }

  /** A paragraph box was clicked: its block (and sentence) become the page's only active ones and
   * the click handler hears where reading should start. */
  activateBox(index: number, blockIndex: number, segment: number | null): void {
    const model = this.store.model(index);
    const paragraph = model?.paragraphs.find((p) => p.blockIndex === blockIndex);
    if (!model || !paragraph) return;
    const state = this.state(index);
    state.blocks = new Set([blockIndex]);
    state.segments = new Set(segment === null ? [] : [segmentKey(blockIndex, segment)]);
    state.characters.clear();
    this.#redraw([index]);
    const start =
      segment === null
        ? undefined
        : model.segments.find((s) => s.blockIndex === blockIndex && s.segmentIndex === segment)?.start;
    this.clickHandler?.({ sectionIndex: index, textOffset: start ?? paragraph.start });
  }
}

const sameSet = (a: Set<number>, b: Set<number>) => a.size === b.size && [...a].every((x) => b.has(x));

// The plain box look shows only with paragraph boxes on; the reading and hover states always show.
// Expansion groups paint their sentence once, so that overlapping line rectangles do not darken.
export const PARAGRAPH_LAYER_STYLE = `.pdfParagraphBox{box-sizing:border-box;border:1px solid rgba(255,153,0,.85);background:rgba(255,193,7,.08)}
.pdfParagraphLayer[data-paragraph-boxes="off"] .pdfParagraphBox{border-color:transparent;background:transparent}
.pdfParagraphLayer[data-paragraph-boxes="on"] .pdfParagraphBox.pdfParagraphBoxConnected{border-color:rgba(0,166,166,.85);background:rgba(0,166,166,.18)}
.pdfParagraphLayer .pdfParagraphBox.pdfParagraphBoxHovered,.pdfParagraphLayer .pdfParagraphBox.pdfParagraphBoxConnectedHover{background:rgba(201,170,118,.32)}
.pdfParagraphLayer .pdfParagraphBox.pdfParagraphBoxActive{background:rgba(107,121,251,.2)}
.pdfParagraphLayer .pdfParagraphBox.pdfParagraphBoxOutlineOnly{background:transparent}
.pdfParagraphLayer[data-expansion="on"] .pdfParagraphBox[data-segment-key].pdfParagraphBoxHovered,.pdfParagraphLayer[data-expansion="on"] .pdfParagraphBox[data-segment-key].pdfParagraphBoxConnectedHover,.pdfParagraphLayer .pdfParagraphBox.pdfParagraphBoxActiveExpanded{background:transparent}
.pdfParagraphHoverExpansionGroup{position:absolute;left:0;top:0;width:100%;height:100%;opacity:0}
.pdfParagraphHoverExpansionGroup>div{background:rgb(201,170,118)}
.pdfParagraphHoverExpansionGroup.pdfParagraphHoverExpansionGroupHovered,.pdfParagraphHoverExpansionGroup.pdfParagraphHoverExpansionGroupConnectedHover{opacity:.32}
.pdfParagraphHoverExpansionGroup.pdfParagraphHoverExpansionGroupActive{opacity:.2}
.pdfParagraphHoverExpansionGroup.pdfParagraphHoverExpansionGroupActive>div{background:rgb(107,121,251)}
.pdfCharacterBox{box-sizing:border-box}
.pdfCharacterBoxType-text{border:1px solid rgba(82,196,26,.72);background:rgba(82,196,26,.08)}
.pdfCharacterBoxType-symbol{border:1px solid rgba(255,77,79,.78);background:rgba(255,77,79,.1)}
.pdfCharacterBoxType-other{border:1px solid rgba(250,140,22,.7);background:rgba(250,140,22,.08)}
.pdfCharacterBox.pdfCharacterBoxHovered{background:rgba(201,170,118,.32)}
.pdfCharacterBox.pdfCharacterBoxActive{border-color:transparent;background:rgba(107,121,251,.4)}`;

/** Gives a PDF book its paragraph layer and the read-aloud operations on it. */
export function attachParagraphLayer(book: PdfBook) {
  const layer = new ParagraphLayer(book.sections.length, (pages) => {
    for (const page of pages) book.pageRedraws.get(page)?.();
  });
  book.drawParagraphLayer = ({ doc, layer: element, index, viewport }) =>
    layer.draw(doc, element, index, viewport);
  book.releaseParagraphLayer = ({ doc, index }) => layer.release(index, doc);
  return Object.assign(book, {
    paragraphLayer: layer,
    setPdfParagraphPages: (pages: unknown[]) => void layer.store.setPages(Array.isArray(pages) ? pages : []),
    setPdfParagraphContinuations: (list: unknown[]) =>
      layer.store.setContinuations(Array.isArray(list) ? list : []),
    setPdfParagraphPageRequester: (fn: ((pageIndex: number) => void) | null) =>
      void (layer.store.requester = fn),
    setPdfParagraphClickHandler: (fn: ParagraphLayer["clickHandler"]) => void (layer.clickHandler = fn),
    setPdfBoxSelectionSettings: (settings: Partial<BoxSettings>) => layer.setSettings(settings),
    hasPdfParagraphPage: (index: number) => layer.store.has(index),
    getPdfTTSMarkdownCacheCount: (position: { sectionIndex: number; textOffset: number }) =>
      layer.store.markdownCacheCount(position),
    getPdfTTSChunk: (position: { sectionIndex: number; textOffset: number }, maxLength = 500) =>
      layer.store.getChunk(position, maxLength),
    highlightPdfParagraph: (pageIndex: number, textOffset: number, sentence: string) =>
      layer.highlightParagraph(pageIndex, textOffset, sentence),
    highlightPdfWord: (
      pageIndex: number,
      textOffset: number,
      sentence: string,
      charIndex: number,
      charLength: number,
    ) => layer.highlightWord(pageIndex, textOffset, sentence, charIndex, charLength),
    clearPdfParagraphHighlight: () => layer.clear(),
  });
}
