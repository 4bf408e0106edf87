// The read-aloud session controller: starts a session after a short wait (so that quick presses
// collapse into one start), feeds the speech engine batch after batch, plays the buffered sentences,
// and pauses, resumes, stops, moves by a sentence, changes rate and voice at any time. Every
// asynchronous step re-checks its sequence number after each wait and ends without effect when a
// later request has taken over.
import type { ChunkLocation } from "@/engine";
import { logger } from "@/log";
import { eventBus } from "@/services";
import type { ChunkRule } from "../feed/cut";
import { batchLanguage } from "../feed/language";
import type { SkipSegment } from "../feed/sectionText";
import type { PlaybackEvent, PreloadOptions, SpeechVoice } from "../playback/client";
import type { BufferedSentence, SentenceBuffer } from "../playback/sentenceBuffer";
import { useReadAloudStatusStore } from "../statusStore";
import { bookFocusKey, claimAudioFocus, registerAudioFocus } from "./audioFocus";

export type ControllerState =
  | "stopped"
  | "playing"
  | "paused"
  | "setvoice-paused"
  | "setrate-paused"
  | "backward-paused"
  | "forward-paused";

export const isPausedState = (state: ControllerState): boolean => state.endsWith("paused");

export const SPEAK_WAIT_MS = 300;
export const TEXT_CHUNK_SIZE = 200;
export const MIN_RATE = 0.5;
export const MAX_RATE = 3;
export const PARAGRAPH_COMPLETE = "tts-preload-paragraph-complete";
export const NO_TEXT_KEY = "reader_tts_not_text";
export const PREV_NOT_FOUND_KEY = "reader_tts_prev_not_found";
export const CLONE_SUFFIX = "【clone】";

/** The language found in a PDF's text, per book. */
const pdfLanguages = new Map<string, { lang?: string }>();
/** Pause before a PDF batch that brought no sentence is sent again. */
export const PDF_RESEND_MS = 1_000;
export const PDF_RESEND_LOG = "[PDF直读][卡点] TTS 预加载未产出音频，强制重送当前批次";

export const clampRate = (rate: number): number =>
  Number.isFinite(rate) ? Math.min(MAX_RATE, Math.max(MIN_RATE, rate)) : 1;

export const newBatchId = (now: number = Date.now()): string =>
  `tts-preload-${now}-${Math.random().toString(36).slice(2)}`;

export interface CloneInfo {
  name: string;
  lang: string;
  voiceType?: string;
}

/** What the controller uses of the playback client. */
export interface ControllerClient {
  readonly buffer: Pick<
    SentenceBuffer,
    | "getSentenceArray"
    | "hasCurrentSentence"
    | "getCurrentSentence"
    | "moveReadCursorBackward"
    | "moveReadCursorForward"
    | "moveReadCursorForwardPending"
    | "clearSentenceArray"
    | "clearUserBrowsing"
  >;
  init(voices: SpeechVoice[]): void;
  getVoiceId(): string | undefined;
  getVoiceLang(): string | undefined;
  setVoice(id: string, clone?: CloneInfo): void;
  setRate(rate: number): void;
  preload(text: string, clearFirst: boolean, batchId: string, options?: PreloadOptions): Promise<void>;
  speak(signal: AbortSignal, options?: { keepExistingSound?: boolean }): AsyncIterable<PlaybackEvent>;
  stop(option?: boolean | { preserveMediaSession?: boolean }): void;
  abortPreload(): void;
}

/** What the controller uses of the speech engine. */
export interface ControllerEngine {
  isConnected(): boolean;
  ensureConnected(): Promise<void>;
  disconnect(): void;
  suspendTextSubmission(): void;
  resumeTextSubmission(): void;
  setTTSReportContext(context: Record<string, unknown>): void;
}

