// The conversation's state for rendering. A streaming answer changes with every event (hundreds per
// answer), and each change renders its Markdown again from the whole text: those changes are shown
// at most once per animation frame, the latest one winning. Any other change shows at once.
import { useEffect, useState } from "react";
import type { ChatSession, ChatView } from "./session";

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
    let frame = 0;
    const show = (next: ChatView) => {
      shown = next;
      setView(next);
    };
    show(shown);
    const off = session.subscribe((next) => {
      if (onlyStreamingChanged(next, shown)) {
        if (!frame)
          frame = requestAnimationFrame(() => {
            frame = 0;
            show(session.state());
          });
        return;
      }
      cancelAnimationFrame(frame);
      frame = 0;
      show(next);
    });
    return () => {
      cancelAnimationFrame(frame);
      off();
    };
  }, [session]);
  return view;
}
