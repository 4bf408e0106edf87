// Fills the reader page's font slots: the service's font list once per opened book and the font
// set-up of every book document.
import { fillReaderSlots } from "../slots";
import { loadDocumentFonts } from "./documentFonts";
import { loadRemoteFonts } from "./fontService";

fillReaderSlots({
  loadRemoteFonts: async () => {
    await loadRemoteFonts();
  },
  loadDocumentFonts,
});