/** The book side: text after the session's cursor, the start section, neighbours, the view. */
export interface ControllerBook {
  /** The next text after what was taken; "" or null at the end of the book. */
  nextText(rule: ChunkRule): Promise<string | null>;
  /** The section where the batch taken last starts. */
  startSection(): number;
  /** The skipped pieces of the batch taken last, when `text` is that batch's text. */
  segmentsFor?(text: string): readonly SkipSegment[] | undefined;
  /** The sentence before or after a buffered one, across sections; the feed's cursor moves there. */
  neighbour?(
    direction: "backward" | "forward",
    from: BufferedSentence | undefined,
  ): Promise<{ text: string; sectionIndex: number } | null>;
  /** Brings a section into view (turning one section at a time). */
  showSection?(index: number): Promise<void>;
  /** PDF: the paragraph places of the batch taken last, when `text` is that batch's text. */
  pdfLocationsFor?(text: string): readonly ChunkLocation[] | undefined;
  /** PDF: whether another batch is wanted now (few paragraphs left ahead of the read cursor). */
  wantsMore?(): boolean;
  highlight?(sentence: BufferedSentence): void;
  clearHighlight?(): void;
  disposePageTurn?(): void;
}

export interface ControllerDeps {
  bookKey: string;
  client: ControllerClient;
  engine: ControllerEngine;
  book: ControllerBook;
  /** Multi-role SSML; without it a trailing "." is dropped from every batch. */
  transform?: (text: string) => Promise<string>;
  dispatch?: (name: string, detail?: unknown) => void;
  listen?: (name: string, listener: (event: CustomEvent<unknown>) => void) => () => void;
  wait?: (ms: number) => Promise<void>;
  now?: () => number;
  chunkRule?: ChunkRule;
}

export class WSTTSController extends EventTarget {
  state: ControllerState = "stopped";
  ttsRate = 1;
  ttsEdgeVoices: SpeechVoice[] = [];
  ttsWebVoices: SpeechVoice[] = [];
  reportedModelName = "";
  /** Set by a move while paused: the next sentence highlight on resume is skipped once. */
  restartFromCursor = false;
  pausedAfterPreload = false;
  resetConnection = false;
  currentBatchId = "";

  private speakSeq = 0;
  private playbackSeq = 0;
  private preloadGeneration = 0;
  private autoPreload = false;
  private preloadSuspended = false;
  private fetching = false;
  private firstSentenceLoaded = false;
  private batchComplete = false;
  private native = false;
  private pendingStart = false;
  /** Whether the start under way ends paused; a resume while it prepares makes it play. */
  private startPaused = false;
  private abort: AbortController | null = null;
  private readonly cleanups: (() => void)[] = [];
  private readonly dispatch: (name: string, detail?: unknown) => void;
  private readonly wait: (ms: number) => Promise<void>;
  private readonly now: () => number;

  constructor(private readonly deps: ControllerDeps) {
    super();
    this.dispatch =
      deps.dispatch ?? ((name, detail) => void eventBus.dispatch(name, detail).catch(() => undefined));
    this.wait = deps.wait ?? ((ms) => new Promise((resolve) => setTimeout(resolve, ms)));
    this.now = deps.now ?? Date.now;
    const listen =
      deps.listen ??
      ((name, listener) => {
        eventBus.on(name, listener);
        return () => eventBus.off(name, listener);
      });
    this.cleanups.push(
      listen(PARAGRAPH_COMPLETE, (event) =>
        this.onBatchComplete((event.detail as { batchId?: string })?.batchId),
      ),
      registerAudioFocus(bookFocusKey(deps.bookKey), () => this.state === "playing" && this.pause()),
    );
  }

  get bookKey(): string {
    return this.deps.bookKey;
  }

  /** Takes the voice lists; without cloud voices the session speaks with a system voice. */
  init(cloudVoices: SpeechVoice[] | null, systemVoices: SpeechVoice[] = []): void {
    this.ttsEdgeVoices = cloudVoices ?? [];
    this.ttsWebVoices = systemVoices;
    this.native = cloudVoices === null;
    useReadAloudStatusStore.getState().setIsCurrentNativeVoice(this.native);
    this.deps.client.init(this.ttsEdgeVoices);
  }

  isUsingNativeVoice(): boolean {
    return this.native;
  }

