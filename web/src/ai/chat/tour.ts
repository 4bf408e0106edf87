// The assistant's first-time tour on the reader's toolbar: a hint, then a bubble, once ever. Any
// press or click in the book ends it.
export const TOUR_SHOWN_KEY = "readerAskAITourShown";
export const TOUR_HINT_MS = 2000;
export const TOUR_BUBBLE_MS = 3150;

export type TourStage = "none" | "hint" | "bubble";

export interface TourDeps {
  shown: () => boolean;
  markShown: () => void;
  onStage: (stage: TourStage) => void;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
}

export class AskTour {
  private timers: unknown[] = [];
  private stage: TourStage = "none";

  constructor(private readonly deps: TourDeps) {}

  /** Starts the tour unless it was ever shown. */
  start(): void {
    if (this.deps.shown() || this.timers.length > 0) return;
    this.deps.markShown();
    const set = this.deps.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.timers = [
      set(() => this.move("hint"), TOUR_HINT_MS),
      set(() => this.move("bubble"), TOUR_BUBBLE_MS),
    ];
  }

  private move(stage: TourStage): void {
    this.stage = stage;
    this.deps.onStage(stage);
  }

  end(): void {
    const clear = this.deps.clearTimer ?? ((timer) => clearTimeout(timer as ReturnType<typeof setTimeout>));
    for (const timer of this.timers) clear(timer);
    if (this.stage !== "none") this.move("none");
  }
}

export function tourStorage(): Pick<TourDeps, "shown" | "markShown"> {
  const store = (() => {
    try {
      return window.localStorage;
    } catch {
      return null;
    }
  })();
  return {
    shown: () => store?.getItem(TOUR_SHOWN_KEY) === "1",
    markShown: () => store?.setItem(TOUR_SHOWN_KEY, "1"),
  };
}
