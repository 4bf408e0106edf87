// The short hint a voice gives when it is chosen: a cloud or cloned voice plays its demo once, a
// system voice speaks its locale's hint sentence 100 ms after other speech was cancelled. The hint
// holds the audio focus of its own key (read-aloud starting takes it back and stops the hint) and
// announces "play" and "stop".
import { logger } from "@/log";
import { eventBus } from "@/services";
import { VOICE_HINT_FOCUS_KEY, claimAudioFocus, registerAudioFocus } from "../controller/audioFocus";
import { hintFor } from "./hintTexts";
import { abortableWait } from "../wait";
import { isPlayableUrl, type OfferedVoice } from "./shape";

export const HINT_STATUS_EVENT = "hInitVoiceStatusChange";
export const SYSTEM_HINT_DELAY_MS = 100;

/** What a hint needs of a voice: its kind, its demo, and for a system voice its platform voice. */
export type HintVoice = Pick<OfferedVoice, "kind" | "name" | "lang" | "voiceURI" | "previewUrl">;

export interface HintDeps {
  /** Plays a URL once; resolves when it ended, failed or was stopped. */
  playAudio(url: string, signal: AbortSignal): Promise<void>;
  synth(): Pick<SpeechSynthesis, "cancel" | "speak" | "getVoices"> | undefined;
  makeUtterance(text: string): SpeechSynthesisUtterance;
  announce(status: "play" | "stop"): void;
  wait(ms: number, signal: AbortSignal): Promise<void>;
}

export class VoiceHint {
  private current: AbortController | null = null;

  constructor(private readonly deps: HintDeps) {}

  get playing(): boolean {
    return this.current !== null;
  }

  stop(): void {
    this.current?.abort();
  }

  /** Plays the voice's hint; resolves when it is over. Nothing plays for a voice without one. */
  async play(voice: HintVoice): Promise<void> {
    this.stop();
    const abort = new AbortController();
    const run =
      voice.kind === "system" ? this.systemHint(voice, abort.signal) : this.demoHint(voice, abort.signal);
    if (!run) return;
    this.current = abort;
    const release = registerAudioFocus(VOICE_HINT_FOCUS_KEY, () => abort.abort());
    claimAudioFocus(VOICE_HINT_FOCUS_KEY);
    this.deps.announce("play");
    try {
      await run();
    } catch (error) {
      logger.warn("tts.voice_hint.failed", { error });
    } finally {
      release();
      if (this.current === abort) this.current = null;
      this.deps.announce("stop");
    }
  }

  private demoHint(voice: HintVoice, signal: AbortSignal): (() => Promise<void>) | null {
    const url = voice.previewUrl;
    if (!url || !isPlayableUrl(url)) return null;
    return () => this.deps.playAudio(url, signal);
  }

  private systemHint(voice: HintVoice, signal: AbortSignal): (() => Promise<void>) | null {
    const synth = this.deps.synth();
    const hint = hintFor(voice.lang);
    if (!synth || !hint) return null;
    return async () => {
      synth.cancel();
      await this.deps.wait(SYSTEM_HINT_DELAY_MS, signal);
      if (signal.aborted) return;
      const utterance = this.deps.makeUtterance(hint.text);
      utterance.lang = voice.lang;
      const platform = synth
        .getVoices()
        .find((v) => (v.voiceURI || v.name) === voice.voiceURI || v.name === voice.name);
      if (platform) utterance.voice = platform;
      await new Promise<void>((resolve) => {
        // Only this utterance's first end counts (a cancel fires a late one on the old utterance).
        let done = false;
        const finish = () => {
          if (done) return;
          done = true;
          signal.removeEventListener("abort", cancel);
          resolve();
        };
        const cancel = () => {
          synth.cancel();
          finish();
        };
        utterance.onend = finish;
        utterance.onerror = finish;
        signal.addEventListener("abort", cancel, { once: true });
        synth.speak(utterance);
      });
    };
  }
}

let shared: VoiceHint | null = null;

/** The page's hint player over the media element and the platform's speech. */
export function voiceHint(playAudio: HintDeps["playAudio"]): VoiceHint {
  shared ??= new VoiceHint({
    playAudio,
    synth: () => globalThis.speechSynthesis,
    makeUtterance: (text) => new SpeechSynthesisUtterance(text),
    announce: (status) =>
      void eventBus
        .dispatch(HINT_STATUS_EVENT, { status })
        .catch((error: unknown) => logger.warn("tts.voice_hint.announce_failed", { error })),
    wait: abortableWait,
  });
  return shared;
}
