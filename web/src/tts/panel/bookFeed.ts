// The open book as read-aloud sees it: batches of text taken from a cursor on (the auto-skip rules
// applied), the neighbouring sentence of a buffered one, the sections on screen for the highlighter,
// and the first text from a range or the page shown.
import type { TTS, View } from "@/engine";
import type { ControllerBook } from "../controller/controller";
import { takeBatch, type Batch, type FeedSource, type TextCursor } from "../feed/batch";
import type { ChunkRule } from "../feed/cut";
import { findNeighbourSentence } from "../feed/neighbours";
import { rulesInForce } from "../feed/rules";
import { buildSectionText, offsetOfPosition, type SectionText } from "../feed/sectionText";
import type { HighlightView } from "../playback/highlighter";

export interface BookFeed extends ControllerBook {
  /** Moves the cursor to a range's start (else the page shown) and takes the first text. */
  firstText(range: Range | null | undefined, rule: ChunkRule): Promise<string>;
  highlightView: HighlightView;
  /** Removes the view's read-aloud layer when this feed made it. */
  dropWordLayer(): void;
  setRules(names: readonly string[] | undefined): void;
}

export function createBookFeed(
  view: View,
  bookKey: string,
  lang: () => string,
  dispatch: (name: string, detail: unknown) => void,
): BookFeed {
  let rules = rulesInForce([]);
  let texts = new Map<number, Promise<SectionText | null>>();
  let cursor: TextCursor = { sectionIndex: 0, textOffset: 0 };
  // Where the batch taken last starts: its sentences count sections from there.
  let batchStart = 0;
  let lastBatch: Batch | null = null;
  const shown = () => view.renderer?.getContents() ?? [];

  const getSection = (index: number): Promise<SectionText | null> => {
    let text = texts.get(index);
    if (!text) {
      const section = view.book?.sections[index];
      const own = shown().find((c) => c.index === index)?.doc;
      text =
        !section || section.linear === "no"
          ? Promise.resolve(null)
          : (own ? Promise.resolve(own) : (section.createDocument?.() ?? Promise.resolve(null)))
              .then((doc) => (doc ? buildSectionText(doc, index, rules) : null))
              .catch(() => null);
      texts.set(index, text);
    }
    return text;
  };
  const source: FeedSource = {
    get sectionCount() {
      return view.book?.sections.length ?? 0;
    },
    getSection,
  };

  const take = async (rule: ChunkRule): Promise<string> => {
    const batch = await takeBatch(source, cursor, rule, lang());
    if (!batch) return "";
    batchStart = batch.start.sectionIndex;
    lastBatch = batch;
    cursor = batch.next;
    return batch.text;
  };

  // The view's read-aloud layer draws the spoken word; it is made for the section shown when a
  // word falls in a section it does not hold yet.
  let layerLoading: Promise<void> | null = null;
  let wordRange: Range | null = null;
  const made = new Set<unknown>();
  const wordLayer = (doc: Document): TTS | null => {
    const layer = view.tts as TTS | null;
    if (layer?.doc === doc) return layer;
    layerLoading ??= view
      .initTTS("word")
      .then(() => void made.add(view.tts))
      .catch(() => undefined)
      .finally(() => (layerLoading = null));
    return null;
  };
  const visibleIn = (doc: Document): Range | null => {
    const visible = view.lastLocation?.range;
    return visible && visible.startContainer.ownerDocument === doc ? visible : null;
  };

  const highlightView: HighlightView = {
    bookKey,
    dispatch,
    displayed: (index) => {
      const content = shown().find((c) => c.index === index);
      return content ? { doc: content.doc, overlayer: content.overlayer ?? null } : null;
    },
    goToSection: async (index) => void (await view.goTo(index)),
    isOutOfView: (range) => {
      const visible = view.lastLocation?.range;
      if (!visible || visible.startContainer.ownerDocument !== range.startContainer.ownerDocument)
        return true;
      try {
        return visible.comparePoint(range.startContainer, range.startOffset) !== 0;
      } catch {
        return true;
      }
    },
    scrollToRange: (range) => view.renderer?.scrollToAnchor?.(range),
    setHighlightWordsByRange: (range, word) => {
      const layer = wordLayer(range.startContainer.ownerDocument!);
      if (!layer) return;
      if (wordRange !== range) layer.resetLastVoiceTextIndex();
      wordRange = range;
      layer.setHighlightWordsByRange(range, word);
    },
    pageEndWithin: (range) => {
      const visible = visibleIn(range.startContainer.ownerDocument!);
      if (!visible) return null;
      try {
        if (visible.comparePoint(range.endContainer, range.endOffset) <= 0) return null;
        if (visible.comparePoint(range.startContainer, range.startOffset) > 0) return null;
        const head = range.cloneRange();
        head.setEnd(visible.endContainer, visible.endOffset);
        return [...head.toString().replace(/\s+/gu, "")].length;
      } catch {
        return null;
      }
    },
    turnPage: () => view.next(),
  };

  return {
    highlightView,
    // A layer made here goes with the session, so that a later session makes its own.
    dropWordLayer() {
      if (view.tts && made.has(view.tts)) {
        view.tts.destroy?.();
        view.tts = null;
      }
      made.clear();
    },
    setRules(names) {
      rules = rulesInForce(names);
      texts = new Map();
    },
    nextText: (rule) => take(rule),
    startSection: () => batchStart,
    segmentsFor: (text) => (lastBatch && lastBatch.text === text ? lastBatch.segments : undefined),
    async firstText(range, rule) {
      const at = range ?? view.lastLocation?.range ?? null;
      const index =
        shown().find((c) => at && c.doc === at.startContainer.ownerDocument)?.index ??
        view.lastLocation?.section?.current ??
        0;
      cursor = { sectionIndex: index, textOffset: 0 };
      if (at) {
        const section = await getSection(index);
        const offset = section ? offsetOfPosition(section, at.startContainer, at.startOffset) : null;
        if (offset !== null) cursor.textOffset = offset;
      }
      return take(rule);
    },
    async neighbour(direction, from) {
      if (!from) return null;
      const found = await findNeighbourSentence(
        source.sectionCount,
        getSection,
        from.sectionIndex,
        from.text,
        direction === "backward" ? -1 : 1,
        lang(),
      );
      if (!found) return null;
      cursor = { sectionIndex: found.sectionIndex, textOffset: found.offset };
      const text = await take(200);
      return text ? { text, sectionIndex: found.sectionIndex } : null;
    },
    showSection: async (index) => {
      if (!shown().some((c) => c.index === index)) await view.goTo(index);
    },
  };
}
