// The conversation's state for rendering. A streaming answer changes with every event (hundreds per
// answer); each shown change renders the answer's open Markdown block again through the sanitiser.
// Those changes are shown on an animation frame, at most one every STREAMING_SHOW_MS, the latest
// one winning; the first after any other change shows on the next frame. Any other change shows at
// once.
import { useEffect, useState } from "react";
import type { ChatSession, ChatView } from "./session";

/** The least time between two shown states of a streaming answer. */
export const STREAMING_SHOW_MS = 100;

const onlyStreamingChanged = (next: ChatView, shown: ChatView): boolean =>
  next.streaming !== null &&
  next.messages === shown.messages &&
  next.loading === shown.loading &&
  next.dailyLimit === shown.dailyLimit &&
  next.error === shown.error;

export function useSessionView(session: ChatSession): ChatView {
  const [view, setView] = useState(() => session.state());
  useEffect(() => {
    let shown = session.state();
    let shownAt = -Infinity;
    let frame = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const show = (next: ChatView) => {
      shown = next;
      setView(next);
    };
    const cancel = () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      frame = 0;
      timer = undefined;
    };
    show(shown);
    const off = session.subscribe((next) => {
      if (onlyStreamingChanged(next, shown)) {
        if (frame || timer) return;
        timer = setTimeout(
          () => {
            timer = undefined;
            frame = requestAnimationFrame(() => {
              frame = 0;
              shownAt = performance.now();
              show(session.state());
            });
          },
          Math.max(0, shownAt + STREAMING_SHOW_MS - performance.now()),
        );
        return;
      }
      cancel();
      shownAt = -Infinity;
      show(next);
    });
    return () => {
      cancel();
      off();
    };
  }, [session]);
  return view;
}
