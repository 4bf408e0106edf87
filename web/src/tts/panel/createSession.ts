// A session's parts for the open book: the streaming client with the sentence highlighter, the
// page-wide speech engine, the book feed and the controller that joins them. Without cloud voices
// (no speech service) the session speaks with the system's voices instead.
import type { View } from "@/engine";
import { eventBus } from "@/services";
import { WSTTSController } from "../controller/controller";
import { DEFAULT_CHUNK_RULE } from "../feed/cut";
import { getWebSocketTTSManager } from "../engine/manager";
import { StreamingSpeechClient, type SpeechVoice } from "../playback/client";
import { SentenceHighlighter } from "../playback/highlighter";
import { useReadAloudStatusStore } from "../statusStore";
import { currentTtsConfigs } from "../settings/ttsConfigs";
import { useVoiceStore } from "../voices/store";
import { createSystemVoiceController } from "../system/session";
import { createBookFeed } from "./bookFeed";
import type { PanelController } from "./panelSession";

const send = (name: string, detail: unknown) => void eventBus.dispatch(name, detail).catch(() => undefined);

/** `onSentence` hears the book's place of every highlighted sentence (its CFI). */
export function createSession(
  bookKey: string,
  view: View,
  onSentence?: (cfi: string) => void,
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
  const client = new StreamingSpeechClient({
    engine,
    dispatch,
    bookKey,
    isPdf: !!view.book?.isPDF,
    highlighter: {
      highlightSentence: (sentence) => highlighter?.highlightSentence(sentence),
      highlightWord: (sentence, boundary) => highlighter?.highlightWord?.(sentence, boundary),
    },
    onFirstSentenceLoaded: (batchId) => ref.controller?.onFirstSentenceLoaded(batchId),
    onBufferLow: () => ref.controller?.onBufferLow(),
  });
  highlighter = new SentenceHighlighter(feed.highlightView, client.buffer);
  const controller = (ref.controller = new WSTTSController({
    bookKey,
    client,
    engine,
    book: { ...feed, clearHighlight: () => highlighter?.clear() },
    dispatch,
  }));
  const voices = (): SpeechVoice[] => {
    const { edgeVoices, edgeFailed } = useVoiceStore.getState();
    return edgeFailed ? [] : (edgeVoices.filter((v) => v.voiceEngine && v.lang) as SpeechVoice[]);
  };
  if (!voices().length && !view.book?.isPDF) {
    controller.kill();
    const system = createSystemVoiceController(bookKey, view, feed.highlightView, highlighter, dispatch);
    return {
      controller: system,
      voices: () => [],
      firstText: (range) => system.firstPassage(range),
      disconnect: () => undefined,
      dispose: () => highlighter?.clear(),
    };
  }
  return {
    controller,
    voices,
    firstText: (range) => feed.firstText(range, DEFAULT_CHUNK_RULE),
    disconnect: () => engine.disconnect(),
    dispose: () => highlighter?.clear(),
  };
}
