// Fills the reader page's font slots: the service's font list once per opened book and the font
// set-up of every book document, whose policy admits the web-font hosts.
import { setSectionStyleOrigins } from "@/engine/sanitize";
import { fontOrigins } from "@/services/config";
import { fillReaderSlots } from "../slots";
import { loadDocumentFonts } from "./documentFonts";
import { loadRemoteFonts } from "./fontService";

// Book documents may take fonts and their style sheets from the web-font hosts, nothing else.
setSectionStyleOrigins([fontOrigins.webFontService, fontOrigins.cdn, fontOrigins.webFontSite]);

fillReaderSlots({
  loadRemoteFonts: async () => {
    await loadRemoteFonts();
  },
  loadDocumentFonts,
});
