// Where the play button starts a new session in a reflowable book: the page shown when it holds
// text, else the first later page that does, turning one page at a time.
import type { View } from "@/engine";

export const PAGE_TURN_WAIT_MS = 600;
export const MAX_PAGE_TURNS = 300;

export interface Pages {
  /** The range shown now. */
  shown(): Range | null | undefined;
  /** Turns one page on; true once the view reports its new place, false when none came in `waitMs`. */
  turn(waitMs: number): Promise<boolean>;
}

const hasText = (range: Range) => range.toString().trim() !== "";

/** The shown range with text, after at most 300 turns; null when none was found. */
export async function rangeWithText(pages: Pages): Promise<Range | null> {
  for (let turns = 0; ; turns++) {
    const range = pages.shown();
    if (range && hasText(range)) return range;
    if (turns >= MAX_PAGE_TURNS || !(await pages.turn(PAGE_TURN_WAIT_MS))) return null;
  }
}

/** The view's pages: its shown range, and a turn that waits for the view's next relocation. */
export function viewPages(view: View): Pages {
  return {
    shown: () => view.lastLocation?.range,
    turn: (waitMs) =>
      new Promise<boolean>((resolve) => {
        const finish = (moved: boolean) => {
          clearTimeout(timer);
          view.removeEventListener("relocate", onRelocate);
          resolve(moved);
        };
        const onRelocate = () => finish(true);
        const timer = setTimeout(() => finish(false), waitMs);
        view.addEventListener("relocate", onRelocate);
        Promise.resolve(view.next()).catch(() => finish(false));
      }),
  };
}
