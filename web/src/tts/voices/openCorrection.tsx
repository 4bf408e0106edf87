// Opens the correction report for a selected passage of an open book, in the page's own dialog.
import type { App } from "antd";
import { readerFacade } from "@/reader/facade";
import { CorrectionDialog } from "./CorrectionDialog";

type ModalApi = ReturnType<typeof App.useApp>["modal"];

/** The engine id of the voice last used for the book (the one kept for it). */
function lastVoiceOf(bookKey: string): string {
  const config = readerFacade().bookData.get(bookKey)?.config as { ttsVoiceId?: unknown } | null | undefined;
  return typeof config?.ttsVoiceId === "string" ? config.ttsVoiceId : "";
}

export function openCorrectionReport(
  bookKey: string,
  selection: { text: string; range: Range },
  modal: ModalApi,
): void {
  const book = readerFacade().bookData.get(bookKey)?.book as
    { bookId?: unknown; sourceBookId?: unknown } | null | undefined;
  const input = { selection: selection.text, range: selection.range, audioModel: lastVoiceOf(bookKey), book };
  const dialog = modal.info({
    icon: null,
    footer: null,
    closable: true,
    content: <CorrectionDialog input={input} onClose={() => dialog.destroy()} />,
  });
}
