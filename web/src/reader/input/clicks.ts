// Clicks in a book document: a short wait tells single from double clicks, clicks on links, note
// marks and media are left alone, and only a click that followed a press in the same document
// counts (a selection drag that ends outside, or a synthetic click, does not).

export const DOUBLE_CLICK_MS = 250;
export const PRESS_WINDOW_MS = 500;

const IGNORED = "sup, a, audio, video";
export const FOOTER_NOTE_CLASS = "js_readerFooterNote";
export const FOOTER_NOTE_ATTRIBUTE = "data-wr-footernote";

export interface ClickTarget {
  closest(selector: string): Element | null;
}

export type ClickOutcome =
  { kind: "ignored" } | { kind: "footnote"; element: Element; text: string } | { kind: "candidate" };

/** What a click on this element is, before timing. */
export function classifyClick(target: ClickTarget | null): ClickOutcome {
  if (!target) return { kind: "candidate" };
  const note = target.closest(`.${FOOTER_NOTE_CLASS}`);
  if (note) return { kind: "footnote", element: note, text: note.getAttribute(FOOTER_NOTE_ATTRIBUTE) ?? "" };
  if (target.closest(IGNORED)) return { kind: "ignored" };
  return { kind: "candidate" };
}

interface Timers {
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: Timers = {
  now: () => performance.now(),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/**
 * Decides single clicks: `click` schedules `single` 250 ms later unless a second click comes
 * first, which swallows both. `immediate` (touch platforms) skips the wait.
 */
export class ClickTimer {
  #timers: Timers;
  #immediate: boolean;
  #pending: unknown = null;
  #lastClick = -Infinity;
  #lastPress = -Infinity;

  constructor(options: { immediate?: boolean; timers?: Timers } = {}) {
    this.#immediate = options.immediate ?? false;
    this.#timers = options.timers ?? realTimers;
  }

  press(): void {
    this.#lastPress = this.#timers.now();
  }

  click(single: () => void): void {
    const now = this.#timers.now();
    const run = () => {
      if (this.#timers.now() - this.#lastPress <= PRESS_WINDOW_MS) single();
    };
    if (this.#immediate) {
      run();
      return;
    }
    if (this.#pending !== null && now - this.#lastClick < DOUBLE_CLICK_MS) {
      this.#timers.clearTimeout(this.#pending);
      this.#pending = null;
      this.#lastClick = -Infinity;
      return;
    }
    this.#lastClick = now;
    this.#pending = this.#timers.setTimeout(() => {
      this.#pending = null;
      run();
    }, DOUBLE_CLICK_MS);
  }

  dispose(): void {
    if (this.#pending !== null) this.#timers.clearTimeout(this.#pending);
    this.#pending = null;
  }
}
