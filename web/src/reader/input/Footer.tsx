// The footer's progress bar (drag to a place in the book) and page counter.
import { useReadAloudStatusStore } from "@/tts/statusStore";
import { useEffect, useRef, useState, type PointerEvent } from "react";
import { readerFacade } from "../facade";
import { isTtsSpeaking, type FooterSlotProps } from "../slots";
import { drawerOffset, useDrawerStore } from "../stores/drawerStore";
import { useReaderStore } from "../stores/readerStore";
import {
  DRAG_THRESHOLD_PX,
  dragFraction,
  HOLD_MAX_MS,
  heldPercent,
  pageCounterText,
  progressPercent,
} from "./progress";
import { capturePointer, releasePointer } from "./pointerCapture";
import "./footer.css";

interface Hold {
  percent: number;
  since: number;
  realAtRelease: number;
}

function configOf(bookKey: string) {
  try {
    return readerFacade().bookData.get(bookKey)?.config ?? null;
  } catch {
    return null;
  }
}

export function ReaderFooter({ bookKey, toolbarVisible, contentInsets }: FooterSlotProps) {
  const progress = useReaderStore((s) => s.viewStates[bookKey]?.progress ?? null);
  const view = useReaderStore((s) => s.viewStates[bookKey]?.view ?? null);
  const scrolled = useReaderStore((s) => s.viewStates[bookKey]?.viewSettings?.scrolled === true);
  const offset = useDrawerStore((s) => drawerOffset(s, bookKey));
  const isPdf = view?.book?.isPDF === true;
  const bySection = isPdf || view?.book?.rendition?.layout === "pre-paginated";
  const speaking = isTtsSpeaking(bookKey);
  // Read-aloud's state shows here: render again when a session starts or ends.
  useReadAloudStatusStore((s) => s.speakStatus);
  const config = configOf(bookKey);
  const real = progressPercent({
    fraction: config?.fraction,
    progress: config?.progress,
    section: progress?.section,
    pageinfo: progress?.pageinfo,
    isPdf,
  });
  const barRef = useRef<HTMLDivElement>(null);
  const drag = useRef<{ x: number; moved: boolean } | null>(null);
  const [dragPercent, setDragPercent] = useState<number | null>(null);
  const [hold, setHold] = useState<Hold | null>(null);
  const [expired, setExpired] = useState(false);

  // The held value ends by itself after 800 ms.
  useEffect(() => {
    if (!hold) return;
    const timer = setTimeout(() => setExpired(true), HOLD_MAX_MS);
    return () => clearTimeout(timer);
  }, [hold]);

  const held =
    dragPercent ?? (hold ? heldPercent(hold, real, expired ? hold.since + HOLD_MAX_MS : hold.since) : null);
  const shown = held ?? real;
  const visible = (speaking || toolbarVisible || dragPercent !== null) && (!isPdf || speaking);

  const fractionAt = (clientX: number) => {
    const rect = barRef.current?.getBoundingClientRect();
    return rect ? dragFraction(clientX, rect) : 0;
  };
  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    capturePointer(event.currentTarget, event.pointerId);
    drag.current = { x: event.clientX, moved: false };
  };
  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    const state = drag.current;
    if (!state) return;
    if (!state.moved && Math.abs(event.clientX - state.x) <= DRAG_THRESHOLD_PX) return;
    state.moved = true;
    setDragPercent(fractionAt(event.clientX) * 100);
  };
  const onPointerUp = (event: PointerEvent<HTMLDivElement>) => {
    const state = drag.current;
    drag.current = null;
    releasePointer(event.currentTarget, event.pointerId);
    const fraction = fractionAt(event.clientX);
    setDragPercent(null);
    setExpired(false);
    setHold({ percent: fraction * 100, since: performance.now(), realAtRelease: real });
    if (state) void view?.goToFraction(fraction);
  };

  const counter = progress ? pageCounterText(progress, bySection) : null;
  const placement = speaking
    ? { left: 0, right: offset }
    : scrolled
      ? { left: contentInsets.left, right: contentInsets.right }
      : { left: Math.max(contentInsets.left, 0), right: contentInsets.right + 164 };
  return (
    <>
      <div className="reader-progress" data-testid="reader-progress" data-visible={visible} style={placement}>
        <div
          ref={barRef}
          className="reader-progress-track"
          role="slider"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(shown)}
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={onPointerUp}
          onPointerCancel={onPointerUp}
        >
          <div className="reader-progress-fill" style={{ width: `${shown}%` }} />
          <div className="reader-progress-handle" style={{ left: `${shown}%` }} />
        </div>
      </div>
      {counter ? (
        <span
          className="reader-page-counter"
          data-testid="reader-page-counter"
          style={{ right: contentInsets.right }}
        >
          {counter}
        </span>
      ) : null}
    </>
  );
}