  getVoices(lang: string): SpeechVoice[] {
    const base = lang.split(/[-_]/)[0]!.toLowerCase();
    const of = (list: SpeechVoice[]) => list.filter((v) => v.lang.toLowerCase().startsWith(base));
    return [...of(this.ttsEdgeVoices), ...of(this.ttsWebVoices)];
  }

  getVoiceId(): string | undefined {
    return this.deps.client.getVoiceId();
  }

  getVoiceLang(): string | undefined {
    return this.deps.client.getVoiceLang();
  }

  getTTSReportContext(): { speed: number; model: string; ssml: boolean } {
    return { speed: this.ttsRate, model: this.reportedModelName, ssml: !!this.deps.transform };
  }

  canResume(): boolean {
    return this.native || this.pendingStart || this.deps.client.buffer.getSentenceArray().length > 0;
  }

  /**
   * A plain batch's sentences count sections from where the batch starts and get back the pieces
   * the auto-skip rules kept from the service.
   */
  private batchOptions(raw: string, later = false): PreloadOptions {
    const pdfLocations = this.deps.book.pdfLocationsFor?.(raw);
    const lang = this.batchLang(raw, !!pdfLocations);
    // A PDF batch's sentences are placed on their pages by its paragraph places.
    if (pdfLocations)
      return { lang, startSection: this.deps.book.startSection(), pdfLocations, watchdog: later };
    if (this.deps.transform) return { lang };
    const segments = this.deps.book.segmentsFor?.(raw);
    return { lang, startSection: this.deps.book.startSection(), ...(segments ? { segments } : {}) };
  }

  /** The book's language when it was found, not guessed; else the voice's (a PDF's: its text's). */
  private batchLang(text: string, isPdf: boolean): string {
    const status = useReadAloudStatusStore.getState();
    const lang = status.bookLangs[this.bookKey];
    let cache = pdfLanguages.get(this.bookKey);
    if (!cache) pdfLanguages.set(this.bookKey, (cache = {}));
    return batchLanguage({
      ...(lang ? { book: { lang, fallback: !!status.bookLangFallbacks[this.bookKey] } } : {}),
      isPdf,
      isSsml: !!this.deps.transform,
      voiceLang: this.getVoiceLang(),
      text,
      cache,
    });
  }

  private wantsMore(): boolean {
    return this.deps.book.wantsMore?.() ?? true;
  }

  private normalise(text: string): string {
    const trimmed = text.trim();
    return this.deps.transform ? trimmed : trimmed.replace(/\.$/, "").trim();
  }

  private stopAutoPreload(): void {
    this.autoPreload = false;
    this.preloadGeneration++;
  }

  speak(text: string, paused = false): Promise<void> {
    return this.speakWithInput({ text }, paused);
  }

