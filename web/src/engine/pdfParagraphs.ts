// The PDF paragraph layer's data side: the parsed page layouts (blocks with their boxes and
// characters), the plain-text model of a page (paragraphs, sentence segments, placed characters),
// the text chunks handed to read-aloud and the fuzzy finding of a sentence in a page's text.
// Everything here is plain data and functions; drawing lives with the page documents.

export interface ParagraphBlock {
  type?: unknown;
  bbox?: unknown;
  markdown?: unknown;
  content?: unknown;
  chars?: unknown;
  index?: unknown;
}

export interface ParagraphPage {
  page_idx: number;
  page_size?: unknown;
  para_blocks?: ParagraphBlock[];
  preproc_blocks?: ParagraphBlock[];
}

export type Box = [number, number, number, number];

export interface TextParagraph {
  blockIndex: number;
  start: number;
  end: number;
  isHeading: boolean;
}
export interface TextSegment {
  blockIndex: number;
  segmentIndex: number;
  start: number;
  end: number;
}
export interface TextCharacter {
  text: string;
  bbox: Box;
  source: unknown;
  index: number;
  blockIndex: number;
  start: number;
  end: number;
}
export interface TextModel {
  text: string;
  paragraphs: TextParagraph[];
  segments: TextSegment[];
  characters: TextCharacter[];
}

/** What follows the last paragraph of a page's text: it ends the last sentence for read-aloud. */
export const PAGE_TERMINATOR = ". \n\n\n";
const BLOCK_SEPARATOR = "\n\n";
const SHORT_SENTENCE = 12;
const SENTENCE_END = /[。！!？?；;.…]/u;
const HEADING_TYPES = new Set(["title", "heading", "section_header"]);
const MARKDOWN_HEADING = /^#{1,6}\s+\S/;

const isText = (value: unknown): value is string => typeof value === "string";

/** Four finite numbers, or null. */
export function toBox(value: unknown): Box | null {
  if (!Array.isArray(value) || value.length < 4) return null;
  const box = value.slice(0, 4).map(Number) as Box;
  return box.every(Number.isFinite) ? box : null;
}

/** A positive [width, height], or null. */
export function toPageSize(value: unknown): [number, number] | null {
  if (!Array.isArray(value) || value.length < 2) return null;
  const [width, height] = value.map(Number) as [number, number];
  return width > 0 && height > 0 ? [width, height] : null;
}

export function blockText(block: ParagraphBlock): string {
  if (isText(block.markdown) && block.markdown.trim()) return block.markdown.trim();
  if (isText(block.content)) return block.content.trim();
  return "";
}

export function isHeadingBlock(block: ParagraphBlock, text = blockText(block)): boolean {
  return (isText(block.type) && HEADING_TYPES.has(block.type.toLowerCase())) || MARKDOWN_HEADING.test(text);
}

/** The blocks a page is shown and read with. */
export function displayBlocks(page: ParagraphPage, preferPreprocessed = false): ParagraphBlock[] {
  const para = Array.isArray(page.para_blocks) ? page.para_blocks : [];
  const pre = Array.isArray(page.preproc_blocks) ? page.preproc_blocks : [];
  if (preferPreprocessed && pre.length) return pre;
  if (para.length) return para;
  return pre;
}

/** The preprocessed blocks are preferred when the default list has no block with markdown. */
export function textBlocks(page: ParagraphPage): ParagraphBlock[] {
  const blocks = displayBlocks(page);
  const hasMarkdown = blocks.some((b) => isText(b.markdown) && b.markdown.trim());
  return displayBlocks(page, !hasMarkdown);
}

/** Sentences of a text as [start, end) spans; sentences under 12 characters join the next one
 * (the last one joins the one before). */
export function segmentSentences(text: string): [number, number][] {
  const raw: [number, number][] = [];
  let start = 0;
  let i = 0;
  while (i < text.length) {
    if (!SENTENCE_END.test(text[i]!)) {
      i++;
      continue;
    }
    while (i < text.length && SENTENCE_END.test(text[i]!)) i++;
    while (i < text.length && /\s/.test(text[i]!)) i++;
    raw.push([start, i]);
    start = i;
  }
  if (start < text.length || raw.length === 0) raw.push([start, text.length]);
  const merged: [number, number][] = [];
  let pending: number | null = null;
  for (const [s, e] of raw) {
    const from: number = pending ?? s;
    if (e - from < SHORT_SENTENCE) {
      pending = from;
      continue;
    }
    merged.push([from, e]);
    pending = null;
  }
  if (pending !== null) {
    const last = merged.pop();
    merged.push([last ? last[0] : pending, text.length]);
  }
  return merged;
}

