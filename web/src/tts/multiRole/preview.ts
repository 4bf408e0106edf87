// Hearing a cast before reading with it: the cast's preview lines (or a character's sample line)
// as SSML, synthesised by the streaming speech engine through the multi-role host, then its
// sentences' audio pieces played one after the other with the progress over all of them. A
// failed synthesis is tried once more on a fresh connection. A newer preview ends the older one;
// a preview holds the audio focus of its own key, so read-aloud pauses while it plays.
import type { StreamParams, SynthesizedSentence } from "../engine/messages";
import { claimAudioFocus, registerAudioFocus } from "../controller/audioFocus";
import { widenLocale } from "../voices/shape";
import { characterPreviewSsml, planPreviewSsml, planVoice, type VoicePlan } from "./plans";

export const PREVIEW_EMPTY = "Multi-role preview audio is empty";
export const PREVIEW_FAILED_KEY = "web_import_connect_failed";
export const castPreviewFocusKey = (bookKey: string): string => `multi-role-preview:${bookKey}`;

export interface PreviewEngine {
  readonly wsTtsHost: string;
  setWsTtsHost(host: string): void;
  disconnect(): void;
  suspendTextSubmission(): void;
  resumeTextSubmission(): void;
  createViaWebSocketStream(params: StreamParams): AsyncGenerator<SynthesizedSentence>;
}

export interface PreviewDeps {
  bookKey: string;
  engine: PreviewEngine;
  /** The multi-role speech host. */
  host(): string;
  /** Plays one piece; `onShare` hears its played share; resolves at its end (or failure, abort). */
  play(url: string, onShare: (share: number) => void, signal: AbortSignal): Promise<void>;
  notify(key: string): void;
}

export interface PreviewRequest {
  ssml: string;
  /** The voice the preview's request names (its first voice) and its language. */
  voice: string;
  voiceType?: string | undefined;
  lang: string;
}

/** A cast's preview: its first two preview lines in their voices; null when it has none. */
export function planPreviewRequest(plan: VoicePlan | null | undefined): PreviewRequest | null {
  const voice = planVoice(plan);
  const ssml = planPreviewSsml(plan);
  if (!voice || ssml === "<speak></speak>") return null;
  const first = plan?.previewScripts?.find((s) => s.voiceEngine === voice.voiceEngine);
  return { ssml, voice: voice.voiceEngine, voiceType: first?.voiceType, lang: voice.lang };
}

/** A character's sample line in the voice chosen for it. */
export function characterPreviewRequest(
  voice: { voiceEngine: string; lang: string; voiceType?: string | undefined },
  line: string,
): PreviewRequest {
  return {
    ssml: characterPreviewSsml(voice.voiceEngine, line),
    voice: voice.voiceEngine,
    voiceType: voice.voiceType,
    lang: widenLocale(voice.lang),
  };
}

export type PreviewOutcome = "played" | "stopped" | "failed";

/** The seconds of a WAV piece given as Base64 (0 when its header is not one). */
export function wavSeconds(base64: string): number {
  let bytes: Uint8Array;
  try {
    bytes = Uint8Array.from(atob(base64.slice(0, 64)), (c) => c.charCodeAt(0));
  } catch {
    return 0;
  }
  if (bytes.length < 44 || String.fromCharCode(...bytes.slice(0, 4)) !== "RIFF") return 0;
  const view = new DataView(bytes.buffer);
  const byteRate = view.getUint32(28, true);
  const padding = base64.endsWith("==") ? 2 : base64.endsWith("=") ? 1 : 0;
  const total = Math.floor((base64.length * 3) / 4) - padding;
  return byteRate > 0 ? Math.max(0, total - 44) / byteRate : 0;
}

export class CastPreviewer {
  private sequence = 0;
  private running: AbortController | null = null;
  /** The share played (0 to 1) while a preview plays; null when none does. */
  onProgress?: (share: number | null) => void;

  constructor(private readonly deps: PreviewDeps) {}

  get playing(): boolean {
    return this.running !== null;
  }

  stop(): void {
    this.running?.abort();
    this.running = null;
    this.onProgress?.(null);
  }

  async play(request: PreviewRequest): Promise<PreviewOutcome> {
    this.running?.abort();
    const mine = ++this.sequence;
    const abort = new AbortController();
    this.running = abort;
    const focus = castPreviewFocusKey(this.deps.bookKey);
    const release = registerAudioFocus(focus, () => abort.abort());
    claimAudioFocus(focus);
    const current = () => mine === this.sequence && !abort.signal.aborted;
    try {
      let pieces: string[];
      try {
        pieces = await this.synthesize(request, abort.signal);
      } catch {
        if (!current()) return "stopped";
        try {
          pieces = await this.synthesize(request, abort.signal);
        } catch {
          if (!current()) return "stopped";
          this.deps.notify(PREVIEW_FAILED_KEY);
          return "failed";
        }
      }
      if (!current()) return "stopped";
      const lengths = pieces.map(wavSeconds);
      const total = lengths.reduce((sum, seconds) => sum + seconds, 0);
      let played = 0;
      this.onProgress?.(0);
      for (const [index, piece] of pieces.entries()) {
        await this.deps.play(
          `data:audio/wav;base64,${piece}`,
          (share) => {
            if (current() && total > 0)
              this.onProgress?.(Math.min(1, (played + Math.min(1, share) * lengths[index]!) / total));
          },
          abort.signal,
        );
        if (!current()) return "stopped";
        played += lengths[index]!;
      }
      return "played";
    } finally {
      release();
      if (mine === this.sequence) {
        this.running = null;
        this.onProgress?.(null);
      }
    }
  }

  /**
   * The preview's pieces, read through the multi-role host on a connection of their own. Paused
   * read-aloud holds the engine's text submission: the preview's request goes out regardless, and
   * the hold is back once it is done (a reading that starts again lifts it).
   */
  private async synthesize(request: PreviewRequest, signal: AbortSignal): Promise<string[]> {
    const { engine } = this.deps;
    const previous = engine.wsTtsHost;
    engine.disconnect();
    engine.setWsTtsHost(this.deps.host());
    engine.resumeTextSubmission();
    const pieces: string[] = [];
    try {
      for await (const sentence of engine.createViaWebSocketStream({
        voice: request.voice,
        ...(request.voiceType ? { voiceType: request.voiceType } : {}),
        text: request.ssml,
        lang: request.lang,
        enableEmotion: false,
        options: JSON.stringify({ ssml: true }),
        suppressFatalError: true,
        signal,
      }))
        if (sentence.voiceData) pieces.push(sentence.voiceData);
    } finally {
      engine.disconnect();
      engine.suspendTextSubmission();
      engine.setWsTtsHost(previous);
    }
    if (signal.aborted) throw new Error("Multi-role preview stopped");
    if (pieces.length === 0) throw new Error(PREVIEW_EMPTY);
    return pieces;
  }
}
