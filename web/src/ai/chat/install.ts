// Fills the reader's "ai" drawer with the assistant's panel and the header's assistant entry, and the
// reader's jump to a cited source it is opened with.
import { goToUnderlined } from "@/reader/components/VellisViewer";
import { readerFacade } from "@/reader/facade";
import { fillHeaderPosition } from "@/reader/header/positions";
import { searchConfigOf } from "@/reader/search/bookSearch";
import { fillReaderSlots } from "@/reader/slots";
import { useDrawerStore } from "@/reader/stores/drawerStore";
import { jumpToReference, notifyGlobal, type JumpDeps } from "../deep/jump";
import { AskAIButton } from "./AskAIButton";
import { isAssistantAvailable } from "./availability";
import { ChatPanel, setSourceJump } from "./ChatPanel";
import { appChatRecords } from "./records";
import { passageWithContext } from "./surroundingText";

const jumpDeps = (bookKey: string): JumpDeps => {
  const { matchCase, matchWholeWords, matchDiacritics } = searchConfigOf(
    readerFacade().bookData.get(bookKey)?.config?.searchConfig,
  );
  return { goToUnderlined, settings: { matchCase, matchWholeWords, matchDiacritics } };
};

/** The book's side of the assistant's availability (the caller knows the user has a session). */
function servesBook(bookKey: string): boolean {
  const data = readerFacade().bookData.get(bookKey);
  const book = data?.book;
  if (!book) return false;
  return isAssistantAvailable(
    { signedIn: true, guest: false },
    {
      format: book.format,
      sourceBookId: book.sourceBookId,
      sourceFileType: book.sourceFileType,
      hasSourceFile: data.file !== null,
    },
  );
}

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
fillReaderSlots({
  assistantServes: servesBook,
  askAboutSelection: (bookKey, { text, range }) => {
    useDrawerStore.getState().openDrawer("ai", bookKey, {
      selectionText: text,
      referenceExtends: passageWithContext(range),
    });
  },
});
fillHeaderPosition("aiEntry", AskAIButton);
