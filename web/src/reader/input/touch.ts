// Touch gestures over paginated text: a sideways swipe hides the toolbar, a short upward swipe
// toggles it, any other touch end hides it.

export const TOUCH_THRESHOLD_PX = 10;
export const TOGGLE_MAX_SIDEWAYS = 0.3;

export type TouchDecision = "hide" | "toggle" | null;

export interface TouchPoint {
  clientX: number;
  clientY: number;
}

/** A move: more than 10 px sideways, more sideways than vertical, hides a shown toolbar. */
export function touchMoveDecision(start: TouchPoint, now: TouchPoint): TouchDecision {
  const dx = now.clientX - start.clientX;
  const dy = now.clientY - start.clientY;
  return Math.abs(dx) > TOUCH_THRESHOLD_PX && Math.abs(dx) > Math.abs(dy) ? "hide" : null;
}

/** An end: up by more than 10 px, mostly vertical and under 30 % of the width sideways, toggles. */
export function touchEndDecision(start: TouchPoint, end: TouchPoint, windowWidth: number): TouchDecision {
  const dx = end.clientX - start.clientX;
  const dy = end.clientY - start.clientY;
  const up = -dy;
  if (up > TOUCH_THRESHOLD_PX && up > Math.abs(dx) && Math.abs(dx) < windowWidth * TOGGLE_MAX_SIDEWAYS)
    return "toggle";
  return "hide";
}
