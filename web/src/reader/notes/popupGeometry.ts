// Size and place of the selection pop-up inside the reading area (all in the area's pixels).

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface PopupPlacementInput {
  area: { width: number; height: number };
  /** The visual viewport in the area's coordinates. */
  viewport: { top: number; height: number; width: number };
  /** The window's width picks the scale. */
  windowWidth: number;
  firstLine: Box;
  lastLine: Box;
  /** The selection's union. */
  selection: Box;
  items: number;
  blank: boolean;
  vertical: boolean;
  android?: boolean;
}

export interface PopupPlacement {
  left: number;
  top: number;
  width: number;
  height: number;
  side: "above" | "below" | "left" | "right";
}

export const POPUP_DELAY_MS = 300;
const ITEM_HEIGHT = 36;
const PADDING = 12;
const BLANK_HEIGHT = 62;
const MARGIN = 10;
const GAP_ABOVE = 12;
const GAP_BELOW = 11;
const GAP_BESIDE = 6;
const VIEWPORT_KEEP = 98;
const VIEWPORT_INSET = 8;
const NARROW_SELECTION = 160;
const ANDROID_DROP = 8;

export function popupScale(windowWidth: number): number {
  if (windowWidth <= 480) return 1.25;
  if (windowWidth <= 1024) return 1.15;
  return 1;
}

export function popupSize(areaWidth: number, windowWidth: number, items: number, blank: boolean) {
  const s = popupScale(windowWidth);
  const margin = MARGIN * s;
  return {
    margin,
    width: Math.min(360, Math.max(120, areaWidth - 2 * margin)),
    height: blank ? BLANK_HEIGHT * s : items * ITEM_HEIGHT * s + 2 * PADDING * s,
  };
}

const clamp = (value: number, low: number, high: number) =>
  Math.max(low, Math.min(value, Math.max(low, high)));

export function placePopup(input: PopupPlacementInput): PopupPlacement {
  const { area, viewport, selection } = input;
  const { margin, width, height } = popupSize(area.width, input.windowWidth, input.items, input.blank);
  if (input.vertical) {
    const roomLeft = selection.left;
    const roomRight = area.width - selection.right;
    const side = roomLeft > roomRight ? "left" : "right";
    const left = side === "left" ? selection.left - GAP_BESIDE - width : selection.right + GAP_BESIDE;
    return {
      side,
      width,
      height,
      left: clamp(left, margin, area.width - width - margin),
      top: clamp(selection.top, margin, area.height - height - margin),
    };
  }
  const above = input.firstLine.top - GAP_ABOVE - height;
  const below = input.lastLine.bottom + GAP_BELOW;
  const roomAbove = input.firstLine.top - margin;
  const roomBelow = area.height - input.lastLine.bottom - margin;
  const fitsAbove = above >= margin;
  const fitsBelow = below + height <= area.height - margin;
  const side =
    fitsAbove !== fitsBelow ? (fitsAbove ? "above" : "below") : roomAbove > roomBelow ? "above" : "below";
  let top = side === "above" ? above : below;
  top = clamp(top, margin, area.height - height - margin);
  top = clamp(top, viewport.top + VIEWPORT_KEEP, viewport.top + viewport.height - VIEWPORT_KEEP - height);
  if (input.android && side === "below") top += ANDROID_DROP;
  const selectionWidth = selection.right - selection.left;
  let left = selectionWidth >= NARROW_SELECTION ? selection.left + selectionWidth / 2 : selection.right;
  left = clamp(left, margin, area.width - NARROW_SELECTION - margin);
  const right = Math.min(viewport.width, area.width) - VIEWPORT_INSET;
  if (left + width > right) left = right - width;
  left = Math.max(left, VIEWPORT_INSET);
  return { side, width, height, left, top };
}
