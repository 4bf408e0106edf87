// The PDF reading modes on the reader page: the side bar's thumbnails tab.
import { fillSideBarPane } from "../sidebar/panes";
import { ThumbnailsPane } from "./ThumbnailsPane";

fillSideBarPane("pdfThumbnail", ThumbnailsPane);
