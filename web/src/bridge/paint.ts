// "After the next paint": the first of two animation frames or 250 ms; fires once
// and can be cancelled.

export const NEXT_PAINT_FALLBACK_MS = 250;

/** Calls `callback` once after the next paint; returns a function that cancels it. */
export function afterNextPaint(callback: () => void): () => void {
  let done = false;
  let firstFrame: number | undefined;
  let secondFrame: number | undefined;
  const hasFrames = typeof requestAnimationFrame === "function" && typeof cancelAnimationFrame === "function";
  const cancel = () => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    if (hasFrames) {
      if (firstFrame !== undefined) cancelAnimationFrame(firstFrame);
      if (secondFrame !== undefined) cancelAnimationFrame(secondFrame);
    }
  };
  const fire = () => {
    if (done) return;
    cancel();
    try {
      callback();
    } catch (error) {
      console.error(error);
    }
  };
  const timer = setTimeout(fire, NEXT_PAINT_FALLBACK_MS);
  if (hasFrames) {
    firstFrame = requestAnimationFrame(() => {
      firstFrame = undefined;
      if (done) return;
      secondFrame = requestAnimationFrame(() => {
        secondFrame = undefined;
        fire();
      });
    });
  }
  return cancel;
}

/** A promise form: resolves after the next paint. */
export function nextPaint(): Promise<void> {
  return new Promise((resolve) => {
    afterNextPaint(resolve);
  });
}
