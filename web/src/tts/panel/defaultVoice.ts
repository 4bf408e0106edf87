// The voice a book without a chosen voice reads with. The client's default (the first voice of
// the book's language) gives way to, in this order: the voice in step with the service when it is
// one of the user's ready cloned voices, or else that voice by its id; the most recently used voice
// when it is a cloned one; the first recently used voice of the default's language (the same
// locale, a bare language code widened to its locale first).
import { CLONE_READY, widenLocale, type ClonedVoice, type OfferedVoice } from "../voices/shape";
import type { PickedVoice } from "./panelSession";

export const DEFAULT_VOICE_EVENT = "initVoiceId";

export interface DefaultVoiceFacts {
  /** The voice the client chose: its engine id and language. */
  chosen: { voiceEngine: string; lang: string };
  /** The voice in step with the service for the book. */
  synced?: string | undefined;
  /** The user's cloned voices, refreshed. */
  clones: readonly ClonedVoice[];
  /** Recently used voices, the latest first. */
  recent: readonly OfferedVoice[];
}

/** A language as a locale to compare: widened, "_" as "-", lower case. */
const localeOf = (lang: string | undefined) => widenLocale(lang).replace(/_/g, "-").toLowerCase();

export const pickedOf = (voice: OfferedVoice): PickedVoice => ({
  kind: voice.kind,
  name: voice.name,
  voiceEngine: voice.voiceEngine,
  lang: voice.lang,
  ...(voice.voiceURI ? { voiceURI: voice.voiceURI } : {}),
  ...(voice.localService !== undefined ? { localService: voice.localService } : {}),
});

/** The voice to read with instead of the client's choice; undefined keeps that choice. */
export function betterDefaultVoice(facts: DefaultVoiceFacts): PickedVoice | string | undefined {
  const { chosen, synced, clones, recent } = facts;
  if (synced) {
    const clone = clones.find((c) => c.status === CLONE_READY && String(c.ttsId) === synced);
    if (clone)
      return {
        kind: "clone",
        name: String(clone.title ?? ""),
        voiceEngine: synced,
        lang: widenLocale(clone.lang),
      };
    return synced === chosen.voiceEngine ? undefined : synced;
  }
  const latest = recent[0];
  if (latest?.kind === "clone") return pickedOf(latest);
  const sameLang = recent.find((v) => localeOf(v.lang) === localeOf(chosen.lang));
  if (!sameLang) return undefined;
  const id = sameLang.kind === "system" ? sameLang.voiceURI || sameLang.name : sameLang.voiceEngine;
  return id === chosen.voiceEngine ? undefined : pickedOf(sameLang);
}
