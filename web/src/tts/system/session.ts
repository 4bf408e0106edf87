// A session that speaks with the system's voices: the engine's read-aloud layer of the open book,
// the system-voice client, and the sentence highlight drawn on the section's overlay.
import type { View } from "@/engine";
import type { HighlightView, SentenceHighlighter } from "../playback/highlighter";
import { SystemVoiceClient } from "./client";
import { SystemVoiceController } from "./controller";

let sharedClient: SystemVoiceClient | null = null;

/** The page's one client (it registers for the platform's voice changes once). */
export function systemVoiceClient(): SystemVoiceClient {
  if (!sharedClient) {
    sharedClient = new SystemVoiceClient();
    sharedClient.init();
  }
  return sharedClient;
}

export function createSystemVoiceController(
  bookKey: string,
  view: View,
  highlightView: HighlightView,
  highlighter: SentenceHighlighter,
  dispatch: (name: string, detail: unknown) => void,
): SystemVoiceController {
  const contents = () => view.renderer?.getContents() ?? [];
  const highlight = (range: Range) => {
    const content = contents().find((c) => c.doc === range.startContainer.ownerDocument);
    if (!content) return;
    highlighter.draw(content.overlayer ?? null, range);
    if (highlightView.isOutOfView?.(range)) void highlightView.scrollToRange?.(range);
  };
  return new SystemVoiceController({
    bookKey,
    client: systemVoiceClient(),
    dispatch,
    highlight,
    clearHighlight: () => highlighter.clear(),
    view: {
      get tts() {
        return view.tts;
      },
      initTTS: (granularity, paint) => view.initTTS(granularity, paint),
      sectionIndexOf: (doc) => contents().find((c) => c.doc === doc)?.index,
      goToSection: async (index) => void (await view.goTo(index)),
      sectionCount: () => view.book?.sections.length ?? 0,
    },
  });
}
