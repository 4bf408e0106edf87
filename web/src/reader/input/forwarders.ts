// The listeners the page attaches to every section document it shows. They stand in for the
// book's own scripts (which never run): keep the browser from scrolling or navigating the frame on
// the keys and buttons the reader uses, and hand the input to the page as frame messages.
import { eventBus, type EventBus } from "@/services/eventBus";
import type { SectionDocument } from "../slots";
import { ClickTimer, classifyClick, type ClickTarget } from "./clicks";
import { deliverFrameInput, type FrameMessage } from "./messages";

// Keys whose default would scroll the frame itself or leave the page.
const PREVENTED_KEYS = new Set(["Backspace", "ArrowDown", "ArrowUp", " "]);
// Mouse buttons 3 and 4 are back and forward.
const HISTORY_BUTTONS = new Set([3, 4]);

export const READER_BUS_EVENTS = Object.freeze({
  voicePickerClose: "voice-picker-close-from-reader-content",
  footnotePopup: "footnote-popup",
  iframeSingleClick: "iframe-single-click",
  ttsToggle: "tts-toggle-play",
});

export interface ForwarderOptions {
  /** Whether the document is still one the open book's view shows; input of any other is dropped. */
  isLive: () => boolean;
  bus?: EventBus;
  /** Touch platforms take a click at once instead of waiting for a second one. */
  immediateClicks?: boolean;
}

export function isEditable(target: EventTarget | null): boolean {
  const element = target as (Element & { isContentEditable?: boolean }) | null;
  if (!element || typeof element.tagName !== "string") return false;
  const tag = element.tagName.toLowerCase();
  return tag === "input" || tag === "textarea" || tag === "select" || element.isContentEditable === true;
}

const asClickTarget = (target: EventTarget | null): ClickTarget | null => {
  const element = target as (ClickTarget & { parentElement?: Element | null }) | null;
  if (element && typeof element.closest === "function") return element;
  // A click on text reports its text node in some engines; its element decides.
  return (element?.parentElement as ClickTarget | null | undefined) ?? null;
};

const point = (e: MouseEvent) => ({
  screenX: e.screenX,
  screenY: e.screenY,
  clientX: e.clientX,
  clientY: e.clientY,
  offsetX: e.offsetX,
  offsetY: e.offsetY,
});

const touches = (e: TouchEvent) =>
  Array.from(e.targetTouches, (t) => ({
    clientX: t.clientX,
    clientY: t.clientY,
    screenX: t.screenX,
    screenY: t.screenY,
  }));

/** Attaches the forwarders to one section document; returns their removal. */
export function attachFrameForwarders(section: SectionDocument, options: ForwarderOptions): () => void {
  const { bookKey, doc } = section;
  const bus = options.bus ?? eventBus;
  const clicks = new ClickTimer({ immediate: options.immediateClicks });
  const deliver = (message: FrameMessage) => {
    if (options.isLive()) deliverFrameInput({ message, doc });
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (isEditable(e.target)) return;
    if (PREVENTED_KEYS.has(e.key)) e.preventDefault();
    const { key, code, ctrlKey, shiftKey, altKey, metaKey } = e;
    deliver({ type: "iframe-keydown", bookKey, key, code, ctrlKey, shiftKey, altKey, metaKey });
  };
  const onMouseDown = () => clicks.press();
  const onMouseUp = (e: MouseEvent) => {
    if (HISTORY_BUTTONS.has(e.button)) e.preventDefault();
    deliver({ type: "iframe-mouseup", bookKey, button: e.button, ...point(e) });
  };
  const onWheel = (e: WheelEvent) => {
    const { deltaMode, deltaX, deltaY, deltaZ } = e;
    deliver({ type: "iframe-wheel", bookKey, deltaMode, deltaX, deltaY, deltaZ, ...point(e) });
  };
  const onClick = (e: MouseEvent) => {
    if (!options.isLive()) return;
    void bus.dispatch(READER_BUS_EVENTS.voicePickerClose, { bookKey });
    const outcome = classifyClick(asClickTarget(e.target));
    if (outcome.kind === "footnote") {
      void bus.dispatch(READER_BUS_EVENTS.footnotePopup, {
        bookKey,
        element: outcome.element,
        footnote: outcome.text,
      });
      return;
    }
    if (outcome.kind === "ignored") return;
    const at = point(e);
    clicks.click(() => deliver({ type: "iframe-single-click", bookKey, ...at }));
  };
  const onTouch = (e: TouchEvent) => {
    const type = `iframe-${e.type}` as "iframe-touchstart" | "iframe-touchmove" | "iframe-touchend";
    deliver({ type, bookKey, targetTouches: touches(e) });
  };
  const listeners: [string, EventListener, AddEventListenerOptions?][] = [
    ["keydown", onKeyDown as EventListener],
    ["mousedown", onMouseDown],
    ["mouseup", onMouseUp as EventListener],
    ["wheel", onWheel as EventListener, { passive: true }],
    ["click", onClick as EventListener],
    ["touchstart", onTouch as EventListener, { passive: true }],
    ["touchmove", onTouch as EventListener, { passive: true }],
    ["touchend", onTouch as EventListener, { passive: true }],
  ];
  for (const [type, listener, opts] of listeners) doc.addEventListener(type, listener, opts);
  return () => {
    clicks.dispose();
    for (const [type, listener] of listeners) doc.removeEventListener(type, listener);
  };
}
