// The reader's input for one book: window keys, and the frame messages of its documents (keys,
// single clicks, history buttons, wheel, touch), turned into page turns and toolbar changes.
import type { View } from "@/engine";
import { eventBus, type EventBus } from "@/services/eventBus";
import { gapPixels } from "../settings/effective";
import { isTtsSpeaking } from "../slots";
import { useReaderStore } from "../stores/readerStore";
import { isEditable, READER_BUS_EVENTS } from "./forwarders";
import { handleReaderKey, type KeyboardHost } from "./keyboard";
import { onBookFrameInput, pagePoint, type FrameInput } from "./messages";
import { hideToolbar, toggleToolbar, toolbarShown } from "./toolbarInput";
import { touchEndDecision, touchMoveDecision, type TouchPoint } from "./touch";
import { crossingStep, scrollsItself, WheelCrossing, wheelTurn, type Step } from "./wheel";

interface ScrollingRenderer extends HTMLElement {
  scrolled?: boolean;
  start?: number;
  end?: number;
  viewSize?: number;
}

const viewOf = (bookKey: string): View | null => useReaderStore.getState().getView(bookKey);
const settingsOf = (bookKey: string) => useReaderStore.getState().getViewSettings(bookKey);

function keyboardHost(bookKey: string, bus: EventBus): KeyboardHost {
  return {
    goLeft: () => void viewOf(bookKey)?.goLeft(),
    goRight: () => void viewOf(bookKey)?.goRight(),
    next: (distance) => void viewOf(bookKey)?.next(distance),
    prev: (distance) => void viewOf(bookKey)?.prev(distance),
    isSpeaking: () => isTtsSpeaking(bookKey),
    togglePlay: () => void bus.dispatch(READER_BUS_EVENTS.ttsToggle, { bookKey }),
    settings: () => settingsOf(bookKey),
  };
}

const step = (view: View, found: Step | null) => {
  if (found) void (found.direction === "next" ? view.next(found.distance) : view.prev(found.distance));
};

/** The text's box in the page: the content area without its page margins. */
function contentBox(bookKey: string, view: View): { left: number; right: number } {
  const rect = (view.closest(".reader-content") ?? view).getBoundingClientRect();
  const margin = gapPixels(settingsOf(bookKey) ?? {}, window.innerWidth);
  return { left: rect.left + margin, right: rect.right - margin };
}

export interface ReaderInputOptions {
  bus?: EventBus;
}

/** Starts the input of a book; returns its removal. */
export function startReaderInput(bookKey: string, options: ReaderInputOptions = {}): () => void {
  const bus = options.bus ?? eventBus;
  const keys = keyboardHost(bookKey, bus);
  const crossing = new WheelCrossing();
  let touchStart: TouchPoint | null = null;
  let lastTouch: TouchPoint | null = null;

  const onWindowKey = (event: KeyboardEvent) => {
    // A control that took the key (a slider's arrows, a menu's) has it; the page does not turn too.
    if (event.defaultPrevented) return;
    const inField = isEditable(event.target) || isEditable(document.activeElement);
    if (handleReaderKey(event, inField, keys)) event.preventDefault();
  };

  const wheel = (deltaY: number, fromFrame: boolean) => {
    const view = viewOf(bookKey);
    const renderer = view?.renderer as ScrollingRenderer | null | undefined;
    if (!view || !renderer) return;
    const isPdf = view.book?.isPDF === true;
    const scrolled = settingsOf(bookKey)?.scrolled === true;
    if (isPdf && !fromFrame) return;
    if (!scrolled) {
      if (fromFrame && !isPdf) step(view, wheelTurn(deltaY));
      return;
    }
    if (view.isFixedLayout || isPdf) {
      if (fromFrame && !scrollsItself(renderer, deltaY)) step(view, wheelTurn(deltaY));
      return;
    }
    const { start = 0, end = 0, viewSize = 0 } = renderer;
    crossing.check(
      () => crossingStep({ start, end, viewSize }, deltaY),
      (found) => step(view, found),
    );
  };
  const onWindowWheel = (event: WheelEvent) => wheel(event.deltaY, false);

  // A click on the view outside its book documents (its margins, header and footer bands) turns
  // toward the half of the window it fell in; clicks inside a document come as frame messages.
  const onPageClick = (event: MouseEvent) => {
    const view = viewOf(bookKey);
    if (!view || event.target !== view) return;
    void (event.clientX < window.innerWidth / 2 ? view.goLeft() : view.goRight());
  };

  const onSingleClick = ({ message, doc }: FrameInput<"iframe-single-click">) => {
    if (bus.dispatchSync(READER_BUS_EVENTS.iframeSingleClick, { ...message, doc })) return;
    const view = viewOf(bookKey);
    if (!view) return;
    const { x } = pagePoint(doc, message.clientX, message.clientY);
    const box = contentBox(bookKey, view);
    if (x >= box.left && x <= box.right) {
      toggleToolbar(bookKey);
      return;
    }
    hideToolbar(bookKey);
    if (settingsOf(bookKey)?.disableClick !== false) return;
    void (x > (box.left + box.right) / 2 ? view.goRight() : view.goLeft());
  };

  const touchAllowed = () => {
    const view = viewOf(bookKey);
    return settingsOf(bookKey)?.scrolled !== true && !(view?.book?.isPDF && settingsOf(bookKey)?.scrolled);
  };

  const stops = [
    onBookFrameInput(bookKey, "iframe-keydown", ({ message }) => void handleReaderKey(message, false, keys)),
    onBookFrameInput(bookKey, "iframe-single-click", onSingleClick),
    onBookFrameInput(bookKey, "iframe-mouseup", ({ message }) => {
      const view = viewOf(bookKey);
      if (message.button === 3) view?.history.back();
      else if (message.button === 4) view?.history.forward();
    }),
    onBookFrameInput(bookKey, "iframe-wheel", ({ message }) => wheel(message.deltaY, true)),
    onBookFrameInput(bookKey, "iframe-touchstart", ({ message }) => {
      touchStart = message.targetTouches[0] ?? null;
      lastTouch = touchStart;
    }),
    onBookFrameInput(bookKey, "iframe-touchmove", ({ message }) => {
      const now = message.targetTouches[0];
      lastTouch = now ?? lastTouch;
      if (!touchAllowed() || !touchStart || !now) return;
      if (touchMoveDecision(touchStart, now) === "hide") hideToolbar(bookKey);
    }),
    onBookFrameInput(bookKey, "iframe-touchend", ({ message }) => {
      const start = touchStart;
      touchStart = null;
      if (!touchAllowed() || !start) return;
      // A touch end has no touches left on the target; the last move's point ends it.
      const end = message.targetTouches[0] ?? lastTouch ?? start;
      if (touchEndDecision(start, end, window.innerWidth) === "toggle") toggleToolbar(bookKey);
      else if (toolbarShown(bookKey)) hideToolbar(bookKey);
    }),
  ];
  window.addEventListener("keydown", onWindowKey);
  window.addEventListener("wheel", onWindowWheel, { passive: true });
  document.addEventListener("click", onPageClick);
  return () => {
    document.removeEventListener("click", onPageClick);
    crossing.dispose();
    for (const stop of stops) stop();
    window.removeEventListener("keydown", onWindowKey);
    window.removeEventListener("wheel", onWindowWheel);
  };
}
