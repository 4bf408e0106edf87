// The user's cloned voices as the clone list gives them, loaded once unless forced (an answer
// other than code 0, or a failure, keeps the list held). `loadedOk` is set only when the list came
// with code 0: an empty list from a failure proves nothing. Updating and deleting reload the list.
import { create } from "zustand";
import { logger } from "@/log";
import { apiBase } from "@/services/config";
import { httpClient, type Envelope } from "@/services/httpClient";
import { readStoredUser } from "@/services/auth/storage";
import { primaryOf, type ClonedVoice, type OfferedVoice } from "./shape";

export const CLONE_LIST_PATH = "/listening/voices/clones/list";
export const CLONE_PATH = "/listening/voices/clones";
/** A guest's limit, and an account's when its record names none. */
export const DEFAULT_CLONE_LIMIT = 3;
export const LIMIT_HINT_KEY = "voice_limit_hint";

export interface CloneStoreState {
  voices: ClonedVoice[];
  isInitialized: boolean;
  loadedOk: boolean;
  fetchVoices(force?: boolean): Promise<ClonedVoice[]>;
  addVoice(voice: ClonedVoice): void;
  updateVoice(voiceId: string | number, patch: { title?: string; portrait?: string }): Promise<void>;
  removeVoice(voiceId: string | number): Promise<void>;
}

/** The clone service's calls the store makes. */
export interface CloneCalls {
  list(url: string): Promise<Envelope<unknown>>;
  update(url: string, body: { voiceId: string | number; title: string; portrait: string }): Promise<unknown>;
  remove(url: string, body: { voiceId: string | number }): Promise<unknown>;
}

const httpCalls: CloneCalls = {
  list: (url) => httpClient.get<Envelope<unknown>>(url),
  update: (url, body) => httpClient.put(url, body),
  remove: (url, body) => httpClient.delete(url, { data: body }),
};
let calls: CloneCalls = httpCalls;
let loading: Promise<ClonedVoice[]> | null = null;

/** Replaces the calls (tests); a bare function replaces the list request only. */
export function setCloneListFetcher(next: CloneCalls["list"] | Partial<CloneCalls> | null): void {
  calls =
    next === null
      ? httpCalls
      : typeof next === "function"
        ? { ...httpCalls, list: next }
        : { ...httpCalls, ...next };
  loading = null;
  useCloneStore.setState({ voices: [], isInitialized: false, loadedOk: false });
}

export const useCloneStore = create<CloneStoreState>()((set, get) => ({
  voices: [],
  isInitialized: false,
  loadedOk: false,
  fetchVoices(force = false) {
    if (get().isInitialized && !force) return Promise.resolve(get().voices);
    if (loading && !force) return loading;
    const request = calls
      .list(`${apiBase}${CLONE_LIST_PATH}`)
      .then(
        (answer) => {
          const ok = Number(answer?.code) === 0 && Array.isArray(answer?.data);
          if (!ok) {
            set({ isInitialized: true });
            return get().voices;
          }
          const voices = (answer.data as unknown[]).filter(
            (v): v is ClonedVoice => typeof v === "object" && v !== null,
          );
          set({ voices, isInitialized: true, loadedOk: true });
          return voices;
        },
        (error: unknown) => {
          logger.warn("tts.voices.clones_failed", { error });
          set({ isInitialized: true });
          return get().voices;
        },
      )
      .finally(() => {
        if (loading === request) loading = null;
      });
    loading = request;
    return request;
  },
  addVoice(voice) {
    set({ voices: [voice, ...get().voices.filter((v) => String(v.voiceId) !== String(voice.voiceId))] });
  },
  async updateVoice(voiceId, patch) {
    const held = get().voices.find((v) => String(v.voiceId) === String(voiceId));
    await calls.update(`${apiBase}${CLONE_PATH}`, {
      voiceId: held?.voiceId ?? voiceId,
      title: patch.title ?? held?.title ?? "",
      portrait: patch.portrait ?? held?.portrait ?? "",
    });
    await get().fetchVoices(true);
  },
  async removeVoice(voiceId) {
    // The id goes as the list gave it (the picker holds ids as text).
    const held = get().voices.find((v) => String(v.voiceId) === String(voiceId));
    await calls.remove(`${apiBase}${CLONE_PATH}`, { voiceId: held?.voiceId ?? voiceId });
    await get().fetchVoices(true);
  },
}));

/** How many voices the user may clone: null for no limit. */
export function cloneLimit(user: Record<string, unknown> | null): number | null {
  if (!user || user.userId === undefined || user.userId === null || user.userId === "")
    return DEFAULT_CLONE_LIMIT;
  const max = Number(user.maxCloneVoice);
  if (user.maxCloneVoice === undefined || user.maxCloneVoice === null || !Number.isFinite(max))
    return DEFAULT_CLONE_LIMIT;
  return max === -1 ? null : max;
}

/** The current user's limit, from the stored user record. */
export const currentCloneLimit = (): number | null =>
  cloneLimit(typeof localStorage === "undefined" ? null : readStoredUser(localStorage));

export const limitReached = (count: number, limit: number | null): boolean =>
  limit !== null && count >= limit;

/** The tab's label suffix: the count and the limit, when limited. */
export const countLabel = (count: number, limit: number | null): string =>
  limit === null ? "" : `${count}/${limit}`;

/** The voice that becomes current after the current one was deleted: same language first, else any other. */
export function replacementVoice(
  deleted: Pick<OfferedVoice, "kind" | "id" | "lang">,
  offered: readonly OfferedVoice[],
): OfferedVoice | undefined {
  const others = offered.filter((v) => !(v.kind === deleted.kind && v.id === deleted.id));
  return others.find((v) => primaryOf(v.lang) === primaryOf(deleted.lang)) ?? others[0];
}