/** The plain-text model of a page's blocks. */
export function buildTextModel(blocks: ParagraphBlock[]): TextModel {
  const paragraphs: TextParagraph[] = [];
  const segments: TextSegment[] = [];
  const characters: TextCharacter[] = [];
  const parts: string[] = [];
  let offset = 0;
  blocks.forEach((block, blockIndex) => {
    const text = blockText(block);
    if (!text) return;
    if (parts.length) offset += BLOCK_SEPARATOR.length;
    parts.push(text);
    paragraphs.push({
      blockIndex,
      start: offset,
      end: offset + text.length,
      isHeading: isHeadingBlock(block, text),
    });
    segmentSentences(text).forEach(([s, e], segmentIndex) =>
      segments.push({ blockIndex, segmentIndex, start: offset + s, end: offset + e }),
    );
    placeCharacters(block, text, offset, blockIndex, characters);
    offset += text.length;
  });
  const joined = parts.join(BLOCK_SEPARATOR);
  return { text: joined ? joined + PAGE_TERMINATOR : "", paragraphs, segments, characters };
}

function placeCharacters(
  block: ParagraphBlock,
  text: string,
  offset: number,
  blockIndex: number,
  out: TextCharacter[],
): void {
  if (!Array.isArray(block.chars)) return;
  const seen = new Set<string>();
  let cursor = 0;
  for (const entry of block.chars) {
    if (!Array.isArray(entry) || entry.length < 5) continue;
    const [value, ...rest] = entry as unknown[];
    const bbox = toBox(rest);
    if (!isText(value) || !value || !bbox) continue;
    const key = `${value}\u0000${bbox.join(",")}`;
    if (seen.has(key)) continue;
    seen.add(key);
    const found = text.indexOf(value, cursor);
    const start = found >= 0 ? found : cursor;
    const end = Math.min(text.length, start + value.length);
    cursor = end;
    out.push({
      text: value,
      bbox,
      source: entry[5],
      index: out.length,
      blockIndex,
      start: offset + start,
      end: offset + end,
    });
  }
}

/** The readable end of a page's text: without its terminator. */
export const readableEnd = (model: TextModel): number =>
  model.text ? model.text.length - PAGE_TERMINATOR.length : 0;

// ---------------------------------------------------------------- fuzzy finding

function compact(text: string): { text: string; map: number[] } {
  const map: number[] = [];
  let out = "";
  for (let i = 0; i < text.length; i++)
    if (!/\s/.test(text[i]!)) {
      out += text[i];
      map.push(i);
    }
  return { text: out, map };
}

const TRAILING_MARKS = /[\p{P}\p{S}]+$/u;

/** Where a sentence lies in a page's text, nearest the expected offset, white space ignored. */
export function findSentence(
  pageText: string,
  sentence: string,
  expectedOffset: number,
  allowPrefix = false,
): { start: number; end: number } | null {
  const wanted = compact(sentence.replace(/\. $/, "").trim()).text;
  if (!wanted) return null;
  const page = compact(pageText);
  const distance = Math.min(128, Math.max(48, wanted.length));
  const nearest = (needle: string): number | null => {
    let best: number | null = null;
    for (let at = page.text.indexOf(needle); at >= 0; at = page.text.indexOf(needle, at + 1)) {
      const start = page.map[at]!;
      if (Math.abs(start - expectedOffset) > distance) continue;
      if (best === null || Math.abs(start - expectedOffset) < Math.abs(best - expectedOffset)) best = start;
    }
    return best;
  };
  let start = nearest(wanted);
  if (start === null && allowPrefix) {
    const stripped = wanted.replace(TRAILING_MARKS, "");
    if (stripped.length >= 6) start = nearest(stripped.slice(0, Math.min(32, stripped.length)));
  }
  if (start === null) return null;
  return { start, end: advanceNonSpace(pageText, start, wanted.length) };
}

/** The index after `count` non-space characters from `from`. */
export function advanceNonSpace(text: string, from: number, count: number): number {
  let i = from;
  let seen = 0;
  while (i < text.length && seen < count) {
    if (!/\s/.test(text[i]!)) seen++;
    i++;
  }
  return i;
}

