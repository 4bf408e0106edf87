// The page-wide read-aloud status store: what the read-aloud panel, the menu-bar subtitle and
// the play button show of a session. The speech engine sets `ttsEndpointProbing`; the
// controller and the playback side set the rest.
import { create } from "zustand";

export type SpeakStatus = "start" | "stop";

export interface ReadAloudStatusState {
  speakStatus: SpeakStatus;
  ttsPreload: boolean;
  ttsSentenceLoading: boolean;
  ttsEndpointProbing: boolean;
  isCurrentNativeVoice: boolean;
  currentSentenceText: string;
  /** Per book key: the last batch's id, "-1" when it is not known, "" while unknown. */
  lastTTSBookBatchIds: Record<string, string>;
  emotionEnhanceEnabled: boolean;
  hasEmotionEntitlement: boolean;
  isBookEligible: boolean;
  bookLangs: Record<string, string>;
  bookLangFallbacks: Record<string, boolean>;
  /** "stop" also clears the sentence text. */
  setSpeakStatus(status: SpeakStatus): void;
  setTtsPreload(value: boolean): void;
  setTtsSentenceLoading(value: boolean): void;
  setTtsEndpointProbing(value: boolean): void;
  setIsCurrentNativeVoice(value: boolean): void;
  setCurrentSentenceText(text: string): void;
  setLastTTSBookBatchId(bookKey: string, batchId: string): void;
  setEmotionEnhanceEnabled(value: boolean): void;
  setHasEmotionEntitlement(value: boolean): void;
  setIsBookEligible(value: boolean): void;
  setBookLang(bookKey: string, lang: string, fallback: boolean): void;
}

export const useReadAloudStatusStore = create<ReadAloudStatusState>()((set) => ({
  speakStatus: "stop",
  ttsPreload: false,
  ttsSentenceLoading: false,
  ttsEndpointProbing: false,
  isCurrentNativeVoice: false,
  currentSentenceText: "",
  lastTTSBookBatchIds: {},
  emotionEnhanceEnabled: false,
  hasEmotionEntitlement: false,
  isBookEligible: false,
  bookLangs: {},
  bookLangFallbacks: {},
  setSpeakStatus: (status) =>
    set(status === "stop" ? { speakStatus: status, currentSentenceText: "" } : { speakStatus: status }),
  setTtsPreload: (value) => set({ ttsPreload: value }),
  setTtsSentenceLoading: (value) => set({ ttsSentenceLoading: value }),
  setTtsEndpointProbing: (value) => set({ ttsEndpointProbing: value }),
  setIsCurrentNativeVoice: (value) => set({ isCurrentNativeVoice: value }),
  setCurrentSentenceText: (text) => set({ currentSentenceText: text }),
  setLastTTSBookBatchId: (bookKey, batchId) =>
    set((state) => ({ lastTTSBookBatchIds: { ...state.lastTTSBookBatchIds, [bookKey]: batchId } })),
  setEmotionEnhanceEnabled: (value) => set({ emotionEnhanceEnabled: value }),
  setHasEmotionEntitlement: (value) => set({ hasEmotionEntitlement: value }),
  setIsBookEligible: (value) => set({ isBookEligible: value }),
  setBookLang: (bookKey, lang, fallback) =>
    set((state) => ({
      bookLangs: { ...state.bookLangs, [bookKey]: lang },
      bookLangFallbacks: { ...state.bookLangFallbacks, [bookKey]: fallback },
    })),
}));
