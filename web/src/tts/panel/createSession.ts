// A session's parts for the open book: the streaming client with the sentence highlighter, the
// page-wide speech engine, the book feed and the controller that joins them. Without cloud voices
// (no speech service), or for a system voice the user picked, the session speaks with the system's
// voices instead, a PDF's too.
import type { View } from "@/engine";
import { eventBus } from "@/services";
import { WSTTSController } from "../controller/controller";
import { DEFAULT_CHUNK_RULE } from "../feed/cut";
import { getWebSocketTTSManager } from "../engine/manager";
import { StreamingSpeechClient, type SpeechVoice } from "../playback/client";
import { SentenceHighlighter } from "../playback/highlighter";
import {
  backToSentence,
  BrowsingWatcher,
  SENTENCE_IN_VIEW_EVENT,
  type BrowsingFlags,
} from "../playback/browsing";
import { findSentence } from "../playback/matching";
import type { SentenceBuffer } from "../playback/sentenceBuffer";
import { buildSectionText, rangeOfOffsets } from "../feed/sectionText";
import { useReadAloudStatusStore } from "../statusStore";
import { currentTtsConfigs } from "../settings/ttsConfigs";
import { useVoiceStore } from "../voices/store";
import { createSystemVoiceController, systemVoiceClient } from "../system/session";
import { PdfSystemVoiceController } from "../system/pdfController";
import {
  createPdfFeed,
  paragraphsAhead,
  PDF_PARAGRAPHS_AHEAD,
  type PdfChunkSource,
  type PdfTextPosition,
} from "../feed/pdfFeed";
import { PdfSentenceHighlighter, type PdfHighlightView } from "../playback/pdfHighlighter";
import { createBookFeed } from "./bookFeed";
import type { PanelController, SessionMode } from "./panelSession";

/** The request options of a multi-role batch. */
export const SSML_OPTIONS = JSON.stringify({ ssml: true });

const send = (name: string, detail: unknown) => void eventBus.dispatch(name, detail).catch(() => undefined);

/** Characters of context on each side of what a scrolled view shows. */
const SCROLLED_CONTEXT = 50;

/** The text shown now, when it belongs to the spoken sentence's section. */
function shownText(view: View, buffer: SentenceBuffer): string {
  const visible = view.lastLocation?.range;
  const current = buffer.getCurrentSentence();
  if (!visible || !current || view.lastLocation?.section?.current !== current.sectionIndex) return "";
  const text = visible.toString();
  if (!(view.renderer as { scrolled?: boolean } | undefined)?.scrolled) return text;
  const doc = visible.startContainer.ownerDocument!;
  const side = (fromStart: boolean) => {
    const range = doc.createRange();
    range.selectNodeContents(doc.body ?? doc.documentElement);
    if (fromStart) range.setEnd(visible.startContainer, visible.startOffset);
    else range.setStart(visible.endContainer, visible.endOffset);
    return range.toString();
  };
  return side(true).slice(-SCROLLED_CONTEXT) + text + side(false).slice(0, SCROLLED_CONTEXT);
}

const voices = (): SpeechVoice[] => {
  const { edgeVoices, edgeFailed } = useVoiceStore.getState();
  return edgeFailed ? [] : (edgeVoices.filter((v) => v.voiceEngine && v.lang) as SpeechVoice[]);
};

/**
 * `onSentence` hears the book's place of every highlighted sentence (its CFI); `systemVoice` asks
 * for a session with the system's voices while cloud voices are listed.
 */