  async speakWithInput(input: { text: string; ssml?: string }, paused = false): Promise<void> {
    const text = this.normalise(input.text);
    if (!text) {
      this.dispatch("tts-preload", false);
      this.dispatch("tts-stop-no-text", { bookKey: this.bookKey, msgKey: NO_TEXT_KEY });
      this.state = "stopped";
      return;
    }
    logger.info("tts.playback.started", {
      mode: this.native ? "native" : "websocket",
      paused,
      characterCount: text.length,
    });
    const seq = ++this.speakSeq;
    this.pendingStart = true;
    this.startPaused = paused;
    try {
      await this.wait(SPEAK_WAIT_MS);
      if (seq !== this.speakSeq) return;
      this.stopAutoPreload();
      this.stop({ cancelPendingSpeak: false, preservePreload: false });
      // A paused start resumed in its wait plays from here on: it shows as playing while it
      // connects, and a sound that takes the focus meanwhile pauses it.
      if (paused && !this.startPaused) this.state = "playing";
      const { client, engine } = this.deps;
      if (this.resetConnection && engine.isConnected()) {
        engine.disconnect();
        client.buffer.clearSentenceArray();
      }
      this.resetConnection = false;
      engine.setTTSReportContext(this.getTTSReportContext());
      const connectStarted = this.now();
      try {
        await engine.ensureConnected();
        logger.info("tts.connection.ready", { elapsedMs: this.now() - connectStarted });
      } catch (error) {
        logger.warn("tts.connection.failed", {
          elapsedMs: this.now() - connectStarted,
          errorName: error instanceof Error ? error.name : String(error),
        });
      }
      if (seq !== this.speakSeq) return;
      this.preloadSuspended = this.startPaused;
      engine.resumeTextSubmission();
      const playSeq = ++this.playbackSeq;
      this.abort = new AbortController();
      const signal = this.abort.signal;
      if (!this.startPaused) this.state = "playing";
      this.dispatch("tts-preload", true);
      this.autoPreload = true;
      this.firstSentenceLoaded = this.batchComplete = false;
      const batchId = (this.currentBatchId = newBatchId(this.now()));
      const body = this.deps.transform ? await this.deps.transform(text) : text;
      if (seq !== this.speakSeq) return;
      const options = this.batchOptions(input.text);
      logger.info("tts.preload.started", { batchId });
      try {
        await client.preload(body, true, batchId, options);
      } finally {
        if (seq === this.speakSeq) this.dispatch("tts-preload", false);
      }
      logger.info("tts.preload.completed", { batchId });
      if (seq !== this.speakSeq) return;
      this.pendingStart = false;
      if (this.startPaused) {
        engine.suspendTextSubmission();
        this.state = "paused";
        this.pausedAfterPreload = true;
        return;
      }
      claimAudioFocus(bookFocusKey(this.bookKey));
      await this.consume(playSeq, signal);
    } finally {
      if (seq === this.speakSeq) this.pendingStart = false;
    }
  }

  /** Same as `speak`; the panel's name for a fresh start. */
  start(text: string, paused = false): Promise<void> {
    return this.speak(text, paused);
  }

  startWithInput(input: { text: string; ssml?: string }, paused = false): Promise<void> {
    return this.speakWithInput(input, paused);
  }

  private async consume(playSeq: number, signal: AbortSignal): Promise<void> {
    const { client } = this.deps;
    try {
      for await (const event of client.speak(signal)) {
        if (playSeq !== this.playbackSeq) return;
        if (event.code === "boundary") {
          this.dispatch("tts-subtitle-boundary", { bookKey: this.bookKey, ...event });
        } else if (event.code === "end") {
          if (event.isLastSentence && this.atBookEnd()) return this.finishBook();
        } else {
          if (event.message !== "Aborted") logger.warn("tts.playback.failed", { message: event.message });
          if (playSeq === this.playbackSeq && this.state === "playing") this.state = "stopped";
          return;
        }
      }
    } catch (error) {
      logger.warn("tts.playback.failed", { error });
      if (playSeq === this.playbackSeq) this.state = "stopped";
    }
  }

  private finishBook(): void {
    this.dispatch("ws-tts-book-finished", { bookKey: this.bookKey, isEnd: true });
    this.stop();
  }

  /** The sentence just ended is the last of the book's last batch. */
  private atBookEnd(): boolean {
    const last = useReadAloudStatusStore.getState().lastTTSBookBatchIds[this.bookKey];
    const buffer = this.deps.client.buffer;
    const current = buffer.getCurrentSentence();
    const all = buffer.getSentenceArray();
    return (
      !!last && !!current && current === all[all.length - 1] && (last === "-1" || current.batchId === last)
    );
  }

  /** The playback client's report that a batch's first sentence audio has loaded. */
  onFirstSentenceLoaded(batchId: string): void {
    if (batchId !== this.currentBatchId) return;
    this.firstSentenceLoaded = true;
    this.maybeFetchNext();
  }

  private onBatchComplete(batchId: string | undefined): void {
    if (batchId !== this.currentBatchId) return;
    this.batchComplete = true;
    this.maybeFetchNext();
  }

  /** The playback client's report that it waits for audio. */
  onBufferLow(): void {
    const all = this.deps.client.buffer.getSentenceArray();
    const last = all[all.length - 1];
    if (last?.isLastSentence && last.batchId === this.currentBatchId && this.wantsMore())
      void this.fetchNextBatch();
  }