// ---------------------------------------------------------------- layouts, waiting and chunks

export interface Continuation {
  fromPageIndex: number;
  fromPath: [string, number];
  toPageIndex: number;
  toPath: [string, number];
}

export interface ChunkLocation {
  sectionIndex: number;
  blockIndex: number;
  isHeading: boolean;
  textStart: number;
  textEnd: number;
  startTextOffset: number;
}

export interface TTSChunk {
  text: string;
  cursor: { sectionIndex: number; textOffset: number };
  startSectionIndex: number;
  startTextOffset: number;
  locations: ChunkLocation[];
  paragraphCount: number;
  hasMore: boolean;
  waitingForParse: boolean;
}

export const LAYOUT_WAIT_MS = 15_000;

const isContinuationPath = (path: unknown): path is [string, number] =>
  Array.isArray(path) &&
  (path[0] === "para_blocks" || path[0] === "preproc_blocks") &&
  Number.isInteger(path[1]) &&
  (path[1] as number) >= 0;

/** The page layouts of one book and what read-aloud asks of them. */
export class ParagraphStore {
  #pages = new Map<number, ParagraphPage>();
  #models = new Map<number, TextModel>();
  #continuations = new Map<string, Continuation>();
  #waiters = new Map<number, Set<() => void>>();
  requester: ((pageIndex: number) => void) | null = null;

  constructor(
    readonly pageCount: number,
    private readonly onChange: (pageIndices: number[]) => void = () => {},
  ) {}

