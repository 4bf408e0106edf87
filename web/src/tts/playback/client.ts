// Plays the buffered sentences one after the other: waits while the buffer runs dry (and gives up
// after a long stall), highlights each sentence, plays its audio and reports word boundaries from
// the word timings on a ticker.
import { logger } from "@/log";
import type { StreamParams, SynthesizedSentence } from "../engine/messages";
import { useReadAloudStatusStore } from "../statusStore";
import { abortableWait } from "../wait";
import type { SkipSegment } from "../feed/sectionText";
import type { ChunkLocation } from "@/engine";
import { SentenceBuffer, type BufferedSentence } from "./sentenceBuffer";
import { mediaElementSounds, WAV_DATA_URL, type Sound, type SoundFactory } from "./sound";

export const WAIT_POLL_MS = 100;
export const STALL_MS = 10_000;
export const GIVE_UP_MS = 32_000;
export const TICK_MS = 33;
export const CLOCK_TICK_EVENT = "quorvel-audio-clock-tick";
export const PDF_FIRST_SENTENCE_TIMEOUT_MS = 20_000;
const PDF_TIMEOUT_LOG = "[PDF直读][卡点] TTS 首句响应超时，断开并重试";

export type PlaybackEvent =
  | {
      code: "boundary";
      charIndex: number;
      charOffset: number;
      charLength: number;
      currentChar: string;
      plainText: string;
    }
  | { code: "end"; message: string; isLastSentence: boolean }
  | { code: "error"; message: string };

export interface SpeechVoice {
  id: string;
  name: string;
  voiceEngine: string;
  lang: string;
  voiceType?: string;
}

export interface SpeechEngine {
  createViaWebSocketStream(params: StreamParams): AsyncIterable<SynthesizedSentence>;
  resetPreloadBatchSequence(): void;
  handleBufferStallFallback(waitedMs: number): Promise<boolean>;
  setTTSReportContext(context: Record<string, unknown>): void;
}

export interface Highlighter {
  highlightSentence(sentence: BufferedSentence): Promise<void> | void;
  highlightWord?(sentence: BufferedSentence, boundary: PlaybackEvent & { code: "boundary" }): void;
}

export interface ClientDeps {
  engine: SpeechEngine;
  buffer?: SentenceBuffer;
  sounds?: SoundFactory;
  dispatch?: (name: string, detail: unknown) => void;
  now?: () => number;
  bookKey?: string;
  highlighter?: Highlighter;
  onFirstSentenceLoaded?: (batchId: string) => void;
  onBufferLow?: () => void;
  /** PDF: whether the feed is waiting for text (the wait then starts again). */
  isWaitingForPdfText?: () => boolean;
  /** PDF: the book's last batch id, once known. */
  lastBatchId?: () => string | undefined;
  isPdf?: boolean;
}

export interface PreloadOptions {
  lang?: string;
  startSection?: number;
  segments?: readonly SkipSegment[];
  pdfLocations?: readonly ChunkLocation[];
  /** Not the session's first batch (PDF: the first-sentence watchdog runs). */
  watchdog?: boolean;
}

const codePoints = (text: string) => [...text].length;

/** A queue that a generator drains as events arrive. */
class EventQueue<T> {
  private items: T[] = [];
  private wake: (() => void) | null = null;
  push(item: T) {
    this.items.push(item);
    this.wake?.();
  }
  async next(): Promise<T> {
    while (!this.items.length) await new Promise<void>((resolve) => (this.wake = resolve));
    this.wake = null;
    return this.items.shift()!;
  }
}

export class StreamingSpeechClient {
  readonly buffer: SentenceBuffer;
  rate = 1;
  voice: SpeechVoice | null = null;
  voices: SpeechVoice[] = [];
  options: string | undefined;
  /** Expressive speech whatever the switch (which every batch reads from the status store). */
  enableEmotion = false;
  playing = false;
  private sound: Sound | null = null;
  private heldSound: Sound | null = null;
  private queue: EventQueue<PlaybackEvent> | null = null;
  private stopTicker: (() => void) | null = null;
  private tick: (() => void) | null = null;
  private lastWordShown = false;
  /** Two frames from the moment the sentence's last word was shown. */
  private lastWordSeen: Promise<void> = Promise.resolve();
  private prepared: { sentence: BufferedSentence; sound: Sound } | null = null;
  private preloads = new Set<AbortController>();
  private readonly sounds: SoundFactory;
  private readonly now: () => number;
  private readonly dispatch: (name: string, detail: unknown) => void;

  constructor(private readonly deps: ClientDeps) {
    this.buffer = deps.buffer ?? new SentenceBuffer(deps.now);
    this.sounds = deps.sounds ?? mediaElementSounds;
    this.now = deps.now ?? Date.now;
    this.dispatch = deps.dispatch ?? (() => undefined);
  }

