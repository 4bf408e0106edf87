// The reader side of marks, without React: taking a selection from a book document, drawing and
// re-showing marks in the view, and the highlight and note actions by selection status.
import { CFI, Overlayer, type View } from "@/engine";
import { highlightDecision, noteDecision } from "./actions";
import { applyNoteChange } from "./changes";
import type { NoteInfo, NoteOutcome, MarkOperations } from "./editing";
import { sectionIndexOf } from "./grouping";
import {
  LIMITS,
  MARK_MESSAGES,
  drawingOf,
  isLiveAnnotation,
  isNote,
  markHolding,
  relatedMarks,
  selectionStatus,
  HIGHLIGHT_COLOR,
  DEFAULT_STYLE,
  type Mark,
} from "./marks";
import { mergeWithMarks } from "./merge";
import { hiddenUnderTarget, type BookTranslationTarget } from "./translationMarks";

export interface Selection {
  key: string;
  text: string;
  range: Range;
  index: number;
  cfi: string;
  annotated: boolean;
  doc: Document;
}

export const SELECTION_HOLD_MS = 220;
const MAX_TRIMS = 8;

function rangeOf(view: View, doc: Document, cfi: string): Range | null {
  try {
    const resolved = view.resolveCFI(cfi);
    const anchor = resolved?.anchor;
    const range = typeof anchor === "function" ? (anchor(doc) as Range | null) : null;
    return range && typeof range.compareBoundaryPoints === "function" ? range : null;
  } catch {
    return null;
  }
}

const sameRange = (a: Range, b: Range) =>
  a.compareBoundaryPoints(Range.START_TO_START, b) === 0 &&
  a.compareBoundaryPoints(Range.END_TO_END, b) === 0;

/** The document's selection as a mark can hold it: trimmed from its end until its CFI comes back to it. */
export function takeSelection(view: View, bookKey: string, doc: Document, index: number): Selection | null {
  const selection = doc.getSelection();
  if (!selection || selection.isCollapsed || selection.rangeCount === 0) return null;
  const range = selection.getRangeAt(0).cloneRange();
  for (let trim = 0; trim <= MAX_TRIMS; trim++) {
    if (range.collapsed) return null;
    let cfi: string | null;
    try {
      cfi = view.getCFI(index, range);
    } catch {
      cfi = null;
    }
    const back = cfi ? rangeOf(view, doc, cfi) : null;
    if (cfi && back && sameRange(back, range)) {
      return { key: bookKey, text: range.toString(), range, index, cfi, annotated: false, doc };
    }
    if (range.endContainer.nodeType !== Node.TEXT_NODE || range.endOffset === 0) return null;
    range.setEnd(range.endContainer, range.endOffset - 1);
  }
  return null;
}

/** The marks of a book whose ranges touch the location shown. */
export function marksInLocation(marks: readonly Mark[], location: string | null | undefined): Mark[] {
  if (!location) return [];
  const start = CFI.collapse(location);
  const end = CFI.collapse(location, true);
  if (!start || !end) return [];
  return marks.filter((mark) => {
    if (!isLiveAnnotation(mark) || !mark.cfi) return false;
    const from = CFI.collapse(mark.cfi);
    const to = CFI.collapse(mark.cfi, true);
    return from !== null && to !== null && CFI.compare(from, end) <= 0 && CFI.compare(to, start) >= 0;
  });
}

export const annotationOf = (mark: Mark) => ({ ...mark, value: mark.cfi ?? "" });

/** The draw request of a mark: its style in its colour; a note dashed with its badge. */
export function drawMark(
  draw: (fn: typeof Overlayer.underline, options?: Record<string, unknown>) => void,
  mark: Mark,
  doc: Document,
  range: Range,
): void {
  const { style, color } = drawingOf(mark);
  if (style === "highlight") {
    draw(Overlayer.highlight, { color });
    return;
  }
  const writingMode = doc.body ? (doc.defaultView?.getComputedStyle(doc.body).writingMode ?? "") : "";
  const note = isNote(mark);
  draw(style === "squiggly" ? Overlayer.squiggly : Overlayer.underline, {
    color,
    writingMode,
    vertical: writingMode.startsWith("vertical"),
    dashed: note,
    tailBadge: note && !range.collapsed,
  });
}

/**
 * Draws a mark unless it was made in the translation of another target language than the book's
 * current one: such a mark is added to the view but not drawn. Whether it was drawn.
 */
export function drawShownMark(
  draw: Parameters<typeof drawMark>[0],
  mark: Mark,
  doc: Document,
  range: Range,
  target: BookTranslationTarget | null,
): boolean {
  if (hiddenUnderTarget(mark, target)) return false;
  drawMark(draw, mark, doc, range);
  return true;
}

export interface MarkingDeps {
  view: View;
  isGuest: boolean;
  operations: MarkOperations;
  bookId: string;
  chapter: () => string;
  marks: () => Mark[];
  store: (marks: Mark[]) => Promise<void>;
  uuid: () => string;
  now: () => number;
  warn: (key: string) => void;
  error: (key: string) => void;
  /** A guest's new highlight or note, for the guest statistics. */
  countGuest?: (id: string) => void;
  /** The translation fields of a mark made on a range (none outside full-book translation text). */
  translation?: (range: Range) => Pick<Mark, "hasTranslation" | "targetLanguage">;
  log?: (text: string, error?: unknown) => void;
}

function redraw(view: View, erased: readonly Mark[], drawn: Mark | null) {
  for (const mark of erased) if (mark.cfi) void view.deleteAnnotation(annotationOf(mark));
  if (drawn?.cfi) void view.addAnnotation(annotationOf(drawn));
}

