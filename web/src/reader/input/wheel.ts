// Wheel turns: in paginated flow each wheel event turns one page; in scrolled flow the frame
// scrolls by itself and a check at the section's ends crosses into the neighbouring section.

export const CROSSING_INTERVAL_MS = 500;
export const CROSSING_DELAY_MS = 100;

export type Step = { direction: "next" | "prev"; distance: number };

/** Paginated flow: down turns forward, up back. */
export function wheelTurn(deltaY: number): Step | null {
  if (deltaY > 0) return { direction: "next", distance: 1 };
  if (deltaY < 0) return { direction: "prev", distance: 1 };
  return null;
}

/** A fixed-layout renderer that can scroll keeps the wheel while it is away from its edges. */
export function scrollsItself(
  box: { scrollTop: number; scrollHeight: number; clientHeight: number },
  deltaY: number,
): boolean {
  if (box.scrollHeight <= box.clientHeight) return false;
  const atTop = box.scrollTop <= 0;
  const atBottom = box.scrollTop + box.clientHeight >= box.scrollHeight - 1;
  if (atTop) return deltaY >= 0;
  return !atBottom;
}

/**
 * The section crossing of a reflowable scrolled renderer: wheeling up at the top goes back past
 * the section start, wheeling down at the bottom forward past its end; elsewhere nothing.
 */
export function crossingStep(
  position: { start: number; end: number; viewSize: number },
  deltaY: number,
): Step | null {
  const v = -deltaY;
  if (v > 0 && position.start <= v) return { direction: "prev", distance: position.start + 1 };
  if (v < 0 && Math.ceil(position.end) - v >= position.viewSize)
    return { direction: "next", distance: position.viewSize - Math.floor(position.end) + 1 };
  return null;
}

/** Runs at most one crossing check per 500 ms; the crossing itself follows 100 ms later. */
export class WheelCrossing {
  #last = -Infinity;
  #timer: ReturnType<typeof setTimeout> | undefined;
  #now: () => number;

  constructor(now: () => number = () => performance.now()) {
    this.#now = now;
  }

  check(step: () => Step | null, run: (step: Step) => void): void {
    const now = this.#now();
    if (now - this.#last < CROSSING_INTERVAL_MS) return;
    this.#last = now;
    const found = step();
    if (!found) return;
    clearTimeout(this.#timer);
    this.#timer = setTimeout(() => run(found), CROSSING_DELAY_MS);
  }

  dispose(): void {
    clearTimeout(this.#timer);
  }
}
