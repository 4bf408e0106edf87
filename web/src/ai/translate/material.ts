// A selection turned into a translation request: its paragraph, whether it is a word or a sentence,
// the context around it and the source language; and whether the pop-up offers translation at all.
import { RELIABLE_CONFIDENCE, detectLanguage, isChinese, primaryLanguage } from "./detect";
import { isSentenceEnd, sentenceAround } from "./sentences";

export interface TranslationRequest {
  /** The word, or "" for a sentence. */
  word: string;
  /** The sentence or sentences around the selection. */
  txt: string;
  fromLang: string;
  /** The word's position in `txt`, 0 when unknown. */
  wordStartIndex: number;
}

export interface SelectionMaterial {
  text: string;
  paragraph: string;
  /** The selection's offset in `paragraph`. */
  offset: number;
}

export const MAX_WORDS = 5;
export const FALLBACK_LANGUAGE = "en";

const BLOCK_TAGS = new Set([
  "P",
  "LI",
  "BLOCKQUOTE",
  "DIV",
  "SECTION",
  "ARTICLE",
  "TD",
  "TH",
  "H1",
  "H2",
  "H3",
  "H4",
  "H5",
  "H6",
]);
const XML_NS = "http://www.w3.org/XML/1998/namespace";

function blockOf(node: Node): Element | null {
  for (let at: Node | null = node; at; at = at.parentNode) {
    if (at.nodeType === 1 && BLOCK_TAGS.has((at as Element).localName.toUpperCase())) return at as Element;
  }
  return null;
}

/** The length of a block's text before a point inside it. */
function textBefore(block: Node, container: Node, offset: number): number {
  const range = block.ownerDocument!.createRange();
  range.setStart(block, 0);
  range.setEnd(container, offset);
  return range.toString().length;
}

export function selectionMaterial(range: Range): SelectionMaterial {
  const text = range.toString();
  const startBlock = blockOf(range.startContainer);
  const endBlock = blockOf(range.endContainer);
  if (startBlock && endBlock && startBlock !== endBlock) {
    const before = (startBlock.textContent ?? "").slice(
      0,
      textBefore(startBlock, range.startContainer, range.startOffset),
    );
    const after = (endBlock.textContent ?? "").slice(
      textBefore(endBlock, range.endContainer, range.endOffset),
    );
    return { text, paragraph: before + text + after, offset: before.length };
  }
  const block = startBlock ?? range.startContainer.ownerDocument?.body ?? range.startContainer;
  const full = block.textContent ?? "";
  const lead = full.length - full.trimStart().length;
  const paragraph = full.trim();
  const at = textBefore(block, range.startContainer, range.startOffset) - lead;
  return { text, paragraph, offset: Math.min(Math.max(at, 0), paragraph.length) };
}

/** The nearest `lang` or `xml:lang` of the selection's elements. */
export function elementLanguage(node: Node): string {
  for (let at: Node | null = node; at; at = at.parentNode) {
    if (at.nodeType !== 1) continue;
    const element = at as Element;
    const lang = element.getAttribute("lang") || element.getAttributeNS(XML_NS, "lang") || "";
    if (lang.trim()) return primaryLanguage(lang);
  }
  return "";
}

