// What the selection pop-up offers and what its highlight and note items do, by selection status.
import { LIMITS, MARK_MESSAGES, type SelectionStatus } from "./marks";

export type PopupItemName =
  "listen" | "copy" | "translate" | "search" | "highlight" | "note" | "ai" | "audioIssue";

export interface PopupItem {
  name: PopupItemName;
  label: string;
}

export interface PopupContext {
  status: SelectionStatus;
  textLength: number;
  /** A plain text book marks nothing. */
  isTextBook: boolean;
  hasSession: boolean;
  /** Features that are not connected keep their items hidden. */
  listenAvailable: boolean;
  translateAllowed: boolean;
  aiAvailable: boolean;
  audioIssueAvailable: boolean;
  containsTranslation: boolean;
}

const REMOVES_HIGHLIGHT: readonly SelectionStatus[] = [3, 6];
const EDITS_NOTE: readonly SelectionStatus[] = [4, 5, 6, 7, 10, 11, 12];

export function popupItems(context: PopupContext): PopupItem[] {
  const withinSelection = context.textLength <= LIMITS.selection;
  const marking = withinSelection && !context.isTextBook;
  const items: [boolean, PopupItem][] = [
    [
      context.listenAvailable,
      {
        name: "listen",
        label: context.containsTranslation
          ? "reader_selection_contains_translation_not_supported"
          : "reader_tts_listen_here",
      },
    ],
    [true, { name: "copy", label: "common_copy" }],
    [context.translateAllowed, { name: "translate", label: "translation_btn" }],
    [true, { name: "search", label: "common_search" }],
    [
      marking,
      {
        name: "highlight",
        label: REMOVES_HIGHLIGHT.includes(context.status) ? "reader_remove_highlight" : "reader_highlight",
      },
    ],
    [
      marking,
      { name: "note", label: EDITS_NOTE.includes(context.status) ? "reader_note_edit" : "reader_note_add" },
    ],
    [context.aiAvailable && withinSelection, { name: "ai", label: "ai_ask_ai" }],
    [
      context.audioIssueAvailable && context.hasSession && context.textLength <= LIMITS.problemReport,
      { name: "audioIssue", label: "reader_tts_audio_issue" },
    ],
  ];
  return items.filter(([shown]) => shown).map(([, item]) => item);
}

const AI_FORMATS = new Set(["EPUB", "MOBI", "AZW3", "AZW"]);

/** Whether the assistant serves a book: its own formats not sourced from text, or a book on the service. */
export function aiAvailableFor(book: {
  format?: string;
  sourceS3Id?: string;
  textSourced?: boolean;
}): boolean {
  const format = String(book.format ?? "").toUpperCase();
  if (format === "PDF") return false;
  if (book.sourceS3Id) return true;
  return AI_FORMATS.has(format) && !book.textSourced;
}

export type HighlightDecision =
  | { kind: "refuse"; message: string }
  | { kind: "merge" }
  | { kind: "remove"; keepNote: boolean }
  | { kind: "create" };

export function highlightDecision(status: SelectionStatus): HighlightDecision {
  if ([4, 5, 7, 10, 11, 12, 13].includes(status))
    return { kind: "refuse", message: MARK_MESSAGES.cantHighlight };
  if ([2, 8, 9, 14].includes(status)) return { kind: "merge" };
  if (status === 3) return { kind: "remove", keepNote: false };
  // Inside both a highlight and a note: the highlight goes, the note stays.
  if (status === 6) return { kind: "remove", keepNote: true };
  return { kind: "create" };
}

export type NoteDecision =
  | { kind: "refuse"; message: string }
  | { kind: "merge"; takesNote: boolean }
  | { kind: "editHolding" }
  | { kind: "create" };

export function noteDecision(status: SelectionStatus): NoteDecision {
  if (status === 11 || status === 13) return { kind: "refuse", message: MARK_MESSAGES.cantMerge };
  if (status === 1) return { kind: "create" };
  // Inside a highlight and a note: the note item edits that note.
  if (status === 6) return { kind: "editHolding" };
  // Over noted marks the first merged mark with a note is the one edited, so its text is kept.
  return { kind: "merge", takesNote: [4, 5, 7, 10, 12].includes(status) };
}
