// Applying a note change (from the editor, the drawer or the page bus) to a book's marks.
import { HIGHLIGHT_COLOR, NOTE_COLOR, DEFAULT_STYLE, type Mark } from "./marks";
import type { NoteInfo, NoteOutcome } from "./editing";

export interface AppliedChange {
  marks: Mark[];
  /** Marks whose drawings go. */
  erased: Mark[];
  /** The mark to draw, if any. */
  drawn: Mark | null;
}

export function noteRecord(info: NoteInfo, id: string, now: number, translation: Partial<Mark> = {}): Mark {
  const note = typeof info.note === "string" && info.note !== "" ? info.note : null;
  return {
    id,
    type: "annotation",
    cfi: info.cfi,
    style: DEFAULT_STYLE,
    color: note ? NOTE_COLOR : HIGHLIGHT_COLOR,
    text: info.text,
    note,
    createdAt: now,
    updatedAt: now,
    chapter: info.chapter ?? "",
    ...(info.hasTranslation === true && info.targetLanguage
      ? { hasTranslation: true, targetLanguage: info.targetLanguage }
      : {}),
    ...translation,
  };
}

export function applyNoteChange(
  marks: readonly Mark[],
  opt: NoteOutcome,
  info: NoteInfo,
  make: { id: () => string; now: number; translation?: Partial<Mark> },
): AppliedChange {
  if (opt === "del") {
    const erased = marks.filter((mark) => mark.id === info.id && mark.type === "annotation");
    return { marks: marks.filter((mark) => !erased.includes(mark)), erased, drawn: null };
  }
  const record = noteRecord(info, info.id ?? make.id(), make.now, make.translation);
  if (opt === "edit") {
    const old = marks.find((mark) => mark.id === record.id && mark.type === "annotation");
    if (!old) return { marks: [...marks, record], erased: [], drawn: record };
    const merged: Mark = { ...old, ...record, createdAt: old.createdAt ?? record.createdAt };
    return { marks: marks.map((mark) => (mark === old ? merged : mark)), erased: [old], drawn: merged };
  }
  const replaced = opt === "combine" ? new Set(info.oldNotes ?? []) : new Set<string>();
  const erased = marks.filter((mark) => mark.type === "annotation" && replaced.has(mark.id));
  return { marks: [...marks.filter((mark) => !erased.includes(mark)), record], erased, drawn: record };
}