  init(voices: SpeechVoice[]): void {
    this.voices = voices;
  }
  getGranularities(): string[] {
    return ["sentence"];
  }
  getVoiceId(): string | undefined {
    return this.voice?.voiceEngine;
  }
  getVoiceLang(): string | undefined {
    return this.voice?.lang.split(/[-_]/)[0]?.toLowerCase();
  }
  getAllVoices(): SpeechVoice[] {
    return this.voices;
  }
  getVoices(lang: string, interfaceLang = "en"): SpeechVoice[] {
    const of = (l: string) =>
      this.voices.filter((v) => v.lang.toLowerCase().startsWith(l.split(/[-_]/)[0]!.toLowerCase()));
    const found = of(lang);
    return found.length ? found : of(interfaceLang);
  }
  setVoice(id: string, clone?: { name: string; lang: string; voiceType?: string }): void {
    const next = clone
      ? { id, name: id, voiceEngine: id, lang: clone.lang, voiceType: clone.voiceType ?? "CLONE" }
      : this.voices.find((v) => v.name === id || v.voiceEngine === id);
    if (!next || next.voiceEngine === this.voice?.voiceEngine) return;
    this.voice = next;
    if (clone) this.deps.engine.setTTSReportContext({ modelName: `${clone.name}【clone】` });
    this.abortPreload();
  }

  /** Sends a batch; resolves when its first sentence is buffered. */
  preload(text: string, clearFirst: boolean, batchId: string, options: PreloadOptions = {}): Promise<void> {
    const controller = new AbortController();
    this.preloads.add(controller);
    if (clearFirst) this.deps.engine.resetPreloadBatchSequence();
    let watchdog: ReturnType<typeof setTimeout> | undefined;
    let arrived = false;
    const params: StreamParams = {
      lang: options.lang ?? this.getVoiceLang() ?? "zh",
      text,
      voice: this.voice?.voiceEngine ?? "",
      ...(this.voice?.voiceType ? { voiceType: this.voice.voiceType } : {}),
      ...(this.options ? { options: this.options } : {}),
      enableEmotion: this.enableEmotion || useReadAloudStatusStore.getState().emotionEnhanceEnabled,
      batchId,
      isPdf: !!this.deps.isPdf,
      signal: controller.signal,
      onRequestSent: () => {
        if (!this.deps.isPdf || !options.watchdog) return;
        watchdog = setTimeout(() => {
          if (arrived) return;
          logger.warn(PDF_TIMEOUT_LOG, { batchId });
          controller.abort();
        }, PDF_FIRST_SENTENCE_TIMEOUT_MS);
      },
    };
    return this.buffer
      .preloadAudioStream(
        {
          sentences: this.untilDone(this.deps.engine.createViaWebSocketStream(params), controller),
          text,
          batchId,
          clearFirst,
          ...(options.segments ? { segments: options.segments } : {}),
          ...(options.startSection !== undefined ? { startSection: options.startSection } : {}),
          ...(options.pdfLocations ? { pdfLocations: options.pdfLocations } : {}),
          signal: controller.signal,
        },
        () => (arrived = true),
      )
      .finally(() => clearTimeout(watchdog));
  }

  /** The stream, its preload counted as running until it ends. */
  private async *untilDone(stream: AsyncIterable<SynthesizedSentence>, controller: AbortController) {
    try {
      yield* stream;
    } finally {
      this.preloads.delete(controller);
    }
  }

  abortPreload(): void {
    for (const controller of this.preloads) controller.abort();
    this.preloads.clear();
  }

  /** Waits for the cursor's sentence; false when cancelled or given up (the events are queued). */
  private async waitForSentence(signal: AbortSignal, out: (e: PlaybackEvent) => void): Promise<boolean> {
    if (this.buffer.hasCurrentSentence()) return true;
    const status = useReadAloudStatusStore.getState();
    let started = this.now();
    let stalled = false;
    logger.info("tts.buffer.waiting", { readIndex: this.buffer.getReadIndex() });
    while (!this.buffer.hasCurrentSentence()) {
      if (signal.aborted) {
        status.setTtsSentenceLoading(false);
        out({ code: "error", message: "Aborted" });
        return false;
      }
      status.setTtsSentenceLoading(true);
      this.deps.onBufferLow?.();
      const all = this.buffer.getSentenceArray();
      const last = all[all.length - 1];
      if (this.deps.isPdf && last?.isLastSentence && last.batchId === this.deps.lastBatchId?.()) {
        status.setTtsSentenceLoading(false);
        this.dispatch("ws-tts-book-finished", { bookKey: this.deps.bookKey, isEnd: true });
        out({ code: "end", message: "Book finished", isLastSentence: true });
        return false;
      }
      if (this.deps.isPdf && this.deps.isWaitingForPdfText?.()) started = this.now();
      const elapsedMs = this.now() - started;
      if (elapsedMs >= GIVE_UP_MS) {
        status.setTtsSentenceLoading(false);
        logger.warn("tts.buffer.timeout", { elapsedMs });
        this.dispatch("ws-tts-book-finished", { bookKey: this.deps.bookKey, isEnd: false });
        out({ code: "end", message: "Book finished", isLastSentence: true });
        return false;
      }
      if (elapsedMs >= STALL_MS && !stalled) {
        stalled = true;
        logger.warn("tts.buffer.stalled", { elapsedMs });
        void this.deps.engine.handleBufferStallFallback(elapsedMs).catch(() => undefined);
      }
      await abortableWait(WAIT_POLL_MS, signal);
    }
    status.setTtsSentenceLoading(false);
    const elapsedMs = this.now() - started;
    logger.info("tts.buffer.recovered", { elapsedMs });
    if (elapsedMs >= 500) console.info("Read-aloud waited for audio", elapsedMs, "ms");
    return true;
  }

