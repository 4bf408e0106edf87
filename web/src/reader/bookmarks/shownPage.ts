// The page shown as the bookmark rules read it, and the bookmark built for it.
import type { View } from "@/engine";
import { readerFacade } from "../facade";
import type { Mark } from "../notes/marks";
import type { ReaderProgress } from "../stores/readerStore";
import { chapterCFIPathOf, type ChapterMapEntry, type ShownPage } from "./rules";
import { charIndexOf, textOfBook } from "./textBook";

const TEXT_MIN = 20;
const TEXT_MAX = 120;

/** "pdf", "txt" for a text book or a book converted from text (the record keeps its source type), else "epub". */
export function bookTypeOf(bookKey: string): string {
  const book = readerFacade().bookData.get(bookKey)?.book as
    { format?: string; sourceFileType?: string } | null | undefined;
  const format = String(book?.format ?? "").toUpperCase();
  if (format === "PDF") return "pdf";
  if (format === "TXT" || String(book?.sourceFileType ?? "").toLowerCase() === "txt") return "txt";
  return "epub";
}

export function chapterMapOf(bookKey: string): ChapterMapEntry[] | null {
  const map = (readerFacade().bookData.get(bookKey)?.book as { txtChapterMap?: unknown } | null | undefined)
    ?.txtChapterMap;
  return Array.isArray(map) ? (map as ChapterMapEntry[]) : null;
}

export function shownPageOf(bookKey: string, progress: ReaderProgress | null): ShownPage | null {
  if (!progress?.location) return null;
  return {
    bookType: bookTypeOf(bookKey),
    cfi: progress.location,
    pageIndex: progress.section.current,
    visibleText: progress.range?.toString() ?? "",
    chapterLabel: progress.sectionLabel,
    chapterMap: chapterMapOf(bookKey),
  };
}

/** The first text of 20 characters among the range's start node and its following siblings. */
export function bookmarkTextOf(range: Range | null, pageNumber: number): string {
  const start = range?.startContainer;
  for (let node: Node | null = start ?? null; node; node = node.nextSibling) {
    const text = (node.textContent ?? "").trim();
    if (text.length >= TEXT_MIN) return text.slice(0, TEXT_MAX);
  }
  const own = (start?.textContent ?? "").trim().slice(0, TEXT_MAX);
  return own || String(pageNumber);
}

export function buildBookmark(
  bookKey: string,
  progress: ReaderProgress,
  view: View | null,
  now: number,
): Mark {
  const bookType = bookTypeOf(bookKey);
  const text = bookmarkTextOf(progress.range, progress.pageinfo.current + 1);
  let chapter = progress.sectionLabel ?? "";
  if (view && progress.range) {
    try {
      chapter = view.getProgressOf(progress.section.current, progress.range).tocItem?.label ?? chapter;
    } catch {
      // The label of the progress stays.
    }
  }
  return {
    id: crypto.randomUUID(),
    type: "bookmark",
    bookType,
    cfi: progress.location,
    text,
    contentBefore: "",
    contentAfter: "",
    note: "",
    createdAt: now,
    updatedAt: now,
    chapter,
    page: bookType === "pdf" ? progress.section.current : null,
    chapterCFIPath: chapterCFIPathOf(progress.location),
    charIndex:
      bookType === "txt"
        ? charIndexOf(text, textOfBook(bookKey), chapterMapOf(bookKey), progress.section.current)
        : null,
    length: bookType === "txt" ? text.length : null,
  };
}
