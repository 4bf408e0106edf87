// The input messages of book documents, and the one road they take to the page. Book documents run
// no script of their own, so the page attaches the forwarders to each section document it shows
// and they deliver here directly. The page never listens to window messages for them: what another
// frame or window posts has no way in.

interface Point {
  screenX: number;
  screenY: number;
  clientX: number;
  clientY: number;
}

interface OffsetPoint extends Point {
  offsetX: number;
  offsetY: number;
}

export type FrameMessage = { bookKey: string } & (
  | {
      type: "iframe-keydown";
      key: string;
      code: string;
      ctrlKey: boolean;
      shiftKey: boolean;
      altKey: boolean;
      metaKey: boolean;
    }
  | ({ type: "iframe-mouseup"; button: number } & OffsetPoint)
  | ({
      type: "iframe-wheel";
      deltaMode: number;
      deltaX: number;
      deltaY: number;
      deltaZ: number;
    } & OffsetPoint)
  | ({ type: "iframe-single-click" } & OffsetPoint)
  | { type: "iframe-touchstart"; targetTouches: Point[] }
  | { type: "iframe-touchmove"; targetTouches: Point[] }
  | { type: "iframe-touchend"; targetTouches: Point[] }
);

export type FrameMessageType = FrameMessage["type"];
export type FrameMessageOf<T extends FrameMessageType> = Extract<FrameMessage, { type: T }>;

/** A message with the section document it came from (for mapping frame points to the page). */
export interface FrameInput<T extends FrameMessageType = FrameMessageType> {
  message: FrameMessageOf<T>;
  doc: Document;
}

type Listener = (input: FrameInput) => void;
const listeners = new Set<Listener>();

/** Follows the messages of every book document; returns the removal. */
export function onFrameInput(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Follows one type of message of one book. */
export function onBookFrameInput<T extends FrameMessageType>(
  bookKey: string,
  type: T,
  listener: (input: FrameInput<T>) => void,
): () => void {
  return onFrameInput((input) => {
    if (input.message.type === type && input.message.bookKey === bookKey)
      listener(input as unknown as FrameInput<T>);
  });
}

/** Only the page's forwarders call this. */
export function deliverFrameInput(input: FrameInput): void {
  for (const listener of [...listeners]) listener(input);
}

/** A point of a section document in the page's coordinates. */
export function pagePoint(doc: Document, clientX: number, clientY: number): { x: number; y: number } {
  const frame = doc.defaultView?.frameElement;
  const rect = frame?.getBoundingClientRect();
  return { x: (rect?.left ?? 0) + clientX, y: (rect?.top ?? 0) + clientY };
}
