// A PDF read with a system voice, driven by the read-aloud panel: the PDF player over the page
// feed and the system-voice client, with the panel's states. The spoken paragraph is highlighted
// on its page and the view follows it (to the next page too), unless the user scrolled a moment
// ago or browses away from it; the back action brings it into view again. WebKitGTK's voices
// report no word boundaries, so there the highlight moves by paragraph.
import { logger } from "@/log";
import type { ControllerState } from "../controller/controller";
import { NO_TEXT_KEY, clampRate, isPausedState } from "../controller/controller";
import { claimAudioFocus, bookFocusKey } from "../controller/audioFocus";
import type { PdfFeed } from "../feed/pdfFeed";
import { PDF_SELF_NAVIGATION_MS, type PdfHighlightView } from "../playback/pdfHighlighter";
import type { BrowsingFlags } from "../playback/browsing";
import { useReadAloudStatusStore } from "../statusStore";
import { abortableWait } from "../wait";
import type { SystemVoiceClient } from "./client";
import { PdfSystemVoicePlayer, type PdfPlayerDeps } from "./pdfPlayer";

export const BOOK_FINISHED_EVENT = "ws-tts-book-finished";

/** What the controller needs of the PDF book and its layout. */
export type PdfFollowView = Pick<
  PdfHighlightView,
  | "highlightPdfParagraph"
  | "highlightPdfWord"
  | "clearPdfParagraphHighlight"
  | "scrollParagraphToReadingAreaTop"
  | "hasRecentUserScroll"
>;

type Place = { pageIndex: number; blockIndex: number };

/** The view following the reading, with the user's browsing away from it and the way back. */
export type FollowingView = PdfPlayerDeps["view"] &
  BrowsingFlags & {
    /** The page and paragraph being read. */
    readonly shown: Place | null;
    /** Brings the paragraph being read to the top of the reading area again; browsing ends. */
    back(): Promise<void>;
    clear(): void;
  };

/**
 * The player's highlights on the book: a paragraph (or a word on another page) newly read is
 * brought to the top of the reading area, unless the user scrolled lately or browses away.
 */
export function followingView(view: PdfFollowView, now: () => number = Date.now): FollowingView {
  let shown: Place | null = null;
  let browsing = false;
  let selfNavigateUntil = 0;
  // Read-aloud's own moves, which the watch for the user's browsing leaves aside.
  const markSelf = () => (selfNavigateUntil = Math.max(selfNavigateUntil, now() + PDF_SELF_NAVIGATION_MS));
  const show = async (place: Place) => {
    markSelf();
    await view.scrollParagraphToReadingAreaTop(place.pageIndex, place.blockIndex);
    markSelf();
  };
  const follow = (place: Place) => {
    if (shown?.pageIndex === place.pageIndex && shown.blockIndex === place.blockIndex) return;
    shown = { pageIndex: place.pageIndex, blockIndex: place.blockIndex };
    if (browsing || view.hasRecentUserScroll?.()) return;
    show(shown).catch((error: unknown) => logger.warn("tts.pdf_system.follow_failed", { error }));
  };
  return {
    get shown() {
      return shown;
    },
    getUserBrowsing: () => browsing,
    setUserBrowsing: (value = true) => void (browsing = value),
    clearUserBrowsing: () => void (browsing = false),
    isTTSSelfNavigating: () => now() < selfNavigateUntil,
    async back() {
      browsing = false;
      if (shown) await show(shown);
    },
    highlightPdfParagraph(pageIndex, textOffset, sentence) {
      const found = view.highlightPdfParagraph(pageIndex, textOffset, sentence);
      if (found) follow(found);
      return found;
    },
    highlightPdfWord(pageIndex, textOffset, sentence, charIndex, charLength) {
      const word = view.highlightPdfWord(pageIndex, textOffset, sentence, charIndex, charLength);
      if (word && word.pageIndex !== shown?.pageIndex) follow(word);
      return word;
    },
    clear() {
      shown = null;
      browsing = false;
      view.clearPdfParagraphHighlight();
    },
  };
}

export interface PdfSystemVoiceControllerDeps {
  bookKey: string;
  feed: Pick<PdfFeed, "nextText" | "locationsFor" | "stop">;
  client: SystemVoiceClient;
  view: PdfFollowView;
  /** The book's language, for sentences before a voice is chosen. */
  bookLang(): string;
  dispatch(name: string, detail: unknown): void;
  wait?(ms: number, signal: AbortSignal): Promise<void>;
}

