// Choosing a voice in the picker: the same voice again within 600 ms is ignored; a system voice of
// another language than the book's is refused; while read-aloud plays or prepares, the voice's
// preview plays first and read-aloud then restarts with it (at once without a preview); otherwise
// the voice is applied without reading and gives its short hint. A preview claims the audio focus
// of the book's preview key (pausing read-aloud); choosing the previewed voice again stops it, and
// a preview cut short by another sound still leaves the voice chosen.
import { claimAudioFocus, registerAudioFocus } from "../controller/audioFocus";
import { isPlayableUrl, primaryOf, type OfferedVoice } from "./shape";

export const SAME_VOICE_MS = 600;
export const LANG_REFUSED_KEY = "voice_not_support_book_lang";
/** A preview whose sound has not moved on for this long ends (its stream stalled). */
export const PREVIEW_STALL_MS = 8_000;
export const previewFocusKey = (bookKey: string): string => `book-voice-preview:${bookKey}`;

export interface ChooserDeps {
  bookKey: string;
  bookLang(): string;
  /** Whether read-aloud plays or prepares now. */
  active(): boolean;
  /** Restarts read-aloud with the voice. */
  restart(voice: OfferedVoice): void | Promise<void>;
  /** Applies the voice without reading; with `hint` the voice gives its short hint. */
  apply(voice: OfferedVoice, hint: boolean): void;
  notify(key: string): void;
  /** Plays a preview URL; resolves when it ended (or failed). */
  playPreview(url: string, onProgress: (share: number) => void, signal: AbortSignal): Promise<void>;
  now(): number;
}

export type ChooseOutcome = "ignored" | "refused" | "stopped" | "previewed" | "restarted" | "applied";

export class VoiceChooser {
  private last: { key: string; at: number } | null = null;
  private preview: { key: string; abort: AbortController } | null = null;
  progress = 0;
  onProgress?: (share: number, key: string | null) => void;

  constructor(private readonly deps: ChooserDeps) {}

  get previewing(): string | null {
    return this.preview?.key ?? null;
  }

  stopPreview(): void {
    this.preview?.abort.abort();
    this.preview = null;
    this.onProgress?.(0, null);
  }

  async choose(voice: OfferedVoice): Promise<ChooseOutcome> {
    const key = `${voice.kind}:${voice.id || voice.voiceEngine}`;
    const now = this.deps.now();
    if (this.last && this.last.key === key && now - this.last.at < SAME_VOICE_MS) return "ignored";
    this.last = { key, at: now };
    if (this.preview?.key === key) {
      this.stopPreview();
      return "stopped";
    }
    if (voice.kind === "system" && primaryOf(voice.lang) !== primaryOf(this.deps.bookLang())) {
      this.deps.notify(LANG_REFUSED_KEY);
      return "refused";
    }
    this.stopPreview();
    if (!this.deps.active()) {
      this.deps.apply(voice, true);
      return "applied";
    }
    const url = voice.previewUrl;
    if (!url || !isPlayableUrl(url)) {
      await this.deps.restart(voice);
      return "restarted";
    }
    const abort = new AbortController();
    this.preview = { key, abort };
    const focus = previewFocusKey(this.deps.bookKey);
    let focusTaken = false;
    const release = registerAudioFocus(focus, () => {
      focusTaken = true;
      abort.abort();
    });
    claimAudioFocus(focus);
    try {
      await this.deps.playPreview(url, (share) => this.onProgress?.(share, key), abort.signal);
    } finally {
      release();
      if (this.preview?.abort === abort) {
        this.preview = null;
        this.onProgress?.(0, null);
      }
    }
    if (abort.signal.aborted) {
      if (!focusTaken) return "stopped";
      // Another sound took the focus from the preview. When that is the book's own reading (a start
      // that finished preparing, a resume), it goes on with the chosen voice; otherwise the voice is
      // kept for the next start. Either way the choice stands.
      if (this.deps.active()) {
        await this.deps.restart(voice);
        return "restarted";
      }
      this.deps.apply(voice, false);
      return "applied";
    }
    await this.deps.restart(voice);
    return "previewed";
  }
}

/**
 * Plays a URL in an audio element, its progress each animation frame; ends on "ended", error,
 * abort, or when its sound has not moved on for 8 s: a stalled stream must not keep the reading
 * waiting for the preview's end.
 */
export function playPreviewAudio(
  url: string,
  onProgress: (share: number) => void,
  signal: AbortSignal,
): Promise<void> {
  return new Promise((resolve) => {
    if (!isPlayableUrl(url) || signal.aborted) return resolve();
    const audio = new Audio();
    let frame = 0;
    let stall: ReturnType<typeof setTimeout> | undefined;
    let heard = -1;
    // A time update at the same place (a pipeline that plays on without sound) is no progress.
    const watch = () => {
      if (audio.currentTime === heard) return;
      heard = audio.currentTime;
      clearTimeout(stall);
      stall = setTimeout(finish, PREVIEW_STALL_MS);
    };
    const finish = () => {
      clearTimeout(stall);
      audio.removeEventListener("timeupdate", watch);
      cancelAnimationFrame(frame);
      audio.pause();
      audio.removeAttribute("src");
      audio.load();
      signal.removeEventListener("abort", finish);
      resolve();
    };
    const tick = () => {
      if (audio.duration > 0) onProgress(Math.min(1, audio.currentTime / audio.duration));
      frame = requestAnimationFrame(tick);
    };
    audio.addEventListener("ended", finish, { once: true });
    audio.addEventListener("error", finish, { once: true });
    signal.addEventListener("abort", finish, { once: true });
    audio.addEventListener("timeupdate", watch);
    watch();
    audio.src = url;
    audio.play().then(() => (frame = requestAnimationFrame(tick)), finish);
  });
}
