// The card's pronunciation player: one audio element per URL for the card's life, only http(s)
// addresses, only the latest request plays, and playing takes the page's audio focus.
import { claimAudioFocus, registerAudioFocus } from "@/tts/controller/audioFocus";

export const AUDIO_FOCUS_KEY = "translation-audio-preview";

export type PronunciationError = "translation_err_no_voice" | "translation_err_play_failed";

export interface PronunciationEvents {
  onLoading(loading: boolean): void;
  onError(key: PronunciationError): void;
}

/** Whether an answer's voice address may be played. */
export function playableVoiceUrl(url: string): boolean {
  try {
    const protocol = new URL(url).protocol;
    return protocol === "http:" || protocol === "https:";
  } catch {
    return false;
  }
}

export class PronunciationPlayer {
  private readonly audios = new Map<string, HTMLAudioElement>();
  private latest = 0;
  private readonly releaseFocus: () => void;

  constructor(
    private readonly events: PronunciationEvents,
    private readonly createAudio: (url: string) => HTMLAudioElement = (url) => new Audio(url),
  ) {
    this.releaseFocus = registerAudioFocus(AUDIO_FOCUS_KEY, () => this.pause());
  }

  play(url: string | undefined): void {
    const request = ++this.latest;
    if (!url || !playableVoiceUrl(url)) {
      this.events.onError("translation_err_no_voice");
      return;
    }
    this.pause();
    const known = this.audios.get(url);
    if (known) {
      known.currentTime = 0;
      this.start(known, request);
      return;
    }
    const audio = this.createAudio(url);
    this.audios.set(url, audio);
    this.events.onLoading(true);
    audio.addEventListener(
      "canplaythrough",
      () => {
        if (request !== this.latest) return;
        this.events.onLoading(false);
        this.start(audio, request);
      },
      { once: true },
    );
    audio.addEventListener("error", () => {
      this.audios.delete(url);
      if (request !== this.latest) return;
      this.events.onLoading(false);
      this.events.onError("translation_err_play_failed");
    });
    audio.preload = "auto";
    audio.load();
  }

  private start(audio: HTMLAudioElement, request: number): void {
    if (request !== this.latest) return;
    claimAudioFocus(AUDIO_FOCUS_KEY);
    audio.play()?.catch(() => {
      if (request === this.latest) this.events.onError("translation_err_play_failed");
    });
  }

  pause(): void {
    for (const audio of this.audios.values()) audio.pause();
  }

  /** The card closed: its audio goes. */
  dispose(): void {
    this.latest++;
    this.pause();
    for (const audio of this.audios.values()) audio.removeAttribute("src");
    this.audios.clear();
    this.releaseFocus();
  }
}
