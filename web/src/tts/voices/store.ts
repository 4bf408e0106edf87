// The page-wide voice store: the system's voices and the cloud voices, each kind loaded once per
// page (a failure leaves that kind empty and marks it loaded).
import { create } from "zustand";
import { logger } from "@/log";
import type { SpeechVoice } from "../playback/client";
import { getCloudVoices } from "./list";

export interface CloudVoice extends Omit<Partial<SpeechVoice>, "id"> {
  id?: string | number;
  name: string;
  voiceEngine: string;
  lang: string;
  voiceId?: string | number;
  voiceType?: string;
  [field: string]: unknown;
}

export interface SystemVoice {
  name: string;
  lang: string;
  voiceURI: string;
  localService: boolean;
}

export interface VoiceStoreState {
  webVoices: SystemVoice[];
  edgeVoices: CloudVoice[];
  webLoaded: boolean;
  edgeLoaded: boolean;
  /** Whether the cloud list could be loaded (without it sessions speak with system voices). */
  edgeFailed: boolean;
  /** Whether the cloud list came with code 0 (an empty list otherwise proves nothing). */
  edgeOk: boolean;
}

export const useVoiceStore = create<VoiceStoreState>()(() => ({
  webVoices: [],
  edgeVoices: [],
  webLoaded: false,
  edgeLoaded: false,
  edgeFailed: false,
  edgeOk: false,
}));

/**
 * The system's voices. Voices with an empty URI are keyed by name; when the platform marks none
 * as local (WebKitGTK's speech), all are taken as local.
 */
export function readSystemVoices(synth: Pick<SpeechSynthesis, "getVoices"> | undefined): SystemVoice[] {
  const voices = synth?.getVoices() ?? [];
  const anyLocal = voices.some((v) => v.localService);
  return voices.map((v) => ({
    name: v.name,
    lang: v.lang,
    voiceURI: v.voiceURI || v.name,
    localService: anyLocal ? v.localService : true,
  }));
}

let loading: Promise<void> | null = null;

/** Loads both kinds once per page; later calls wait for the same load. */
export function loadVoiceLists(
  synth: Pick<SpeechSynthesis, "getVoices"> | undefined = globalThis.speechSynthesis,
): Promise<void> {
  if (loading) return loading;
  const state = useVoiceStore.getState();
  const web = state.webLoaded
    ? Promise.resolve()
    : Promise.resolve().then(() => {
        let webVoices: SystemVoice[] = [];
        try {
          webVoices = readSystemVoices(synth);
        } catch (error) {
          logger.warn("tts.voices.system_failed", { error });
        }
        useVoiceStore.setState({ webVoices, webLoaded: true });
      });
  const edge = state.edgeLoaded
    ? Promise.resolve()
    : getCloudVoices().then(
        ({ list, ok }) =>
          useVoiceStore.setState({ edgeVoices: list, edgeLoaded: true, edgeFailed: false, edgeOk: ok }),
        (error: unknown) => {
          logger.warn("tts.voices.cloud_failed", { error });
          useVoiceStore.setState({ edgeVoices: [], edgeLoaded: true, edgeFailed: true, edgeOk: false });
        },
      );
  loading = Promise.all([web, edge]).then(() => undefined);
  return loading.finally(() => (loading = null));
}

/** The voice client's list into the store (an older list is refreshed behind; only a whole list replaces). */
export function refreshCloudVoices(): Promise<void> {
  if (!useVoiceStore.getState().edgeLoaded) return loadVoiceLists();
  return getCloudVoices().then(
    ({ list, ok }) => {
      if (ok) useVoiceStore.setState({ edgeVoices: list, edgeFailed: false, edgeOk: true });
    },
    (error: unknown) => logger.warn("tts.voices.cloud_failed", { error }),
  );
}
