// The PDF reading modes on the reader page: the header's zoom control, the side bar's thumbnails
// tab, and the box-selection section below the reading settings (shown once the settings are
// revealed, PDFs only); the page parsing that gives an open PDF its paragraphs.
import { createElement, Fragment } from "react";
import { fillHeaderPosition } from "../header/positions";
import { fillReaderSlots, readerSlots, type ReaderSlotProps } from "../slots";
import { fillSideBarPane } from "../sidebar/panes";
import { PdfBoxSection } from "./BoxSection";
import { ThumbnailsPane } from "./ThumbnailsPane";
import { PdfZoomControl } from "./ZoomControl";
import "./parsing/install";

fillHeaderPosition("zoom", PdfZoomControl);
fillSideBarPane("pdfThumbnail", ThumbnailsPane);

const settings = readerSlots().drawers.settings;
if (settings) {
  const { Body } = settings;
  const WithBoxSection = (props: ReaderSlotProps) =>
    createElement(Fragment, null, createElement(Body, props), createElement(PdfBoxSection, props));
  fillReaderSlots({ drawers: { settings: { ...settings, Body: WithBoxSection } } });
}