const EDGE = /[\s\p{P}\p{S}]/u;
// Sentence, clause and list marks, quotation marks, brackets, slashes, line breaks and tabs.
const NOT_IN_WORD = /[。!！?？;；:：,，、'"‘’“”`「」『』()（）[\]［］【】〖〗<>〈〉‹›《》«»/\\\n\r\t]/u;

function wordSegments(text: string, language: string): Intl.SegmentData[] {
  let segmenter: Intl.Segmenter;
  try {
    segmenter = new Intl.Segmenter(language || undefined, { granularity: "word" });
  } catch {
    segmenter = new Intl.Segmenter(undefined, { granularity: "word" });
  }
  return [...segmenter.segment(text)];
}

/**
 * The selection [start, end) of the paragraph as a word: trimmed, widened to whole words, and no
 * more than five words of one sentence; null when it is a sentence.
 */
export function wordOf(
  paragraph: string,
  start: number,
  end: number,
  language: string,
): { word: string; start: number } | null {
  while (start < end && EDGE.test(paragraph[start] ?? "")) start++;
  while (end > start && EDGE.test(paragraph[end - 1] ?? "")) end--;
  if (start >= end) return null;
  const segments = wordSegments(paragraph, language);
  for (const segment of segments) {
    const segmentEnd = segment.index + segment.segment.length;
    if (!segment.isWordLike) continue;
    if (segment.index <= start && start < segmentEnd) start = segment.index;
    if (segment.index < end && end <= segmentEnd) end = segmentEnd;
  }
  const word = paragraph.slice(start, end);
  if (NOT_IN_WORD.test(word)) return null;
  for (let i = start; i < end; i++) if (isSentenceEnd(paragraph, i)) return null;
  const words = segments.filter(
    (s) => s.isWordLike && s.index >= start && s.index + s.segment.length <= end,
  ).length;
  return words >= 1 && words <= MAX_WORDS ? { word, start } : null;
}

function reliableLanguage(text: string): string | undefined {
  if (!text) return undefined;
  const detected = detectLanguage(text);
  return detected.confidence >= RELIABLE_CONFIDENCE && detected.language ? detected.language : undefined;
}

export function sourceLanguage(word: string, context: string, bookLanguage?: string): string {
  if (!word && !context) return FALLBACK_LANGUAGE;
  const book = primaryLanguage(bookLanguage) || undefined;
  if (
    word &&
    context &&
    isChinese(detectLanguage(context).language) &&
    !isChinese(detectLanguage(word).language)
  )
    return FALLBACK_LANGUAGE;
  return reliableLanguage(context) ?? book ?? FALLBACK_LANGUAGE;
}

export function buildRequest(
  material: SelectionMaterial,
  hints: { elementLanguage?: string; bookLanguage?: string } = {},
): TranslationRequest {
  const { paragraph, offset } = material;
  const end = Math.min(offset + material.text.length, paragraph.length);
  const sentence = sentenceAround(paragraph, offset, end);
  const language = reliableLanguage(sentence.text) ?? (hints.elementLanguage || FALLBACK_LANGUAGE);
  const word = wordOf(paragraph, offset, end, language);
  if (!word) {
    return {
      word: "",
      txt: sentence.text,
      fromLang: sourceLanguage("", sentence.text, hints.bookLanguage),
      wordStartIndex: 0,
    };
  }
  const context = sentenceAround(paragraph, word.start, word.start + word.word.length);
  let index = word.start - context.start;
  if (context.text.slice(index, index + word.word.length) !== word.word)
    index = context.text.indexOf(word.word);
  return {
    word: word.word,
    txt: context.text,
    fromLang: sourceLanguage(word.word, context.text, hints.bookLanguage),
    wordStartIndex: Math.max(index, 0),
  };
}

const sameLanguage = (a: string, b: string) => a === b || (isChinese(a) && isChinese(b));

/**
 * Whether the pop-up offers translation, for a reader whose language is `ui` and a book detected as
 * `book` (missing when unknown). A failure offers it.
 */
export function offersTranslation(
  request: Pick<TranslationRequest, "word" | "txt">,
  ui: string,
  book?: string,
) {
  try {
    const reader = primaryLanguage(ui) || FALLBACK_LANGUAGE;
    const bookLanguage = primaryLanguage(book);
    const context = request.txt.trim();
    if (!bookLanguage || !sameLanguage(bookLanguage, reader)) {
      if (!context) return true;
      return !sameLanguage(detectLanguage(context).language, reader);
    }
    if (isChinese(bookLanguage)) {
      const sample = request.word.trim() || context;
      return sample ? !isChinese(detectLanguage(sample).language) : false;
    }
    return context ? !sameLanguage(detectLanguage(context).language, bookLanguage) : false;
  } catch {
    return true;
  }
}