function merge(selection: Selection, deps: MarkingDeps) {
  const related = relatedMarks(selection.cfi, deps.marks());
  return mergeWithMarks(selection, related, {
    resolve: (cfi) => rangeOf(deps.view, selection.doc, cfi),
    cfiOf: (range) => {
      try {
        return deps.view.getCFI(selection.index, range);
      } catch {
        return null;
      }
    },
    log: deps.log,
  });
}

/** The highlight item. Resolves once the marks are stored (or the action was refused). */
export async function highlightSelection(selection: Selection, deps: MarkingDeps): Promise<void> {
  const status = selectionStatus(selection.cfi, deps.marks());
  const decision = highlightDecision(status);
  if (decision.kind === "refuse") return deps.warn(decision.message);
  let marks = deps.marks();
  const now = deps.now();
  if (decision.kind === "remove") {
    const held = markHolding(selection.cfi, marks, false);
    if (!held) return;
    if (!deps.isGuest && (await deps.operations.deleteNote(held.id)).code !== 0)
      return deps.error(MARK_MESSAGES.error);
    redraw(deps.view, [held], null);
    marks = marks.filter((mark) => mark !== held);
  } else if (decision.kind === "merge") {
    const merged = merge(selection, deps);
    if (merged.text.length >= LIMITS.mergedText) return deps.warn(MARK_MESSAGES.tooLong);
    const info: NoteInfo = {
      text: merged.text,
      cfi: merged.cfi,
      bookId: deps.bookId,
      type: 1,
      chapter: deps.chapter(),
      oldNotes: merged.merged.map((mark) => mark.id),
      ...deps.translation?.(selection.range),
    };
    let id = deps.uuid();
    if (!deps.isGuest) {
      const answer = await deps.operations.combineNotes({ ...info });
      if (answer.code !== 0) return deps.error(MARK_MESSAGES.error);
      id = String(answer.data?.noteId ?? id);
    } else deps.countGuest?.(id);
    const applied = applyNoteChange(marks, "combine", { ...info, id, note: null }, { id: deps.uuid, now });
    redraw(deps.view, applied.erased, applied.drawn);
    marks = applied.marks;
  } else {
    if (selection.text.length >= LIMITS.mergedText) return deps.warn(MARK_MESSAGES.tooLong);
    let id = deps.uuid();
    const chapter = deps.chapter();
    const translation = deps.translation?.(selection.range);
    if (!deps.isGuest) {
      // The translation fields stay with the local record; the service's body does not carry them.
      const answer = await deps.operations.createNote({
        bookId: deps.bookId,
        cfi: selection.cfi,
        text: selection.text,
        type: 1,
        chapter,
        ...translation,
      });
      if (answer.code !== 0) return deps.error(MARK_MESSAGES.error);
      id = String(answer.data?.noteId ?? id);
    } else deps.countGuest?.(id);
    const mark: Mark = {
      id,
      type: "annotation",
      cfi: selection.cfi,
      style: DEFAULT_STYLE,
      color: HIGHLIGHT_COLOR,
      text: selection.text,
      note: null,
      chapter,
      createdAt: now,
      updatedAt: now,
      ...translation,
    };
    redraw(deps.view, [], mark);
    marks = [...marks, mark];
  }
  deps.view.deselect();
  await deps.store(marks);
}

/** The note item: the editor's note info, or a refusal. */
export function noteInfoOf(
  selection: Selection,
  deps: Pick<MarkingDeps, "marks" | "view" | "bookId" | "chapter" | "log">,
): { info: NoteInfo } | { refused: string } {
  const marks = deps.marks();
  const decision = noteDecision(selectionStatus(selection.cfi, marks));
  if (decision.kind === "refuse") return { refused: decision.message };
  const base = { bookId: deps.bookId, type: 2, chapter: deps.chapter() };
  if (decision.kind === "create") return { info: { ...base, text: selection.text, cfi: selection.cfi } };
  if (decision.kind === "editHolding") {
    const held = markHolding(selection.cfi, marks, true);
    if (held)
      return { info: { ...base, id: held.id, text: held.text ?? "", cfi: held.cfi ?? "", note: held.note } };
    return { info: { ...base, text: selection.text, cfi: selection.cfi } };
  }
  const merged = merge(selection, deps as MarkingDeps);
  const info: NoteInfo = {
    ...base,
    text: merged.text,
    cfi: merged.cfi,
    oldNotes: merged.merged.map((mark) => mark.id),
  };
  const noted = decision.takesNote ? merged.merged.find(isNote) : undefined;
  return { info: noted ? { ...info, id: noted.id, note: noted.note } : info };
}

/** A reported note change, applied to the marks and the drawings. */
export async function applyReportedChange(
  opt: NoteOutcome,
  info: NoteInfo,
  deps: Pick<MarkingDeps, "view" | "isGuest" | "marks" | "store" | "uuid" | "now" | "countGuest">,
): Promise<void> {
  const applied = applyNoteChange(deps.marks(), opt, info, { id: deps.uuid, now: deps.now() });
  if (opt === "add" && deps.isGuest && applied.drawn) deps.countGuest?.(applied.drawn.id);
  redraw(deps.view, applied.erased, applied.drawn);
  deps.view.deselect();
  await deps.store(applied.marks);
}

/** Section indexes of marks, for drawing only what a shown section holds. */
export const sectionOf = (mark: Mark): number | null => sectionIndexOf(mark.cfi);
