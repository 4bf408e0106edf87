// The note editor's decisions without its dialog: which mark operation a save runs and what it
// reports, so the reader and the notes page apply the same outcome.
import { LIMITS, MARK_MESSAGES } from "./marks";

export type NoteOutcome = "add" | "edit" | "combine" | "del";

export interface NoteInfo {
  id?: string;
  text: string;
  cfi: string;
  bookId: string;
  note?: string | null;
  type?: number;
  chapter?: string;
  oldNotes?: string[];
  /** Set when the noted text lies in full-book translation text (with the target it was made under). */
  hasTranslation?: boolean;
  targetLanguage?: string;
}

export interface MarkOperations {
  createNote: (info: Record<string, unknown>) => Promise<{ code: number; data?: { noteId?: unknown } }>;
  editNote: (info: Record<string, unknown>) => Promise<{ code: number; data?: unknown }>;
  combineNotes: (info: Record<string, unknown>) => Promise<{ code: number; data?: { noteId?: unknown } }>;
  deleteNote: (id: string) => Promise<{ code: number; data?: unknown }>;
}

export interface EditorDeps {
  isGuest: boolean;
  operations: MarkOperations;
}

export type SaveResult =
  | { kind: "reported"; outcome: NoteOutcome; info: NoteInfo }
  | { kind: "warned"; message: string }
  | { kind: "kept" };

export function saveOutcome(info: NoteInfo): Exclude<NoteOutcome, "del"> {
  if (info.id) return "edit";
  if (info.oldNotes && info.oldNotes.length > 0) return "combine";
  return "add";
}

/** A save: refused for a too long marked text, reported at once for a guest, else after the service's 0. */
export async function saveNote(info: NoteInfo, note: string, deps: EditorDeps): Promise<SaveResult> {
  if (info.text.length >= LIMITS.mergedText) return { kind: "warned", message: MARK_MESSAGES.tooLong };
  const outcome = saveOutcome(info);
  const saved: NoteInfo = { ...info, note };
  if (deps.isGuest) return { kind: "reported", outcome, info: saved };
  const { operations } = deps;
  const answer =
    outcome === "edit"
      ? await operations.editNote({ ...saved })
      : outcome === "combine"
        ? await operations.combineNotes({ ...saved, type: 2, oldNotes: info.oldNotes })
        : await operations.createNote({ ...saved, type: 2 });
  if (answer.code !== 0) return { kind: "kept" };
  const noteId = (answer.data as { noteId?: unknown } | undefined)?.noteId;
  return { kind: "reported", outcome, info: noteId !== undefined ? { ...saved, id: String(noteId) } : saved };
}

export async function deleteNoteOf(info: NoteInfo, deps: EditorDeps): Promise<SaveResult> {
  if (deps.isGuest) return { kind: "reported", outcome: "del", info };
  const answer = await deps.operations.deleteNote(String(info.id));
  return answer.code === 0 ? { kind: "reported", outcome: "del", info } : { kind: "kept" };
}
