// The dialog's voice choice: the listed voices with the user's favourites first, then the recent
// ones, then the rest in list order; and one preview at a time of a voice's demo, under its own
// audio-focus key (claiming it pauses every other sound; another owner's claim stops it).
import { claimAudioFocus, registerAudioFocus } from "@/tts/controller/audioFocus";
import { playPreviewAudio } from "@/tts/voices/choose";
import { fromCloud, isPlayableUrl, voicesOfEntries, type PreferenceEntry } from "@/tts/voices/shape";
import type { CloudVoice } from "@/tts/voices/store";

export const VOICE_PREVIEW_FOCUS_KEY = "ai-podcast-voice-preview";

type Entry = Pick<PreferenceEntry, "voiceId" | "voiceType">;

/** The voices, favourites first and recent ones next (each in its list's order), the rest as listed. */
export function orderedVoices(
  voices: readonly CloudVoice[],
  favorites: readonly Entry[],
  recent: readonly Entry[],
): CloudVoice[] {
  const offered = voices.map(fromCloud);
  const indexOf = new Map(offered.map((voice, index) => [voice, index]));
  const rank = new Map<number, number>();
  for (const voice of [...voicesOfEntries(favorites, offered), ...voicesOfEntries(recent, offered)]) {
    const index = indexOf.get(voice)!;
    if (!rank.has(index)) rank.set(index, rank.size);
  }
  return voices
    .map((voice, index) => ({ voice, index, rank: rank.get(index) ?? Infinity }))
    .sort((a, b) => a.rank - b.rank || a.index - b.index)
    .map((entry) => entry.voice);
}

/** The demo a voice previews with, when it may play (https, or audio the page made). */
export const previewUrlOf = (voice: CloudVoice | undefined): string | undefined =>
  voice ? fromCloud(voice).previewUrl : undefined;

export type PreviewPlay = (
  url: string,
  onProgress: (share: number) => void,
  signal: AbortSignal,
) => Promise<void>;

/** One preview at a time: the same key again stops it, another key replaces it. */
export class VoicePreview {
  private current: { key: string; abort: AbortController } | null = null;

  constructor(
    private readonly play: PreviewPlay = playPreviewAudio,
    private readonly onChange: (key: string | null) => void = () => undefined,
  ) {}

  get playing(): string | null {
    return this.current?.key ?? null;
  }

  /** Plays `url` for `key`, or stops it when `key` plays; a URL that may not play plays nothing. */
  toggle(key: string, url: string | undefined): Promise<void> {
    const again = this.current?.key === key;
    this.stop();
    if (again || !isPlayableUrl(url)) return Promise.resolve();
    const abort = new AbortController();
    this.current = { key, abort };
    const release = registerAudioFocus(VOICE_PREVIEW_FOCUS_KEY, () => abort.abort());
    claimAudioFocus(VOICE_PREVIEW_FOCUS_KEY);
    this.onChange(key);
    return this.play(url, () => undefined, abort.signal).finally(() => {
      release();
      if (this.current?.abort !== abort) return;
      this.current = null;
      this.onChange(null);
    });
  }

  stop(): void {
    if (!this.current) return;
    this.current.abort.abort();
    this.current = null;
    this.onChange(null);
  }
}
