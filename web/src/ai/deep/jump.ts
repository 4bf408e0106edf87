// Going to a cited source in the open book: to its CFI when it was found, else to the first place a
// passage search finds (line breaks read as blanks). The place is underlined the way an address
// jump marks it. The reader opened with a source reference but no CFI goes through the same search,
// saying that it waits and how it ended.
import type { View } from "@/engine";
import { i18n } from "@/frame/i18n";
import { eventBus } from "@/services";
import type { AnswerSource } from "../chat/citations";
import type { ChatMessage } from "../chat/types";
import { findPassage, type SearchSettings } from "./passageSearch";

export interface JumpDeps {
  goToUnderlined: (view: View, cfi: string) => Promise<boolean>;
  settings?: SearchSettings;
  find?: typeof findPassage;
}

/** Goes to the source; false when its place is not found in the book. */
export async function jumpToSource(view: View, source: AnswerSource, deps: JumpDeps): Promise<boolean> {
  const find = deps.find ?? findPassage;
  if (source.cfi && (await deps.goToUnderlined(view, source.cfi))) return true;
  const cfi = await find(view, source.sources.replace(/\r\n|\r|\n/g, " "), deps.settings ?? {});
  return cfi !== "" && deps.goToUnderlined(view, cfi);
}

/** The source `sourceIndex` of the stored answer with that sequence id, if there is one. */
export function sourceOf(
  messages: readonly ChatMessage[],
  sequenceId: string,
  sourceIndex: string,
): AnswerSource | null {
  const answer = messages.find((m) => m.role === "assistant" && m.sequenceId === sequenceId);
  const source = answer?.sourceMap?.[sourceIndex];
  return source && typeof source.sources === "string" ? source : null;
}

export type Notice = "ai_deep_redirect_wait" | "ai_deep_redirect_succ" | "ai_deep_redirect_fail";

const MSG_TYPE: Record<Notice, string> = {
  ai_deep_redirect_wait: "info",
  ai_deep_redirect_succ: "success",
  ai_deep_redirect_fail: "error",
};

export const notifyGlobal = (notice: Notice): void =>
  void eventBus
    .dispatch("globalMessage", { msgType: MSG_TYPE[notice], content: i18n.t(notice) })
    .catch(() => undefined);

export interface ReferenceDeps extends JumpDeps {
  messagesOf: (bookKey: string) => Promise<ChatMessage[]>;
  notify: (notice: Notice) => void;
}

/** The reader opened with a source reference and no CFI: the passage is searched and gone to. */
export async function jumpToReference(
  view: View,
  reference: { bookKey: string; sourceIndex: string; sequenceId: string },
  deps: ReferenceDeps,
): Promise<boolean> {
  const messages = await deps.messagesOf(reference.bookKey).catch(() => []);
  const source = sourceOf(messages, reference.sequenceId, reference.sourceIndex);
  if (!source) {
    deps.notify("ai_deep_redirect_fail");
    return false;
  }
  deps.notify("ai_deep_redirect_wait");
  const found = await jumpToSource(view, { ...source, cfi: undefined }, deps).catch(() => false);
  deps.notify(found ? "ai_deep_redirect_succ" : "ai_deep_redirect_fail");
  return found;
}
