// Read-aloud with a system voice: the book's view segments its section into passages (the engine's
// read-aloud layer, with a mark per sentence) and the system-voice client speaks one passage at a
// time. Without word boundaries (WebKitGTK's voices report none) the highlight moves by passage.
import { logger } from "@/log";
import type { ControllerState } from "../controller/controller";
import { clampRate } from "../controller/controller";
import { claimAudioFocus, bookFocusKey } from "../controller/audioFocus";
import { useReadAloudStatusStore } from "../statusStore";
import type { SystemVoiceClient } from "./client";

export const MAX_EMPTY_PASSAGES = 10;
export const SSML_CHANGE_EVENT = "ws-tts-native-ssml-change";
export const BOUNDARY_EVENT = "tts-subtitle-boundary";

/** What the controller uses of the engine's read-aloud layer. */
export interface PassageSegmenter {
  readonly doc: Document;
  start(): string | undefined;
  resume(): string | undefined;
  next(paint?: boolean, keep?: boolean): string | undefined;
  nextSentence(): string | undefined;
  prevSentence(last?: boolean): string | undefined;
  from(range: Range, paint?: boolean): string | undefined;
  setMark(name: string): Range | undefined;
  getCurrentRange(): Range | undefined;
  setHighlightWords?(mark: string, word: { charIndex: number; plainText?: string }): unknown;
}

/** What the controller uses of the book's view. */
export interface PassageView {
  readonly tts: unknown;
  initTTS(granularity?: string, highlight?: (range: Range) => void): Promise<void>;
  /** The index of the section the segmenter reads, and a way to show another section. */
  sectionIndexOf(doc: Document): number | undefined;
  goToSection(index: number): Promise<void>;
  sectionCount(): number;
}

export interface SystemVoiceControllerDeps {
  bookKey: string;
  view: PassageView;
  client: SystemVoiceClient;
  highlight: (range: Range) => void;
  clearHighlight?: () => void;
  dispatch?: (name: string, detail?: unknown) => void;
}

export class SystemVoiceController {
  state: ControllerState = "stopped";
  ttsRate = 1;
  private seq = 0;
  private abort: AbortController | null = null;
  private emptyPassages = 0;
  private passage: string | undefined;

  constructor(private readonly deps: SystemVoiceControllerDeps) {}

  get bookKey(): string {
    return this.deps.bookKey;
  }

  private get tts(): PassageSegmenter | null {
    return (this.deps.view.tts as PassageSegmenter | null) ?? null;
  }

  private send(name: string, detail: unknown): void {
    this.deps.dispatch?.(name, detail);
  }

  /** System voices only: the session is a native one from the start. */
  init(): void {
    useReadAloudStatusStore.getState().setIsCurrentNativeVoice(true);
  }

  /** Loads the engine's segmenter (sentence marks) for the section shown. */
  async initViewTTS(): Promise<void> {
    await this.deps.view.initTTS("sentence", this.deps.highlight);
  }

  /** The first passage from a range, else from the start of the section shown. */
  async firstPassage(range: Range | null | undefined): Promise<string> {
    await this.initViewTTS();
    const tts = this.tts;
    if (!tts) return "";
    return (range && tts.from(range)) || tts.start() || "";
  }

  getTTSReportContext(): { speed: number; model: string; ssml: boolean } {
    return { speed: this.ttsRate, model: this.getVoiceId() ?? "", ssml: true };
  }

  canResume(): boolean {
    return !!this.tts;
  }

  getVoiceId(): string | undefined {
    return this.deps.client.getVoiceId();
  }

  getVoiceLang(): string | undefined {
    return this.deps.client.getVoiceLang();
  }

  /** The client applies a rate at the next boundary (or passage); reading goes on. */
  setRate(rate: number): void {
    this.ttsRate = clampRate(rate);
    this.deps.client.setRate(this.ttsRate);
    if (this.state !== "playing" && this.state !== "stopped") this.state = "setrate-paused";
  }

  setVoice(id: string): void {
    if (id === this.getVoiceId()) return;
    this.deps.client.setVoice(id);
    if (this.state === "playing") this.stopSpeech();
    if (this.state !== "stopped") this.state = "setvoice-paused";
  }

  setMark(name: string): void {
    this.tts?.setMark(name);
  }

  /** Speaks from a passage on (the panel's start). */
  async speak(passage: string, paused = false): Promise<void> {
    this.stopSpeech();
    this.emptyPassages = 0;
    this.state = paused ? "paused" : "playing";
    this.send("tts-preload", true);
    this.send("tts-preload", false);
    if (paused) {
      this.showPassage(passage);
      return;
    }
    await this.loop(passage);
  }