  /** Plays the buffered sentences from the cursor on, as playback events. */
  async *speak(signal: AbortSignal, { keepExistingSound = false } = {}): AsyncGenerator<PlaybackEvent> {
    let kept = keepExistingSound ? this.heldSound : null;
    if (!kept) this.dropSound();
    useReadAloudStatusStore.getState().setIsCurrentNativeVoice(false);
    this.playing = true;
    const queue = new EventQueue<PlaybackEvent>();
    this.queue = queue;
    const onAbort = () => {
      this.dropSound();
      queue.push({ code: "error", message: "Aborted" });
    };
    signal.addEventListener("abort", onAbort, { once: true });
    try {
      for (;;) {
        const events: PlaybackEvent[] = [];
        const ready = await this.waitForSentence(signal, (e) => events.push(e));
        if (!ready) {
          yield* events;
          return;
        }
        // The buffer can be emptied between the wait and here (a restart clears it): wait again.
        const sentence = this.buffer.getCurrentSentence();
        if (!sentence) continue;
        if (!sentence.voiceData) {
          this.buffer.advanceReadCursor();
          continue;
        }
        if (this.deps.isPdf && sentence.pdfIsHeading && sentence.textSeq === 0)
          await abortableWait(500, signal);
        try {
          await this.deps.highlighter?.highlightSentence(sentence);
        } catch (error) {
          logger.warn("tts.highlight.failed", { error });
        }
        if (signal.aborted) {
          yield { code: "error", message: "Aborted" };
          return;
        }
        this.playSentence(sentence, queue, signal, kept);
        kept = null;
        for (;;) {
          const event = await queue.next();
          if (this.queue !== queue) return;
          yield event;
          if (event.code === "error") return;
          if (event.code === "end") break;
        }
        // Let the last word be seen when the highlight reached it.
        // The frames are counted from when the word was shown, which is mostly long before the
        // end of the sound: the next sentence then starts at once.
        if (this.lastWordShown) await this.lastWordSeen;
        if (this.deps.isPdf && sentence.pdfIsHeading && sentence.isLastSentence)
          await abortableWait(700, signal);
        if (signal.aborted) {
          yield { code: "error", message: "Aborted" };
          return;
        }
        this.buffer.advanceReadCursor();
        if (this.deps.isPdf) {
          this.deps.onBufferLow?.();
          this.dispatch("pdf-tts-read-cursor-advanced", { bookKey: this.deps.bookKey });
          if (sentence.isLastSentence && sentence.batchId === this.deps.lastBatchId?.()) {
            this.dispatch("ws-tts-book-finished", { bookKey: this.deps.bookKey, isEnd: true });
            return;
          }
        }
      }
    } finally {
      signal.removeEventListener("abort", onAbort);
    }
  }

