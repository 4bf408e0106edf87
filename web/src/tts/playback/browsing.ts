// Whether the user has moved away from the spoken sentence while listening: checked a moment
// after the last relocation that read-aloud did not cause itself, and the way back to it.
import type { SentenceBuffer } from "./sentenceBuffer";

export const BROWSING_CHECK_DELAY_MS = 200;
export const SENTENCE_IN_VIEW_EVENT = "tts-sentence-in-view";

const squash = (text: string) => text.replace(/\s+/gu, "");

/** The session's flags the watch keeps: the user's browsing, and whether read-aloud moves the view. */
export type BrowsingFlags = Pick<
  SentenceBuffer,
  "getUserBrowsing" | "setUserBrowsing" | "clearUserBrowsing" | "isTTSSelfNavigating"
>;

export type BrowsingDeps = (
  | {
      buffer: SentenceBuffer;
      /** The text shown now (in scrolled mode with some context on each side). */
      visibleText?(): string;
      sentenceShown?: undefined;
    }
  | {
      buffer: BrowsingFlags;
      /** Whether the spoken sentence is shown, for views that can tell it without the text (PDF). */
      sentenceShown(): boolean;
    }
) & {
  bookKey: string;
  dispatch(name: string, detail: unknown): void;
  /** Whether the user moved the view a moment ago: such a move counts even while read-aloud moves it. */
  userMovedRecently?(): boolean;
  /** Where the spoken sentence lies from what is shown. */
  direction(): "before" | "after";
  /** Re-highlights the sentence after a section change. */
  onSectionChange?(): void;
};

/** Whether the spoken sentence, or its joins with its neighbours, occurs in the shown text. */
export function sentenceInView(visible: string, buffer: SentenceBuffer): boolean {
  const shown = squash(visible);
  const all = buffer.getSentenceArray();
  const index = buffer.getReadIndex();
  const current = squash(all[index]?.text ?? "");
  if (!current) return true;
  if (shown.includes(current)) return true;
  const previous = squash(all[index - 1]?.text ?? "");
  const next = squash(all[index + 1]?.text ?? "");
  if (previous && shown.includes(previous + current[0])) return true;
  if (next && shown.includes(current[current.length - 1] + next)) return true;
  return false;
}

export class BrowsingWatcher {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private lastSection: number | null = null;

  constructor(private readonly deps: BrowsingDeps) {}

  /** Called on every relocation of the view during playback. */
  onRelocate(sectionIndex?: number): void {
    if (this.selfMoved()) return;
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.check(sectionIndex), BROWSING_CHECK_DELAY_MS);
  }

  dispose(): void {
    clearTimeout(this.timer);
  }

  private selfMoved(): boolean {
    return this.deps.buffer.isTTSSelfNavigating() && !this.deps.userMovedRecently?.();
  }

  private check(sectionIndex?: number): void {
    const deps = this.deps;
    const { buffer, bookKey, dispatch } = deps;
    if (this.selfMoved()) return;
    if (sectionIndex !== undefined && this.lastSection !== null && sectionIndex !== this.lastSection)
      deps.onSectionChange?.();
    if (sectionIndex !== undefined) this.lastSection = sectionIndex;
    const inView = deps.sentenceShown
      ? deps.sentenceShown()
      : sentenceInView(deps.visibleText?.() ?? "", deps.buffer);
    if (!inView && !buffer.getUserBrowsing()) {
      buffer.setUserBrowsing();
      dispatch(SENTENCE_IN_VIEW_EVENT, { bookKey, inView: false, dir: this.deps.direction() });
    } else if (inView && buffer.getUserBrowsing()) {
      buffer.clearUserBrowsing();
      dispatch(SENTENCE_IN_VIEW_EVENT, { bookKey, inView: true });
    }
  }
}

export interface BackDeps {
  buffer: SentenceBuffer;
  bookKey: string;
  dispatch(name: string, detail: unknown): void;
  /** Shows the reading section and the range of the current sentence found in its text. */
  goToSentence(sectionIndex: number, sentence: string): Promise<void>;
  highlightAgain(): Promise<void> | void;
}

/** The back action: to the spoken sentence, highlighted again; browsing ends. */
export async function backToSentence({ buffer, bookKey, dispatch, goToSentence, highlightAgain }: BackDeps) {
  const sentence = buffer.getCurrentSentence();
  buffer.clearUserBrowsing();
  if (sentence) {
    const section = buffer.getReadingSection() ?? sentence.sectionIndex;
    const text = sentence.text.replace(/\s*\n+\s*/gu, " ").replace(/\.+\s*$/u, ".");
    buffer.markTTSSelfNavigate(1_200);
    await goToSentence(section, text);
    await highlightAgain();
  }
  dispatch(SENTENCE_IN_VIEW_EVENT, { bookKey, inView: true });
}
