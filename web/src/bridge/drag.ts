// The window-level drag state: the page follows the shell's drag events of the window
// ("quorvel://window-drag", sent as the drag happens) and the webview's own drag events; files
// dragged over the window turn the drag tip on unless a modal dialog is visible. Dropped files
// arrive through the inbox, never through these events.
import { isDesktopShell, listenNative, type Unlisten } from "./native";

export const WINDOW_DRAG_EVENT = "quorvel://window-drag";

const MODAL_SELECTOR = [
  ".quorvel-modal-wrap",
  ".quorvel-modal",
  ".ant-modal-wrap",
  ".ant-modal",
  '[role="dialog"][aria-modal="true"]',
].join(",");

/** True when a modal dialog is visible: a modal of the component library, or any element with
 * role "dialog" and `aria-modal` "true", that has a client rectangle. */
export function isModalDialogVisible(root: ParentNode = document): boolean {
  for (const element of Array.from(root.querySelectorAll(MODAL_SELECTOR))) {
    if (element.getClientRects().length > 0) return true;
  }
  return false;
}

export interface WatchWindowDragOptions {
  /** While this answers true, a drag over the window does not turn the tip on (default: a
   * visible modal dialog). */
  isBlocked?: () => boolean;
  /** The target whose events are followed (default: the window). */
  target?: EventTarget;
}

function carriesFiles(event: Event): boolean {
  const transfer = (event as DragEvent).dataTransfer;
  if (!transfer || !transfer.types) return true;
  return Array.from(transfer.types).includes("Files");
}

/**
 * Calls back true while files are dragged over the window and false otherwise (only on
 * changes); returns the function that stops following. Does nothing outside the shell.
 */
export function watchWindowDrag(
  callback: (dragging: boolean) => void,
  options: WatchWindowDragOptions = {},
): () => void {
  if (!isDesktopShell() || typeof window === "undefined") return () => {};
  const target = options.target ?? window;
  const isBlocked = options.isBlocked ?? (() => isModalDialogVisible());
  let depth = 0;
  let state = false;
  const set = (next: boolean) => {
    if (next === state) return;
    state = next;
    try {
      callback(next);
    } catch (error) {
      console.error(error);
    }
  };
  const over = (event: Event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    if (event.type === "dragenter") depth += 1;
    else if (depth === 0) depth = 1;
    set(!isBlocked());
  };
  const leave = (event: Event) => {
    if (!carriesFiles(event)) return;
    depth = Math.max(0, depth - 1);
    if (depth === 0) set(false);
  };
  const drop = (event: Event) => {
    if (carriesFiles(event)) event.preventDefault();
    depth = 0;
    set(false);
  };
  const end = () => {
    depth = 0;
    set(false);
  };
  // The shell sees files over the window even where the engine tells the page nothing of them.
  let stopped = false;
  let unlisten: Unlisten | undefined;
  listenNative<{ type?: unknown } | null>(WINDOW_DRAG_EVENT, ({ payload }) => {
    if (stopped) return;
    depth = 0;
    set(payload?.type === "enter" && !isBlocked());
  })
    .then((stop) => {
      if (stopped) stop();
      else unlisten = stop;
    })
    .catch((error: unknown) => console.error(error));
  target.addEventListener("dragenter", over);
  target.addEventListener("dragover", over);
  target.addEventListener("dragleave", leave);
  target.addEventListener("drop", drop);
  target.addEventListener("dragend", end);
  return () => {
    target.removeEventListener("dragenter", over);
    target.removeEventListener("dragover", over);
    target.removeEventListener("dragleave", leave);
    target.removeEventListener("drop", drop);
    target.removeEventListener("dragend", end);
    stopped = true;
    unlisten?.();
    set(false);
  };
}
