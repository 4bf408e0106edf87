// The PDF's header buttons, placed by whoever holds the header's named positions.
import type { ComponentType } from "react";
import type { HeaderSlotProps } from "../slots";
import { PdfZoomControl } from "./ZoomControl";

export type PdfHeaderPosition = "pdfZoom";

export function installPdfHeaderButtons(
  place: (position: PdfHeaderPosition, button: ComponentType<HeaderSlotProps>) => void,
): void {
  place("pdfZoom", PdfZoomControl);
}