  private maybeFetchNext(): void {
    if (this.firstSentenceLoaded && this.batchComplete && this.wantsMore()) void this.fetchNextBatch();
  }

  private async fetchNextBatch(): Promise<void> {
    if (!this.autoPreload || this.preloadSuspended || this.fetching) return;
    this.fetching = true;
    const generation = this.preloadGeneration;
    try {
      const raw = await this.deps.book.nextText(this.deps.chunkRule ?? TEXT_CHUNK_SIZE);
      if (generation !== this.preloadGeneration) return;
      const text = this.normalise(raw ?? "");
      if (!text) {
        useReadAloudStatusStore.getState().setLastTTSBookBatchId(this.bookKey, this.currentBatchId || "-1");
        this.stopAutoPreload();
        // Playback already waits past the last sentence: the book has been read.
        if (this.state === "playing" && !this.deps.client.buffer.hasCurrentSentence()) this.finishBook();
        return;
      }
      const batchId = (this.currentBatchId = newBatchId(this.now()));
      this.firstSentenceLoaded = this.batchComplete = false;
      const body = this.deps.transform ? await this.deps.transform(text) : text;
      if (generation !== this.preloadGeneration) return;
      const options = this.batchOptions(raw ?? "", true);
      await this.deps.client.preload(body, false, batchId, options);
      if (options.pdfLocations) await this.resendUntilHeard(body, batchId, options, generation);
    } catch (error) {
      logger.warn("tts.preload.failed", { error });
      this.stopAutoPreload();
    } finally {
      this.fetching = false;
    }
  }

  /** A PDF batch whose preload brought no sentence is sent again every second until one comes. */
  private async resendUntilHeard(
    body: string,
    batchId: string,
    options: PreloadOptions,
    generation: number,
  ): Promise<void> {
    const heard = () => this.deps.client.buffer.getSentenceArray().some((s) => s.batchId === batchId);
    let logged = false;
    while (!heard()) {
      await this.wait(PDF_RESEND_MS);
      if (generation !== this.preloadGeneration || batchId !== this.currentBatchId || heard()) return;
      // Held while paused: sent again once playback resumes.
      if (this.preloadSuspended) continue;
      if (!logged) logger.warn("tts.pdf.batch_resent", { message: PDF_RESEND_LOG, batchId });
      logged = true;
      await this.deps.client.preload(body, false, batchId, options);
    }
  }

  play(): Promise<void> {
    return this.state === "playing" ? this.pause() : this.resume();
  }

  async pause(): Promise<void> {
    const { client, engine } = this.deps;
    const waiting = !client.buffer.hasCurrentSentence();
    this.state = "paused";
    this.speakSeq++;
    this.playbackSeq++;
    this.preloadSuspended = true;
    engine.suspendTextSubmission();
    // The paused sound stays with the client for the system media controls; a playback that only
    // waits for audio is ended.
    client.stop({ preserveMediaSession: true });
    if (waiting) this.abort?.abort();
    this.abort = null;
    this.deps.book.disposePageTurn?.();
    useReadAloudStatusStore.getState().setTtsSentenceLoading(false);
  }

  async resume(): Promise<void> {
    if (this.state === "playing" || !this.canResume()) return;
    if (this.pendingStart && !this.native && !this.deps.client.buffer.getSentenceArray().length) {
      // A paused start still preparing plays once its first batch is in.
      this.startPaused = false;
      this.preloadSuspended = false;
      this.state = "playing";
      return;
    }
    this.state = "playing";
    this.rebuildPlayback();
  }

  private rebuildPlayback(): void {
    const playSeq = ++this.playbackSeq;
    this.abort?.abort();
    this.abort = new AbortController();
    this.preloadSuspended = false;
    this.deps.engine.resumeTextSubmission();
    this.maybeFetchNext();
    this.onBufferLow();
    claimAudioFocus(bookFocusKey(this.bookKey));
    void this.consume(playSeq, this.abort.signal);
  }

