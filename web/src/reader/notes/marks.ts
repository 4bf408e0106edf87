// The mark record of a book's `booknotes` and the rules every list and drawing reads it by.
import { rangeRelation } from "./relation";

export interface Mark {
  id: string;
  type: "annotation" | "bookmark";
  cfi?: string;
  style?: string;
  color?: string;
  text?: string;
  note?: string | null;
  chapter?: string;
  createdAt?: number;
  updatedAt?: number;
  deletedAt?: number | null;
  hasTranslation?: boolean;
  targetLanguage?: string;
  bookType?: string;
  bookId?: string;
  charIndex?: number | null;
  page?: number | null;
  chapterCFIPath?: string;
  length?: number | null;
  contentBefore?: string;
  contentAfter?: string;
  [key: string]: unknown;
}

export const HIGHLIGHT_COLOR = "#C9AA76";
export const NOTE_COLOR = "#007BFF";
export const DEFAULT_STYLE = "underline";

export const LIMITS = Object.freeze({
  /** Longer selections get no highlight, note or AI item. */
  selection: 3_000,
  /** A merged text this long or longer is refused. */
  mergedText: 3_000,
  note: 2_000,
  problemReport: 300,
});

export const MARK_MESSAGES = Object.freeze({
  cantHighlight: "reader_note_cant_highlight",
  cantMerge: "reader_note_cant_merge",
  tooLong: "reader_note_text_too_long",
  error: "common_error",
});

export const isNote = (mark: Pick<Mark, "note">): boolean =>
  typeof mark.note === "string" && mark.note !== "";
export const typeCode = (mark: Pick<Mark, "note">): 1 | 2 => (isNote(mark) ? 2 : 1);
export const isLiveAnnotation = (mark: Mark): boolean => mark.type === "annotation" && !mark.deletedAt;

export function drawingOf(mark: Mark): { style: string; color: string } {
  return {
    style: mark.style || DEFAULT_STYLE,
    color: mark.color || (isNote(mark) ? NOTE_COLOR : HIGHLIGHT_COLOR),
  };
}

/**
 * The book's marks as stored: one per id, type and range; deleted annotations dropped. A deleted
 * bookmark stays, so that bookmarking its page again revives it with its id.
 */
export function storedMarks(marks: readonly Mark[]): Mark[] {
  const seen = new Set<string>();
  return marks.filter((mark) => {
    if (mark.deletedAt && mark.type !== "bookmark") return false;
    const key = JSON.stringify([mark.id, mark.type, mark.cfi ?? null]);
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

export type SelectionStatus = 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9 | 10 | 11 | 12 | 13 | 14;

interface Relations {
  child: boolean;
  overlap: number;
  contains: number;
}

function relationsTo(selection: string, marks: readonly Mark[]): Relations {
  const found: Relations = { child: false, overlap: 0, contains: 0 };
  for (const mark of marks) {
    const relation = rangeRelation(mark.cfi, selection);
    if (relation === "equal" || relation === "contains") {
      found.child = true;
      break;
    }
    if (relation === "overlap") found.overlap++;
    else if (relation === "contained") found.contains++;
  }
  return found;
}

/** The status of a selection against the book's live annotation marks (bookmarks take no part). */
export function selectionStatus(
  selection: string | null | undefined,
  marks: readonly Mark[],
): SelectionStatus {
  if (!selection) return 1;
  const live = marks.filter(isLiveAnnotation);
  const h = relationsTo(
    selection,
    live.filter((mark) => !isNote(mark)),
  );
  const n = relationsTo(selection, live.filter(isNote));
  const rules: [boolean, SelectionStatus][] = [
    [h.child && n.child, 6],
    [h.overlap >= 1 && n.overlap === 1, 7],
    [n.overlap >= 1 && h.child, 10],
    [n.overlap > 1, 13],
    [n.overlap === 1, 4],
    [n.child, 5],
    [h.contains >= 1 && n.contains >= 1, 12],
    [n.contains === 1, 10],
    [n.contains > 1, 11],
    [h.contains === 1, 8],
    [h.contains > 1, 9],
    [h.child, 3],
    [h.overlap > 1, 14],
    [h.overlap === 1, 2],
  ];
  return rules.find(([holds]) => holds)?.[1] ?? 1;
}

/** The live annotation marks a selection is merged with: equal, containing, inside or overlapping. */
export function relatedMarks(selection: string, marks: readonly Mark[]): Mark[] {
  return marks.filter((mark) => {
    if (!isLiveAnnotation(mark)) return false;
    const relation = rangeRelation(mark.cfi, selection);
    return relation !== "disjoint" && relation !== "invalid";
  });
}

/** The live annotation mark of the given kind that holds the selection (equal or containing). */
export function markHolding(selection: string, marks: readonly Mark[], note: boolean): Mark | undefined {
  return marks.find((mark) => {
    if (!isLiveAnnotation(mark) || isNote(mark) !== note) return false;
    const relation = rangeRelation(mark.cfi, selection);
    return relation === "equal" || relation === "contains";
  });
}
