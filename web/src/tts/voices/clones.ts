// The user's cloned voices as the clone list gives them, loaded once unless forced. `loadedOk` is
// set only when the list came with code 0: an empty list from a failure proves nothing.
import { create } from "zustand";
import { logger } from "@/log";
import { apiBase } from "@/services/config";
import { httpClient, type Envelope } from "@/services/httpClient";
import type { ClonedVoice } from "./shape";

export const CLONE_LIST_PATH = "/listening/voices/clones/list";

export interface CloneStoreState {
  voices: ClonedVoice[];
  isInitialized: boolean;
  loadedOk: boolean;
  fetchVoices(force?: boolean): Promise<ClonedVoice[]>;
}

type Fetcher = (url: string) => Promise<Envelope<unknown>>;
let fetcher: Fetcher = (url) => httpClient.get<Envelope<unknown>>(url);
let loading: Promise<ClonedVoice[]> | null = null;

/** Replaces the request (tests). */
export function setCloneListFetcher(next: Fetcher | null): void {
  fetcher = next ?? ((url) => httpClient.get<Envelope<unknown>>(url));
  loading = null;
  useCloneStore.setState({ voices: [], isInitialized: false, loadedOk: false });
}

export const useCloneStore = create<CloneStoreState>()((set, get) => ({
  voices: [],
  isInitialized: false,
  loadedOk: false,
  fetchVoices(force = false) {
    if (get().isInitialized && !force) return Promise.resolve(get().voices);
    loading ??= fetcher(`${apiBase}${CLONE_LIST_PATH}`)
      .then(
        (answer) => {
          const ok = Number(answer?.code) === 0 && Array.isArray(answer?.data);
          const voices = ok
            ? (answer.data as unknown[]).filter((v): v is ClonedVoice => typeof v === "object" && v !== null)
            : [];
          set({ voices, isInitialized: true, loadedOk: ok });
          return voices;
        },
        (error: unknown) => {
          logger.warn("tts.voices.clones_failed", { error });
          set({ voices: [], isInitialized: true, loadedOk: false });
          return [];
        },
      )
      .finally(() => (loading = null));
    return loading;
  },
}));
