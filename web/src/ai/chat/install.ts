// Fills the reader's "ai" drawer with the assistant's panel and the header's assistant entry, and the
// reader's jump to a cited source it is opened with.
import { goToUnderlined } from "@/reader/components/VellisViewer";
import { readerFacade } from "@/reader/facade";
import { fillHeaderPosition } from "@/reader/header/positions";
import { searchConfigOf } from "@/reader/search/bookSearch";
import { fillReaderSlots } from "@/reader/slots";
import { jumpToReference, notifyGlobal, type JumpDeps } from "../deep/jump";
import { AskAIButton } from "./AskAIButton";
import { ChatPanel, setSourceJump } from "./ChatPanel";
import { appChatRecords } from "./records";

const jumpDeps = (bookKey: string): JumpDeps => {
  const { matchCase, matchWholeWords, matchDiacritics } = searchConfigOf(
    readerFacade().bookData.get(bookKey)?.config?.searchConfig,
  );
  return { goToUnderlined, settings: { matchCase, matchWholeWords, matchDiacritics } };
};

setSourceJump(jumpDeps);
fillReaderSlots({
  drawers: { ai: { title: "ai_ask_ai", Body: ChatPanel } },
  jumpToSourceReference: (view, reference) =>
    jumpToReference(view, reference, {
      ...jumpDeps(reference.bookKey),
      messagesOf: (bookKey) =>
        appChatRecords.get(readerFacade().bookData.get(bookKey)?.book?.hash ?? bookKey),
      notify: notifyGlobal,
    }),
});
fillHeaderPosition("aiEntry", AskAIButton);
