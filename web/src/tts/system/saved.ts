// A book's saved voice found again among the system voices. The platform delivers its voices
// late (after "voiceschanged"), so an empty list is waited for a while before the saved voice is
// taken for another kind's.
import { useVoiceStore, type SystemVoice } from "../voices/store";

export const SYSTEM_VOICES_WAIT_MS = 3_000;

/**
 * The system voice kept under `id` (its URI, or its name when it has none); null when `id` names
 * a cloud voice, when the system voices lack it, or when none came within `waitMs`.
 */
export function savedSystemVoice(id: string, waitMs = SYSTEM_VOICES_WAIT_MS): Promise<SystemVoice | null> {
  const store = useVoiceStore;
  if (store.getState().edgeVoices.some((v) => v.voiceEngine === id)) return Promise.resolve(null);
  // undefined while no system voice is listed yet.
  const look = (): SystemVoice | null | undefined => {
    const { webVoices } = store.getState();
    if (!webVoices.length) return undefined;
    return webVoices.find((v) => v.voiceURI === id || v.name === id) ?? null;
  };
  const now = look();
  if (now !== undefined) return Promise.resolve(now);
  return new Promise((resolve) => {
    const done = (voice: SystemVoice | null) => {
      clearTimeout(timer);
      stop();
      resolve(voice);
    };
    const timer = setTimeout(() => done(null), waitMs);
    const stop = store.subscribe(() => {
      const found = look();
      if (found !== undefined) done(found);
    });
  });
}
