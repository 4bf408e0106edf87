// Fills the reader page's footnote pop-up slot.
import { fillReaderSlots } from "../slots";
import { FootnotePopup } from "./FootnotePopup";

fillReaderSlots({ FootnotePopup });
