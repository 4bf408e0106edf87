// The page-wide audio focus: each owner of sound registers its pause functions under a key, and
// claiming focus for a key pauses every other owner, so that only one thing speaks at a time.

export type PauseFunction = () => unknown;

const owners = new Map<string, Set<PauseFunction>>();

export const bookFocusKey = (bookKey: string): string => `book-tts:${bookKey}`;
export const VOICE_HINT_FOCUS_KEY = "book-voice-hint";

/** Registers a pause function under `key`; returns its removal. */
export function registerAudioFocus(key: string, pause: PauseFunction): () => void {
  const set = owners.get(key) ?? new Set<PauseFunction>();
  set.add(pause);
  owners.set(key, set);
  return () => {
    set.delete(pause);
    if (!set.size && owners.get(key) === set) owners.delete(key);
  };
}

/** Pauses every owner but `key`; a pause that throws does not keep the others playing. */
export function claimAudioFocus(key: string): void {
  for (const [owner, pauses] of [...owners]) {
    if (owner === key) continue;
    for (const pause of [...pauses]) {
      try {
        void Promise.resolve(pause()).catch(() => undefined);
      } catch {
        // one owner's failure to pause leaves the rest to be paused
      }
    }
  }
}