export class PdfSystemVoiceController {
  state: ControllerState = "stopped";
  ttsRate = 1;
  /** The view following the reading: the paragraph read, the user's browsing and the way back. */
  readonly following: FollowingView;
  private readonly player: PdfSystemVoicePlayer;

  constructor(private readonly deps: PdfSystemVoiceControllerDeps) {
    const { client } = deps;
    this.following = followingView(deps.view);
    this.player = new PdfSystemVoicePlayer({
      bookKey: deps.bookKey,
      feed: deps.feed,
      lang: () => client.getVoiceLang() || deps.bookLang(),
      speak: (ssml, signal, text) => client.speak(ssml, signal, false, text),
      pauseSpeech: () => client.pause(),
      view: this.following,
      // The book's end, or a failure, ends the reading before the panel hears of it.
      dispatch: (name, detail) => {
        if (name === BOOK_FINISHED_EVENT) {
          this.state = "stopped";
          client.stop();
        }
        deps.dispatch(name, detail);
      },
      wait: deps.wait ?? abortableWait,
    });
  }

  get bookKey(): string {
    return this.deps.bookKey;
  }

  /** System voices only: the session is a native one from the start. */
  init(): void {
    useReadAloudStatusStore.getState().setIsCurrentNativeVoice(true);
  }

  getTTSReportContext(): { speed: number; model: string; ssml: boolean } {
    return { speed: this.ttsRate, model: this.getVoiceId() ?? "", ssml: false };
  }

  getVoiceId(): string | undefined {
    return this.deps.client.getVoiceId();
  }

  getVoiceLang(): string | undefined {
    return this.deps.client.getVoiceLang();
  }

  /** Taken from the next sentence on (the platform's voices give no boundary to apply it sooner). */
  setRate(rate: number): void {
    this.ttsRate = clampRate(rate);
    this.deps.client.setRate(this.ttsRate);
    if (isPausedState(this.state)) this.state = "setrate-paused";
  }

  /** A new voice goes on from where the sentence got to. */
  setVoice(id: string): void {
    if (id === this.getVoiceId()) return;
    this.deps.client.setVoice(id);
    if (this.state === "playing") {
      this.player.pause();
      this.play();
    } else if (this.state !== "stopped") this.state = "setvoice-paused";
  }

  /** Reads from the first chunk (the panel's first text) on; returns once reading started. */
  async speak(text: string, paused = false): Promise<void> {
    this.deps.client.stop();
    if (!text.trim()) {
      this.state = "stopped";
      this.deps.dispatch("tts-stop-no-text", { bookKey: this.bookKey, msgKey: NO_TEXT_KEY });
      return;
    }
    this.state = paused ? "paused" : "playing";
    if (paused) return this.player.start(text, true);
    claimAudioFocus(bookFocusKey(this.bookKey));
    void this.player.start(text);
  }

  start(text: string, paused = false): Promise<void> {
    return this.speak(text, paused);
  }

  canResume(): boolean {
    return !!this.player.current.sentence && !this.player.finished;
  }

  async pause(): Promise<void> {
    if (this.state !== "playing") return;
    this.player.pause();
    this.state = "paused";
  }

  /** Goes on mid-sentence, where the pause left it; returns once reading started. */
  async resume(): Promise<void> {
    if (this.state === "playing") return;
    this.play();
  }

  private play(): void {
    this.state = "playing";
    void this.player.resume().catch((error: unknown) => logger.warn("tts.pdf_system.failed", { error }));
  }

  forwardSentence(): Promise<void> {
    return this.move(1);
  }

  backwardSentence(): Promise<void> {
    return this.move(-1);
  }

  /**
   * While paused only the highlight moves; while playing the reading goes on from there. The
   * user's browsing ends first: the view returns to the reading, and follows it to the sentence.
   */
  private async move(step: 1 | -1): Promise<void> {
    if (this.state === "stopped") return;
    if (this.following.getUserBrowsing())
      await this.following
        .back()
        .catch((error: unknown) => logger.warn("tts.pdf_system.back_failed", { error }));
    if (this.state !== "playing") {
      this.state = step > 0 ? "forward-paused" : "backward-paused";
      return this.player.move(step);
    }
    void this.player.move(step);
  }

  stop(): void {
    this.player.stop();
    this.deps.client.stop();
    this.state = "stopped";
  }

  kill(): void {
    this.stop();
    this.deps.feed.stop();
    this.following.clear();
  }
}