  /** Stores pages with an integer index; returns the indices stored. */
  setPages(pages: unknown[]): number[] {
    const stored: number[] = [];
    for (const page of pages) {
      const index = (page as ParagraphPage | null)?.page_idx;
      if (!Number.isInteger(index) || index! < 0) continue;
      this.#pages.set(index!, page as ParagraphPage);
      this.#models.delete(index!);
      stored.push(index!);
      for (const wake of this.#waiters.get(index!) ?? []) wake();
      this.#waiters.delete(index!);
    }
    if (stored.length)
      this.onChange([...new Set(stored.flatMap((i) => [i - 1, i, i + 1]))].filter((i) => i >= 0));
    return stored;
  }

  setContinuations(list: unknown[]): void {
    this.#continuations.clear();
    const touched: number[] = [];
    for (const item of list) {
      const c = item as Continuation;
      if (!Number.isInteger(c?.fromPageIndex) || c.toPageIndex !== c.fromPageIndex + 1) continue;
      if (!isContinuationPath(c.fromPath) || !isContinuationPath(c.toPath)) continue;
      this.#continuations.set(`${c.fromPageIndex}:${c.fromPath[0]}:${c.fromPath[1]}`, c);
      touched.push(c.fromPageIndex, c.toPageIndex);
    }
    if (touched.length) this.onChange([...new Set(touched)]);
  }

  has(index: number): boolean {
    return this.#pages.has(index);
  }

  page(index: number): ParagraphPage | undefined {
    return this.#pages.get(index);
  }

  model(index: number): TextModel | null {
    const page = this.#pages.get(index);
    if (!page) return null;
    let model = this.#models.get(index);
    if (!model) this.#models.set(index, (model = buildTextModel(textBlocks(page))));
    return model;
  }

  /** The stored continuation from a display block of the page to the next page, if any. */
  continuationFrom(pageIndex: number, blockIndex: number): Continuation | null {
    for (const c of this.#continuations.values())
      if (c.fromPageIndex === pageIndex && this.blockIndexOf(pageIndex, c.fromPath) === blockIndex) return c;
    return null;
  }

  /** The stored continuation into a display block of the page from the previous page, if any. */
  continuationTo(pageIndex: number, blockIndex: number): Continuation | null {
    for (const c of this.#continuations.values())
      if (c.toPageIndex === pageIndex && this.blockIndexOf(pageIndex, c.toPath) === blockIndex) return c;
    return null;
  }

  /** The display block a continuation's path names: the same block, an equal `index` or equal `content`. */
  blockIndexOf(pageIndex: number, [list, at]: [string, number]): number | null {
    const page = this.#pages.get(pageIndex);
    const source = page && (page as unknown as Record<string, ParagraphBlock[] | undefined>)[list]?.[at];
    if (!source) return null;
    const found = textBlocks(page).findIndex(
      (block) =>
        source === block ||
        (source.index !== undefined && source.index === block.index) ||
        (isText(source.content) && source.content === block.content),
    );
    return found < 0 ? null : found;
  }

  /** The page's model, asking for the layout and waiting up to 15 s for it when it is missing. */
  async waitForModel(index: number, timeout = LAYOUT_WAIT_MS): Promise<TextModel | null> {
    if (this.#pages.has(index)) return this.model(index);
    this.requester?.(index);
    await new Promise<void>((resolve) => {
      const wake = () => {
        clearTimeout(timer);
        resolve();
      };
      const timer = setTimeout(() => {
        this.#waiters.get(index)?.delete(wake);
        resolve();
      }, timeout);
      let set = this.#waiters.get(index);
      if (!set) this.#waiters.set(index, (set = new Set()));
      set.add(wake);
    });
    return this.model(index);
  }

  /** The next text chunk for reading aloud from a position. */
  async getChunk(position: { sectionIndex: number; textOffset: number }, maxLength = 500): Promise<TTSChunk> {
    let page = Math.max(0, Math.floor(position.sectionIndex));
    let offset = Math.max(0, Math.floor(position.textOffset));
    let text = "";
    let continuing = false;
    let start: { page: number; offset: number } | null = null;
    const locations: ChunkLocation[] = [];
    while (page < this.pageCount && (text.length < maxLength || continuing)) {
      const model = await this.waitForModel(page);
      if (!model) break;
      const end = readableEnd(model);
      if (offset >= end) {
        page++;
        offset = 0;
        continuing = false;
        continue;
      }
      const paragraph = model.paragraphs.find((p) => p.end > offset)!;
      // A position between two paragraphs reads from the next one.
      offset = Math.max(offset, paragraph.start);
      if (paragraph.isHeading && text) break;
      const last = model.paragraphs[model.paragraphs.length - 1]!;
      const continuesNext = !!this.continuationFrom(page, last.blockIndex);
      const spanEnd = continuesNext ? end : model.text.length;
      let takeEnd: number;
      if (continuing && text.length >= maxLength) takeEnd = paragraph.end;
      else if (paragraph.isHeading) takeEnd = paragraph.end;
      else {
        const room = Math.max(1, maxLength - text.length);
        if (spanEnd - offset > room) {
          const blank = model.text.indexOf(BLOCK_SEPARATOR, offset + room);
          takeEnd = blank >= 0 && blank < spanEnd ? blank + BLOCK_SEPARATOR.length : spanEnd;
        } else takeEnd = spanEnd;
        const heading = model.paragraphs.find((p) => p.isHeading && p.start > offset && p.start < takeEnd);
        if (heading) takeEnd = heading.start;
      }
      start ??= { page, offset };
      for (const p of model.paragraphs) {
        if (p.end <= offset || p.start >= takeEnd) continue;
        locations.push({
          sectionIndex: page,
          blockIndex: p.blockIndex,
          isHeading: p.isHeading,
          textStart: text.length + Math.max(p.start, offset) - offset,
          textEnd: text.length + Math.min(p.end, takeEnd) - offset,
          startTextOffset: p.start,
        });
      }
      text += model.text.slice(offset, takeEnd);
      if (paragraph.isHeading || takeEnd < spanEnd) {
        offset = takeEnd;
        break;
      }
      page++;
      offset = 0;
      continuing = continuesNext;
    }
    const cursor = { sectionIndex: page, textOffset: offset };
    return {
      text,
      cursor,
      startSectionIndex: start?.page ?? page,
      startTextOffset: start?.offset ?? offset,
      locations,
      paragraphCount: new Set(locations.map((l) => `${l.sectionIndex}:${l.blockIndex}`)).size,
      hasMore: page < this.pageCount,
      waitingForParse: !text && page < this.pageCount,
    };
  }

  /** Paragraphs from a position on, across consecutive pages whose layout is stored. */
  markdownCacheCount({ sectionIndex, textOffset }: { sectionIndex: number; textOffset: number }): number {
    let count = 0;
    for (let page = sectionIndex; this.has(page); page++) {
      const model = this.model(page)!;
      count += model.paragraphs.filter((p) => page !== sectionIndex || p.end > textOffset).length;
    }
    return count;
  }
}
