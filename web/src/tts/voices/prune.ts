// A guest's favourites and recent entries of voices that no longer exist are dropped, but only
// once the cloud list and the cloned list both came whole (code 0) and the system voices were
// read: a failed list or a non-zero code leaves a list empty, which says nothing about what exists.
import { useCloneStore } from "./clones";
import type { VoicePreferences } from "./preferences";
import { offeredVoices, preferenceKey } from "./shape";
import { useVoiceStore } from "./store";

/** Prunes when the lists allow it; resolves whether it did. */
export async function pruneGuestPreferences(preferences: VoicePreferences): Promise<boolean> {
  const { edgeOk, edgeVoices, webLoaded, webVoices } = useVoiceStore.getState();
  const clones = useCloneStore.getState();
  if (!preferences.isGuest || !edgeOk || !webLoaded || !clones.loadedOk) return false;
  const known = new Set(
    offeredVoices(edgeVoices, webVoices, clones.voices).flatMap((v) => preferenceKey(v) ?? []),
  );
  await preferences.pruneGuest((key) => known.has(key));
  return true;
}