  start(passage: string, paused = false): Promise<void> {
    return this.speak(passage, paused);
  }

  private showPassage(passage: string | undefined): void {
    this.passage = passage;
    if (!passage) return;
    const first = /<mark\b[^>]*\bname\s*=\s*["']([^"']*)["']/.exec(passage)?.[1];
    if (first !== undefined) this.tts?.setMark(first);
    const range = this.tts?.getCurrentRange();
    if (range) this.send(SSML_CHANGE_EVENT, { bookKey: this.bookKey, ssml: passage, range });
  }

  /** One passage after another until the end, an error, or a later request. */
  private async loop(first: string | undefined): Promise<void> {
    const seq = ++this.seq;
    let passage = first;
    while (seq === this.seq && this.state === "playing") {
      if (!passage) {
        const turned = await this.turnSection(seq);
        if (turned === null) return this.finish();
        passage = turned;
        continue;
      }
      this.emptyPassages = 0;
      this.showPassage(passage);
      claimAudioFocus(bookFocusKey(this.bookKey));
      const outcome = await this.speakPassage(seq, passage);
      if (outcome !== "end" || seq !== this.seq || this.state !== "playing") return;
      passage = this.tts?.next() ?? undefined;
    }
  }

  /** The section after the segmenter's one; null once ten sections in a row had no text. */
  private async turnSection(seq: number): Promise<string | undefined | null> {
    if (++this.emptyPassages >= MAX_EMPTY_PASSAGES) return null;
    const { view } = this.deps;
    const doc = this.tts?.doc;
    const index = doc ? view.sectionIndexOf(doc) : undefined;
    const next = (index ?? -1) + 1;
    if (next >= view.sectionCount()) return null;
    await view.goToSection(next);
    await this.initViewTTS();
    if (seq !== this.seq) return undefined;
    return this.tts?.start() ?? undefined;
  }

  private async speakPassage(seq: number, passage: string): Promise<"end" | "error" | "aborted"> {
    this.abort = new AbortController();
    try {
      for await (const event of this.deps.client.speak(passage, this.abort.signal)) {
        if (seq !== this.seq || this.state !== "playing") return "aborted";
        if (event.code === "boundary") {
          this.send(BOUNDARY_EVENT, { bookKey: this.bookKey, ...event });
          if (event.mark) {
            this.tts?.setMark(event.mark);
            this.tts?.setHighlightWords?.(event.mark, event);
          }
        } else if (event.code === "end") return "end";
        else {
          logger.warn("tts.system.failed", { message: event.message });
          this.stop();
          return "error";
        }
      }
      return "aborted";
    } catch (error) {
      logger.warn("tts.system.failed", { error });
      this.stop();
      return "error";
    }
  }

  private finish(): void {
    this.send("ws-tts-book-finished", { bookKey: this.bookKey, isEnd: true });
    this.stop();
  }

  private stopSpeech(): void {
    this.seq++;
    this.abort?.abort();
    this.abort = null;
    this.deps.client.stop();
  }

  async pause(): Promise<void> {
    if (this.state !== "playing") return;
    this.stopSpeech();
    this.state = "paused";
  }

  /** Starts the current passage again from the engine's position; returns once speaking. */
  async resume(): Promise<void> {
    if (this.state === "playing") return;
    this.state = "playing";
    void this.loop(this.tts?.resume() ?? this.passage);
  }

  play(): Promise<void> {
    return this.state === "playing" ? this.pause() : this.resume();
  }

  stop(): void {
    this.stopSpeech();
    this.state = "stopped";
  }

  forwardSentence(): Promise<void> {
    return this.move("forward");
  }

  backwardSentence(): Promise<void> {
    return this.move("backward");
  }

  private async move(direction: "forward" | "backward"): Promise<void> {
    const playing = this.state === "playing";
    this.stopSpeech();
    let passage = direction === "forward" ? this.tts?.nextSentence() : this.tts?.prevSentence();
    if (passage === undefined) {
      const { view } = this.deps;
      const doc = this.tts?.doc;
      const index = (doc ? view.sectionIndexOf(doc) : undefined) ?? 0;
      const target = index + (direction === "forward" ? 1 : -1);
      if (target >= 0 && target < view.sectionCount()) {
        await view.goToSection(target);
        await this.initViewTTS();
        passage = direction === "forward" ? this.tts?.start() : this.tts?.prevSentence(true);
      }
    }
    this.passage = passage;
    if (!playing) {
      this.state = `${direction}-paused`;
      return;
    }
    this.state = "playing";
    void this.loop(passage);
  }

  kill(): void {
    this.stop();
    this.deps.clearHighlight?.();
  }
}