  private lastWordFrames(): Promise<void> {
    if (typeof requestAnimationFrame !== "function") return Promise.resolve();
    return new Promise((resolve) => {
      const cap = setTimeout(resolve, 50);
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          clearTimeout(cap);
          resolve();
        }),
      );
    });
  }

  private playSentence(
    sentence: BufferedSentence,
    queue: EventQueue<PlaybackEvent>,
    signal: AbortSignal,
    kept: Sound | null,
  ): void {
    const prepared = this.prepared?.sentence === sentence ? this.prepared.sound : null;
    if (!prepared) this.prepared?.sound.unload();
    this.prepared = null;
    const sound = kept ?? prepared ?? this.sounds.create(WAV_DATA_URL + sentence.voiceData);
    this.sound = sound;
    this.heldSound = null;
    sound.playbackRate = this.rate;
    sound.volume = 1;
    const current = () => this.queue === queue && this.sound === sound && !signal.aborted;
    const loadStarted = this.now();
    let lastWord = -1;
    this.lastWordShown = false;
    const words = sentence.voiceTime;
    const report = (index: number) => {
      const word = words[index]!;
      const charOffset = words.slice(0, index).reduce((sum, w) => sum + codePoints(w.txt), 0);
      const event = {
        code: "boundary" as const,
        charIndex: index,
        charOffset,
        charLength: codePoints(word.txt),
        currentChar: word.txt,
        plainText: sentence.text,
      };
      queue.push(event);
      this.deps.highlighter?.highlightWord?.(sentence, event);
    };
    const tick = () => {
      if (!current()) return;
      const position = sound.currentTime * 1000;
      const index = words.findIndex((w) => w.startTime <= position && position <= w.endTime);
      if (index < 0 || index === lastWord) return;
      lastWord = index;
      report(index);
      if (index === words.length - 1) {
        this.lastWordShown = true;
        this.lastWordSeen = this.lastWordFrames();
      }
    };
    this.tick = tick;
    this.startTicker(tick);
    sound.onloaded = () => {
      if (!current()) return;
      if (sentence.textSeq === 0) {
        logger.info("tts.audio.first_sentence_loaded", {
          batchId: sentence.batchId,
          elapsedMs: this.now() - loadStarted,
        });
        this.deps.onFirstSentenceLoaded?.(sentence.batchId);
      }
      this.dispatch("ws-tts-sentence-audio-loaded", { bookKey: this.deps.bookKey, text: sentence.text });
    };
    sound.onended = () => {
      if (!current()) return sound.unload();
      this.stopTickerNow();
      sound.unload();
      this.sound = null;
      queue.push({ code: "end", message: "Chunk finished", isLastSentence: sentence.isLastSentence });
    };
    sound.onerror = (error) => {
      if (!current()) return sound.unload();
      logger.warn("tts.audio.load_failed", { error });
      this.stopTickerNow();
      queue.push({ code: "error", message: "Aborted" });
    };
    sound.play().catch((error: unknown) => {
      if (!current()) return;
      logger.warn("tts.audio.play_failed", { error });
      this.stopTickerNow();
      queue.push({ code: "error", message: "Aborted" });
    });
    // The next sentence's element loads while this one plays, so that the next starts at once
    // (made once this one was told to play, which it need not wait for).
    const next = this.buffer.getSentenceArray()[this.buffer.getReadIndex() + 1];
    if (next?.voiceData)
      this.prepared = { sentence: next, sound: this.sounds.create(WAV_DATA_URL + next.voiceData) };
  }

  private startTicker(tick: () => void): void {
    this.stopTickerNow();
    const timer = setInterval(tick, TICK_MS);
    const target = typeof window !== "undefined" ? window : null;
    target?.addEventListener(CLOCK_TICK_EVENT, tick);
    this.stopTicker = () => {
      clearInterval(timer);
      target?.removeEventListener(CLOCK_TICK_EVENT, tick);
    };
  }

  private stopTickerNow(): void {
    this.stopTicker?.();
    this.stopTicker = null;
  }

  private dropSound(): void {
    this.stopTickerNow();
    for (const sound of [this.sound, this.heldSound, this.prepared?.sound]) sound?.unload();
    this.sound = this.heldSound = this.prepared = null;
  }

  /** Fades out over 50 ms, then pauses; the sound is kept for `resume`. */
  async pause(): Promise<void> {
    this.playing = false;
    const sound = this.sound;
    if (!sound) return;
    this.stopTickerNow();
    const steps = 5;
    for (let i = 1; i <= steps; i++) {
      await abortableWait(10);
      sound.volume = Math.max(0, 1 - i / steps);
    }
    sound.pause();
  }

  async resume(): Promise<void> {
    const sound = this.sound;
    this.playing = true;
    if (!sound) return;
    sound.volume = 1;
    await sound.play();
    if (this.tick) this.startTicker(this.tick);
  }

  /** Stops playing; `preserveMediaSession` keeps the paused sound, `true` also ends the preloads. */
  stop(option?: boolean | { preserveMediaSession?: boolean }): void {
    this.playing = false;
    this.queue = null;
    this.stopTickerNow();
    if (typeof option === "object" && option.preserveMediaSession && this.sound) {
      this.sound.pause();
      this.heldSound = this.sound;
      this.sound = null;
    } else this.dropSound();
    if (option === true) this.abortPreload();
  }

  setRate(rate: number): void {
    this.rate = rate;
    if (this.sound) this.sound.playbackRate = rate;
    this.deps.engine.setTTSReportContext({ rate });
  }

  getCurrentSentenceText(): string {
    return this.buffer.getCurrentSentenceText();
  }
}
