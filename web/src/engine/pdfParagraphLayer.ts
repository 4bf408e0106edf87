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

/** The PDF book's paragraph layer: layouts, highlights and drawing. */
export class ParagraphLayer {
  readonly store: ParagraphStore;
  settings: BoxSettings = { ...DEFAULT_BOX_SETTINGS };
  #states = new Map<number, HighlightState>();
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

  /** Draws a page's layer: paragraph (or sentence-line) boxes and character boxes. */
  draw(doc: Document, layer: HTMLElement, index: number, viewport: { width: number; height: number }): void {
    const { settings } = this;
    layer.style.width = `${viewport.width}px`;
    layer.style.height = `${viewport.height}px`;
    layer.dataset.paragraphBoxes = settings.paragraphBoxEnabled ? "on" : "off";
    layer.dataset.backgroundOnly = settings.boxBackgroundOnly ? "on" : "off";
    layer.dataset.characterBoxes = settings.characterBoxEnabled ? "on" : "off";
    layer.replaceChildren();
    const page = this.store.page(index);
    const size = page && toPageSize(page.page_size);
    const model = this.store.model(index);
    if (!page || !size || !model) return;
    const sx = viewport.width / size[0];
    const sy = viewport.height / size[1];
    const state = this.state(index);
    const place = (element: HTMLElement, [x1, y1, x2, y2]: Box) => {
      element.style.cssText = `position:absolute;left:${x1 * sx}px;top:${y1 * sy}px;width:${(x2 - x1) * sx}px;height:${(y2 - y1) * sy}px`;
    };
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
        }
      for (const { box, segment } of pieces) {
        const element = doc.createElement("div");
        element.className = "pdfParagraphBox";
        element.dataset.blockIndex = String(blockIndex);
        if (segment !== null) {
          element.dataset.segmentIndex = String(segment);
          element.dataset.segmentKey = segmentKey(blockIndex, segment);
        }
        const active =
          segment !== null && state.segments.size
            ? state.segments.has(segmentKey(blockIndex, segment))
            : state.blocks.has(blockIndex);
        if (active) {
          element.classList.add("pdfParagraphBoxActive");
          if (state.characters.size) element.classList.add("pdfParagraphBoxOutlineOnly");
          activeBoxes.push(box);
        }
        place(element, box);
        layer.append(element);
      }
    });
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
    }
  }
}

const sameSet = (a: Set<number>, b: Set<number>) => a.size === b.size && [...a].every((x) => b.has(x));

export const PARAGRAPH_LAYER_STYLE = `.pdfParagraphBox{box-sizing:border-box;border:1px solid rgba(255,153,0,.85);background:rgba(255,193,7,.08)}
.pdfParagraphLayer[data-paragraph-boxes="off"] .pdfParagraphBox{border-color:transparent;background:transparent}
.pdfParagraphBox.pdfParagraphBoxActive{background:rgba(107,121,251,.2)}
.pdfParagraphBox.pdfParagraphBoxOutlineOnly{background:transparent}
.pdfCharacterBox{box-sizing:border-box}
.pdfCharacterBoxType-text{border:1px solid rgba(82,196,26,.72);background:rgba(82,196,26,.08)}
.pdfCharacterBoxType-symbol{border:1px solid rgba(255,77,79,.78);background:rgba(255,77,79,.1)}
.pdfCharacterBoxType-other{border:1px solid rgba(250,140,22,.7);background:rgba(250,140,22,.08)}
.pdfCharacterBox.pdfCharacterBoxActive{border-color:transparent;background:rgba(107,121,251,.4)}`;

/** Gives a PDF book its paragraph layer and the read-aloud operations on it. */
export function attachParagraphLayer(book: PdfBook) {
  const layer = new ParagraphLayer(book.sections.length, (pages) => {
    for (const page of pages) book.pageRedraws.get(page)?.();
  });
  book.drawParagraphLayer = ({ doc, layer: element, index, viewport }) =>
    layer.draw(doc, element, index, viewport);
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
