// Sizes of the reading area: header, footer and drawer bands, the page arrow areas and the content
// box with its insets, from the view settings and the window width.
import { extraGapPixels, gapPixels, type ViewSettings } from "./settings/effective";

export const HEADER_HEIGHT = 48;
export const FOOTER_HEIGHT = 66;
export const MIN_ARROW_WIDTH = 40;
export const PDF_SCROLLBAR_WIDTH = 18;

export interface ReaderLayout {
  /** Page arrow areas; null in scrolled flow. */
  arrows: { leftWidth: number; rightWidth: number; rightOffset: number } | null;
  content: { top: number; bottom: number; left: number; right: number };
  /** PDF only: the inset the PDF renderer keeps on its right itself. */
  pdfRightInset: number | null;
}

export function readerLayout(input: {
  viewSettings: ViewSettings;
  windowWidth: number;
  drawerOffset: number;
  isPdf: boolean;
}): ReaderLayout {
  const { viewSettings, windowWidth, drawerOffset, isPdf } = input;
  const arrowWidth = Math.max(MIN_ARROW_WIDTH, gapPixels(viewSettings, windowWidth));
  const extra = extraGapPixels(viewSettings, windowWidth);
  const arrows = viewSettings.scrolled
    ? null
    : {
        leftWidth: arrowWidth,
        rightWidth: isPdf ? Math.max(0, arrowWidth - PDF_SCROLLBAR_WIDTH) : arrowWidth,
        rightOffset: drawerOffset + (isPdf ? PDF_SCROLLBAR_WIDTH : 0),
      };
  return {
    arrows,
    content: {
      top: HEADER_HEIGHT,
      bottom: FOOTER_HEIGHT,
      left: extra,
      right: isPdf ? drawerOffset : drawerOffset + extra,
    },
    pdfRightInset: isPdf ? extra : null,
  };
}