export function createSession(
  bookKey: string,
  view: View,
  onSentence?: (cfi: string) => void,
  mode?: SessionMode,
  systemVoice = false,
): PanelController {
  const dispatch = (name: string, detail: unknown) => {
    const range = (detail as { range?: Range } | null)?.range;
    if (name === "ws-tts-native-ssml-change" && range && onSentence) {
      const index = view.renderer
        ?.getContents()
        .find((c) => c.doc === range.startContainer.ownerDocument)?.index;
      if (index !== undefined) onSentence(view.getCFI(index, range));
    }
    send(name, detail);
  };
  const engine = getWebSocketTTSManager();
  const lang = () => useReadAloudStatusStore.getState().bookLangs[bookKey] ?? "en";
  const feed = createBookFeed(view, bookKey, lang, dispatch);
  feed.setRules(currentTtsConfigs().ssmlRulesName);
  const ref: { controller?: WSTTSController } = {};
  let highlighter: SentenceHighlighter | null = null;
  let pdfHighlighter: PdfSentenceHighlighter | null = null;
  // A PDF is read page by page from its paragraph layer's text.
  const pdfBook = view.book?.isPDF
    ? (view.book as unknown as PdfChunkSource &
        Pick<PdfHighlightView, "highlightPdfParagraph" | "highlightPdfWord" | "clearPdfParagraphHighlight">)
    : null;
  const pdf = pdfBook && typeof pdfBook.getPdfTTSChunk === "function" ? createPdfFeed(pdfBook) : null;
  const client = new StreamingSpeechClient({
    engine,
    dispatch,
    bookKey,
    isPdf: !!view.book?.isPDF,
    ...(pdf
      ? {
          isWaitingForPdfText: () => pdf.isWaiting(),
          lastBatchId: () => useReadAloudStatusStore.getState().lastTTSBookBatchIds[bookKey],
        }
      : {}),
    highlighter: {
      highlightSentence: (sentence) => (pdfHighlighter ?? highlighter)?.highlightSentence(sentence),
      highlightWord: (sentence, boundary) =>
        (pdfHighlighter ?? highlighter)?.highlightWord?.(sentence, boundary),
    },
    onFirstSentenceLoaded: (batchId) => ref.controller?.onFirstSentenceLoaded(batchId),
    onBufferLow: () => ref.controller?.onBufferLow(),
  });
  const sentenceHighlighter = (highlighter = new SentenceHighlighter(feed.highlightView, client.buffer));
  const buffer = client.buffer;
  if (pdf && pdfBook) {
    const layout = () =>
      view.renderer as unknown as Partial<
        Pick<PdfHighlightView, "scrollParagraphToReadingAreaTop"> & {
          hasRecentUserScroll: boolean;
          index: number;
          getActiveParagraphViewportState(
            pageIndex: number,
            blockIndex?: number,
          ): { inView: boolean; dir: "before" | "after" };
        }
      >;
    const pdfFirstText = (cursor: PdfTextPosition | undefined) =>
      cursor
        ? pdf.firstText(cursor.sectionIndex, cursor.textOffset)
        : pdf.firstText(layout().index ?? view.lastLocation?.section?.current ?? 0);
    // The user's moves away from the paragraph being read (turning or scrolling to another
    // place), watched while the controller reads; the returned call ends the watch.
    const watchBrowsing = (
      flags: BrowsingFlags,
      shown: () => { pageIndex: number; blockIndex: number } | null,
      reading: () => boolean,
    ) => {
      const readingState = () => {
        const place = shown();
        return place
          ? (layout().getActiveParagraphViewportState?.(place.pageIndex, place.blockIndex) ?? null)
          : null;
      };
      const watcher = new BrowsingWatcher({
        buffer: flags,
        bookKey,
        dispatch,
        sentenceShown: () => readingState()?.inView ?? true,
        direction: () => readingState()?.dir ?? "after",
        userMovedRecently: () => !!layout().hasRecentUserScroll,
      });
      const onMove = () => {
        if (reading()) watcher.onRelocate();
      };
      const scroller = view.renderer as unknown as EventTarget | undefined;
      view.addEventListener("relocate", onMove);
      scroller?.addEventListener("scroll", onMove, { passive: true });
      return () => {
        view.removeEventListener("relocate", onMove);
        scroller?.removeEventListener("scroll", onMove);
        watcher.dispose();
      };
    };
    if (systemVoice || !voices().length) {
      // Without cloud voices, or with a system voice picked, the PDF is read with a system voice.
      const system = new PdfSystemVoiceController({
        bookKey,
        feed: pdf,
        client: systemVoiceClient(),
        bookLang: lang,
        dispatch,
        view: {
          highlightPdfParagraph: (...args) => pdfBook.highlightPdfParagraph(...args),
          highlightPdfWord: (...args) => pdfBook.highlightPdfWord(...args),
          clearPdfParagraphHighlight: () => pdfBook.clearPdfParagraphHighlight(),
          scrollParagraphToReadingAreaTop: async (page, block) =>
            (await layout().scrollParagraphToReadingAreaTop?.(page, block)) ?? false,
          hasRecentUserScroll: () => !!layout().hasRecentUserScroll,
        },
      });
      // The user's moves away from the paragraph being read, and the way back, as for cloud voices.
      const following = system.following;
      const stopWatching = watchBrowsing(
        following,
        () => following.shown,
        () => system.state !== "stopped",
      );
      return {
        controller: system,
        voices: () => [],
        firstText: (_range, cursor) => pdfFirstText(cursor),
        disconnect: () => undefined,
        backToSentence: async () => {
          await following.back();
          dispatch(SENTENCE_IN_VIEW_EVENT, { bookKey, inView: true });
        },
        dispose: () => {
          stopWatching();
          system.kill();
        },
        systemVoice: true,
      };
    }
    pdfHighlighter = new PdfSentenceHighlighter(
      {
        highlightPdfParagraph: (...args) => pdfBook.highlightPdfParagraph(...args),
        highlightPdfWord: (...args) => pdfBook.highlightPdfWord(...args),
        clearPdfParagraphHighlight: () => pdfBook.clearPdfParagraphHighlight(),
        scrollParagraphToReadingAreaTop: async (page, block) =>
          (await layout().scrollParagraphToReadingAreaTop?.(page, block)) ?? false,
        hasRecentUserScroll: () => !!layout().hasRecentUserScroll,
      },
      buffer,
    );
    const highlightPdf = pdfHighlighter;
    const controller = (ref.controller = new WSTTSController({
      bookKey,
      client,
      engine,
      book: {
        nextText: () => pdf.nextText(),
        startSection: () => pdf.startSection(),
        pdfLocationsFor: (text) => pdf.locationsFor(text),
        wantsMore: () =>
          paragraphsAhead(buffer.getSentenceArray(), buffer.currentReadIndex) < PDF_PARAGRAPHS_AHEAD,
        clearHighlight: () => highlightPdf.clear(),
        highlight: (sentence) => void highlightPdf.highlightSentence(sentence),
      },
      dispatch,
    }));
    const stopWatching = watchBrowsing(
      buffer,
      () => highlightPdf.shown,
      () => controller.state !== "stopped",
    );
    return {
      controller,
      voices,
      firstText: (_range, cursor) => pdfFirstText(cursor),
      disconnect: () => engine.disconnect(),
      backToSentence: async () => {
        await highlightPdf.back();
        dispatch(SENTENCE_IN_VIEW_EVENT, { bookKey, inView: true });
      },
      dispose: () => {
        stopWatching();
        pdf.stop();
        highlightPdf.clear();
      },
    };
  }
  if (mode) client.options = SSML_OPTIONS;
  const controller = (ref.controller = new WSTTSController({
    bookKey,
    client,
    engine,
    book: {
      ...feed,
      clearHighlight: () => highlighter?.clear(),
      highlight: (sentence) => void highlighter?.highlightSentence(sentence),
    },
    dispatch,
    ...(mode ? { transform: mode.transform, chunkRule: mode.chunkRule } : {}),
  }));

  // The user's moves away from the spoken sentence while a session is on, and the way back.
  const watcher = new BrowsingWatcher({
    buffer,
    bookKey,
    dispatch,
    visibleText: () => shownText(view, buffer),
    direction: () => {
      const current = buffer.getCurrentSentence();
      const shown = view.lastLocation?.section?.current;
      if (current && shown !== undefined && current.sectionIndex !== shown)
        return current.sectionIndex < shown ? "before" : "after";
      const visible = view.lastLocation?.range;
      const range = sentenceHighlighter.range;
      if (!visible || !range || range.startContainer.ownerDocument !== visible.startContainer.ownerDocument)
        return "after";
      return range.compareBoundaryPoints(Range.START_TO_START, visible) < 0 ? "before" : "after";
    },
    onSectionChange: () => {
      const current = buffer.getCurrentSentence();
      if (current && feed.highlightView.displayed(current.sectionIndex))
        void sentenceHighlighter.highlightSentence(current);
    },
  });
  const onRelocate = (event: Event) => {
    if (controller.state === "stopped") return;
    watcher.onRelocate((event as CustomEvent<{ section?: { current?: number } }>).detail?.section?.current);
  };
  view.addEventListener("relocate", onRelocate);
  const back = async () => {
    let found: { start: number; sectionIndex: number } | null = null;
    await backToSentence({
      buffer,
      bookKey,
      dispatch,
      goToSentence: async (sectionIndex, text) => {
        if (!feed.highlightView.displayed(sectionIndex)) await view.goTo(sectionIndex);
        const shown = feed.highlightView.displayed(sectionIndex);
        if (!shown) return;
        const section = buildSectionText(shown.doc, sectionIndex);
        const previous = sentenceHighlighter.previous;
        const span = findSentence(section.text, text, {
          expected: previous?.sectionIndex === sectionIndex ? previous.start : 0,
        });
        const range = span && rangeOfOffsets(section, span.start, span.end);
        if (!span || !range) return;
        found = { start: span.start, sectionIndex };
        await view.goTo(view.getCFI(sectionIndex, range));
      },
      highlightAgain: async () => {
        const current = buffer.getCurrentSentence();
        if (!found || !current) return;
        // The search starts where the sentence was just found.
        sentenceHighlighter.previous = {
          start: found.start,
          end: found.start,
          sectionIndex: found.sectionIndex,
        };
        sentenceHighlighter.direction = undefined;
        await sentenceHighlighter.highlightSentence(current);
      },
    });
  };
  const detachBrowsing = () => {
    view.removeEventListener("relocate", onRelocate);
    watcher.dispose();
  };
  if ((systemVoice || !voices().length) && !view.book?.isPDF) {
    detachBrowsing();
    controller.kill();
    const system = createSystemVoiceController(bookKey, view, feed.highlightView, highlighter, dispatch);
    return {
      controller: system,
      voices: () => [],
      firstText: (range) => system.firstPassage(range),
      disconnect: () => undefined,
      dispose: () => highlighter?.clear(),
      systemVoice: true,
    };
  }
  return {
    controller,
    voices,
    firstText: (range) => feed.firstText(range, mode?.chunkRule ?? DEFAULT_CHUNK_RULE),
    disconnect: () => engine.disconnect(),
    backToSentence: back,
    dispose: () => {
      detachBrowsing();
      highlighter?.clear();
      feed.dropWordLayer();
    },
  };
}