  stop({ cancelPendingSpeak = true, preservePreload = true } = {}): void {
    this.state = "stopped";
    this.preloadSuspended = true;
    this.deps.engine.suspendTextSubmission();
    this.deps.book.disposePageTurn?.();
    if (cancelPendingSpeak) this.speakSeq++;
    this.playbackSeq++;
    this.abort?.abort();
    this.abort = null;
    this.deps.client.stop();
    if (!preservePreload) this.deps.client.abortPreload();
  }

  forwardSentence(): Promise<void> {
    return this.move("forward");
  }

  backwardSentence(): Promise<void> {
    return this.move("backward");
  }

  private async move(direction: "backward" | "forward"): Promise<void> {
    if (useReadAloudStatusStore.getState().ttsSentenceLoading) return;
    const { client, book } = this.deps;
    const buffer = client.buffer;
    buffer.clearUserBrowsing();
    const playing = this.state === "playing";
    if (playing) this.stop();
    const moved = direction === "backward" ? buffer.moveReadCursorBackward() : buffer.moveReadCursorForward();
    const current = buffer.getCurrentSentence();
    if (moved && current) {
      if (playing) {
        await book.showSection?.(current.sectionIndex);
        book.clearHighlight?.();
        this.state = "playing";
        this.rebuildPlayback();
      } else {
        book.highlight?.(current);
        this.restartFromCursor = true;
      }
      return;
    }
    if (direction === "forward" && playing && buffer.moveReadCursorForwardPending()) {
      useReadAloudStatusStore.getState().setTtsSentenceLoading(true);
      this.state = "playing";
      this.rebuildPlayback();
      return;
    }
    const all = buffer.getSentenceArray();
    const found =
      (await book.neighbour?.(direction, direction === "backward" ? all[0] : all[all.length - 1])) ?? null;
    if (found) {
      buffer.clearSentenceArray();
      await book.showSection?.(found.sectionIndex);
      if (playing) return this.speak(found.text);
      await this.speak(found.text, true);
      if (this.state === "paused") this.state = `${direction}-paused`;
      return;
    }
    if (direction === "backward") {
      await this.pause();
      this.dispatch("tts-prev-not-found", { bookKey: this.bookKey, msgKey: PREV_NOT_FOUND_KEY });
    } else if (playing) {
      this.state = "playing";
      this.rebuildPlayback();
    }
  }

  setRate(rate: number): void {
    this.ttsRate = clampRate(rate);
    this.deps.client.setRate(this.ttsRate);
  }

  /** Changes the voice; the same voice of the same kind keeps the session and its sentences. */
  setVoice(id: string, clone?: CloneInfo, preferNative = false): void {
    const known = this.ttsEdgeVoices.find((v) => v.name === id || v.voiceEngine === id);
    const cloud = !preferNative && (!!clone || !id || !!known);
    this.reportedModelName = clone ? `${clone.name}${CLONE_SUFFIX}` : (known?.name ?? id);
    this.deps.engine.setTTSReportContext({ modelName: this.reportedModelName });
    const nextId = cloud ? (known?.voiceEngine ?? id) : id;
    if (cloud === !this.native && nextId === this.getVoiceId()) return;
    const { client, engine } = this.deps;
    this.stopAutoPreload();
    this.abort?.abort();
    client.abortPreload();
    engine.disconnect();
    this.stop({ preservePreload: false });
    client.buffer.clearSentenceArray();
    this.state = "setvoice-paused";
    this.native = !cloud;
    useReadAloudStatusStore.getState().setIsCurrentNativeVoice(this.native);
    if (cloud) this.resetConnection = true;
    client.setRate(this.ttsRate);
    client.setVoice(id, clone);
  }

  kill(): void {
    this.speakSeq++;
    this.stopAutoPreload();
    this.stop({ preservePreload: false });
    this.deps.engine.disconnect();
    this.deps.client.buffer.clearSentenceArray();
    this.deps.book.clearHighlight?.();
    for (const cleanup of this.cleanups.splice(0)) cleanup();
  }
}
