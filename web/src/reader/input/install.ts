// Fills the reader page's input slots: the book's keys and frame input, the frame forwarders of
// each section document, and the footer's progress bar and page counter.
import { fillReaderSlots, type SectionDocument } from "../slots";
import { useReaderStore } from "../stores/readerStore";
import { ReaderFooter } from "./Footer";
import { attachFrameForwarders } from "./forwarders";
import { startReaderInput } from "./readerInput";

// A document counts while the open book's view shows it.
const isShown = ({ bookKey, doc }: SectionDocument) =>
  useReaderStore
    .getState()
    .getView(bookKey)
    ?.renderer?.getContents()
    .some((content) => content.doc === doc) ?? false;

fillReaderSlots({
  Footer: ReaderFooter,
  startShortcuts: (bookKey) => startReaderInput(bookKey),
  attachFrameInput: (section) => {
    attachFrameForwarders(section, { isLive: () => isShown(section) });
  },
});
