// Where the note pop-up goes: 360 × 88 px (88 × 360 for vertical text) beside the link, below it
// when there is room, else above (vertical: right, else left), always 10 px inside the window.

export const POPUP_LONG = 360;
export const POPUP_SHORT = 88;
export const POPUP_MARGIN = 10;

export interface PopupPlace {
  left: number;
  top: number;
  width: number;
  height: number;
}

const clamp = (value: number, min: number, max: number) => Math.max(min, Math.min(max, value));

export function placePopup(
  link: { left: number; top: number; right: number; bottom: number },
  viewport: { width: number; height: number },
  vertical: boolean,
): PopupPlace {
  const width = vertical ? POPUP_SHORT : POPUP_LONG;
  const height = vertical ? POPUP_LONG : POPUP_SHORT;
  const m = POPUP_MARGIN;
  if (vertical) {
    const right = link.right + m + width <= viewport.width - m;
    const left = right ? link.right + m : link.left - m - width;
    return {
      left: clamp(left, m, viewport.width - m - width),
      top: clamp(link.top, m, viewport.height - m - height),
      width,
      height,
    };
  }
  const below = link.bottom + m + height <= viewport.height - m;
  const top = below ? link.bottom + m : link.top - m - height;
  return {
    left: clamp(link.left + (link.right - link.left) / 2 - width / 2, m, viewport.width - m - width),
    top: clamp(top, m, viewport.height - m - height),
    width,
    height,
  };
}
