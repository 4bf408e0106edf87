// The media preview's state: position in the list, zoom from 0.25 to 5 in steps of 0.25, and
// rotation by quarter turns; keys map to the same actions as the buttons.
export interface PreviewState {
  index: number;
  count: number;
  zoom: number;
  rotation: number;
}

export type PreviewAction =
  "next" | "previous" | "zoomIn" | "zoomOut" | "rotateLeft" | "rotateRight" | "reset";

export const MIN_ZOOM = 0.25;
export const MAX_ZOOM = 5;
const STEP = 0.25;

export function openPreview(index: number, count: number): PreviewState {
  return { index, count, zoom: 1, rotation: 0 };
}

export function previewReducer(state: PreviewState, action: PreviewAction): PreviewState {
  switch (action) {
    case "next":
      return state.index < state.count - 1 ? { ...openPreview(state.index + 1, state.count) } : state;
    case "previous":
      return state.index > 0 ? { ...openPreview(state.index - 1, state.count) } : state;
    case "zoomIn":
      return { ...state, zoom: Math.min(MAX_ZOOM, state.zoom + STEP) };
    case "zoomOut":
      return { ...state, zoom: Math.max(MIN_ZOOM, state.zoom - STEP) };
    case "rotateLeft":
      return { ...state, rotation: state.rotation - 90 };
    case "rotateRight":
      return { ...state, rotation: state.rotation + 90 };
    case "reset":
      return { ...state, zoom: 1, rotation: 0 };
  }
}

/** The action of a key; image-only actions are left out for videos. */
export function previewKey(key: string, isImage: boolean): PreviewAction | "close" | null {
  if (key === "Escape") return "close";
  if (key === "ArrowRight") return "next";
  if (key === "ArrowLeft") return "previous";
  if (!isImage) return null;
  const table: Record<string, PreviewAction> = {
    "+": "zoomIn",
    "=": "zoomIn",
    "-": "zoomOut",
    _: "zoomOut",
    q: "rotateLeft",
    e: "rotateRight",
    "0": "reset",
  };
  return table[key] ?? null;
}
