// Bookmarks: which ones mark the page shown, adding and removing them, their sync records and the
// order of the bookmarks tab. Bookmarks from other devices may carry only a page, a chapter path or
// a character index; every anchor is checked before use and a bad one simply matches nothing.
import { CFI } from "@/engine";
import type { Mark } from "../notes/marks";

export interface ChapterMapEntry {
  chapterIndex: number;
  charOffset: number;
  length: number;
}

export interface ShownPage {
  bookType: string;
  /** The visible location's range CFI. */
  cfi: string | null;
  /** PDF: the page index shown. */
  pageIndex?: number;
  visibleText: string;
  /** Contents label at the location. */
  chapterLabel?: string;
  chapterMap?: readonly ChapterMapEntry[] | null;
}

const SECTION_STEP = /\/6\/(\d+)(?:\[[^\]]*\])?/;
const bare = (cfi: string) => cfi.replace(/^epubcfi\(/, "").replace(/\)$/, "");
const isIndex = (value: unknown): value is number =>
  typeof value === "number" && Number.isInteger(value) && value >= 0;

/** "/6/N!" of a CFI with a spine step, else the CFI without its wrapper. */
export function chapterCFIPathOf(cfi: string): string {
  const step = SECTION_STEP.exec(cfi);
  return step ? `/6/${step[1]}!` : bare(cfi);
}

/** The first line of at least 10 characters, else the first 60 characters (line breaks as spaces). */
export function searchLineOf(text: string): string {
  const line = text.split(/\r?\n/).find((candidate) => candidate.trim().length >= 10);
  return line?.trim() ?? text.slice(0, 60).replace(/\r?\n/g, " ");
}

const firstLongLine = (text: string) =>
  text
    .split(/\r?\n/)
    .find((line) => line.trim().length >= 10)
    ?.trim();

/** The chapter of the map that holds a character index (the last one starting at or before it). */
export function chapterOfIndex(charIndex: number, map: readonly ChapterMapEntry[]): ChapterMapEntry | null {
  let found: ChapterMapEntry | null = null;
  for (const entry of [...map].sort((a, b) => a.charOffset - b.charOffset))
    if (entry.charOffset <= charIndex) found = entry;
  return found;
}

function pointOnPage(anchor: string, page: ShownPage): boolean {
  if (!page.cfi) return false;
  const point = CFI.collapse(anchor);
  const start = CFI.collapse(page.cfi);
  const end = CFI.collapse(page.cfi, true);
  if (!point || !start || !end) return false;
  if (CFI.compare(start, point) <= 0 && CFI.compare(point, end) <= 0) return true;
  const from = bare(start);
  const mark = bare(point);
  return from.startsWith(`${mark}/`) || from.startsWith(`${mark}:`);
}

function sectionOfPage(page: ShownPage): number | null {
  const step = page.cfi ? SECTION_STEP.exec(page.cfi) : null;
  return step ? Number(step[1]) / 2 - 1 : null;
}

/** Whether a live bookmark of the book's type marks the page shown. */
export function matchesPage(bookmark: Mark, page: ShownPage): boolean {
  if (bookmark.type !== "bookmark" || bookmark.deletedAt) return false;
  if ((bookmark.bookType ?? page.bookType) !== page.bookType) return false;
  if (page.bookType === "pdf") return isIndex(bookmark.page) && bookmark.page === page.pageIndex;
  if (typeof bookmark.cfi === "string" && bookmark.cfi) return pointOnPage(bookmark.cfi, page);
  if (typeof bookmark.chapterCFIPath === "string" && bookmark.chapterCFIPath) {
    const path = bookmark.chapterCFIPath;
    return pointOnPage(path.startsWith("epubcfi(") ? path : `epubcfi(${path})`, page);
  }
  const text = typeof bookmark.text === "string" ? bookmark.text : "";
  const section = sectionOfPage(page);
  if (isIndex(bookmark.charIndex) && page.bookType === "txt" && page.chapterMap?.length && section !== null) {
    const sameChapter =
      (bookmark.chapter && bookmark.chapter === page.chapterLabel) ||
      chapterOfIndex(bookmark.charIndex, page.chapterMap)?.chapterIndex === section;
    if (!sameChapter) return false;
    if (!text || !page.visibleText) return true;
    const line = firstLongLine(text);
    return line === undefined || page.visibleText.includes(line);
  }
  if (!text || !page.visibleText) return false;
  return page.visibleText.includes(firstLongLine(text) ?? text.slice(0, 60));
}

export interface SyncRecord {
  bookId: string;
  bookType: string;
  dataType: "BOOKMARK";
  operation: "CREATE" | "DELETE";
  clientOperationTime: number;
  data: string;
}

export function bookmarkRecord(
  bookmark: Mark,
  bookId: string,
  operation: SyncRecord["operation"],
): SyncRecord {
  const bookType = bookmark.bookType ?? "epub";
  return {
    bookId,
    bookType,
    dataType: "BOOKMARK",
    operation,
    clientOperationTime: bookmark.updatedAt ?? Date.now(),
    data: JSON.stringify({
      id: bookmark.id,
      chapter: bookmark.chapter ?? "",
      locator: {
        type: bookType,
        value: {
          cfi: bookmark.cfi ?? null,
          chapterCFIPath: bookmark.chapterCFIPath ?? null,
          page: bookmark.page ?? null,
          charIndex: bookmark.charIndex ?? null,
          length: bookmark.length ?? null,
        },
        fallback: {
          content: bookmark.text ?? "",
          contentAfter: bookmark.contentAfter ?? "",
          contentBefore: bookmark.contentBefore ?? "",
        },
      },
    }),
  };
}

export interface ToggleResult {
  marks: Mark[];
  /** Bookmarks whose change the service must hear (for an account). */
  created: Mark[];
  deleted: Mark[];
}

/**
 * The header button: removes every bookmark on the page shown, else adds the one built for it,
 * reviving an earlier bookmark of the same range (which keeps its id, so the service hears of the
 * mark it already holds).
 */
export function toggleBookmark(
  marks: readonly Mark[],
  page: ShownPage,
  build: () => Mark,
  now: number = Date.now(),
): ToggleResult {
  const matching = marks.filter((mark) => matchesPage(mark, page));
  if (matching.length > 0) {
    const deleted = new Map(matching.map((mark) => [mark, { ...mark, deletedAt: now, updatedAt: now }]));
    return {
      marks: marks.map((mark) => deleted.get(mark) ?? mark),
      created: [],
      deleted: [...deleted.values()],
    };
  }
  const fresh = build();
  const earlier = marks.findIndex(
    (mark) => mark.type === "bookmark" && mark.bookType === fresh.bookType && mark.cfi === fresh.cfi,
  );
  if (earlier < 0) return { marks: [...marks, fresh], created: [fresh], deleted: [] };
  const revived: Mark = { ...marks[earlier]!, deletedAt: null, updatedAt: now, text: fresh.text };
  const next = [...marks];
  next[earlier] = revived;
  return { marks: next, created: [revived], deleted: [] };
}

// ---------------------------------------------------------------- the tab's order

export interface ContentsEntry {
  id: number;
  href: string;
  label: string;
}

export interface BookmarkGroup {
  key: string;
  label: string;
  order: number;
  href: string;
  items: Mark[];
}

const TRILLION = 1e12;

/** A number that orders bookmarks of different anchors in one chapter. */
export function positionKey(bookmark: Mark, map: readonly ChapterMapEntry[] | null | undefined): number {
  if (typeof bookmark.cfi === "string") {
    const point = CFI.collapse(bookmark.cfi);
    const text = point ? bare(point).replace(/\[[^\]]*\]/g, "") : "";
    const step = /^\/6\/(\d+)!?(.*)$/.exec(text);
    if (step) {
      const following = (step[2] ?? "")
        .split(/[/!:]/)
        .filter((part) => /^\d+$/.test(part))
        .slice(0, 4);
      let folded = 0;
      for (let i = 0; i < 4; i++) folded = folded * 1000 + Math.min(999, Number(following[i] ?? 0));
      return Number(step[1]) * TRILLION + folded;
    }
  }
  if (isIndex(bookmark.charIndex)) {
    const chapter = map ? chapterOfIndex(bookmark.charIndex, map) : null;
    const index = chapter?.chapterIndex ?? 0;
    return 2 * (index + 1) * TRILLION + (bookmark.charIndex - (chapter?.charOffset ?? 0));
  }
  return bookmark.createdAt ?? 0;
}

function compareInGroup(a: Mark, b: Mark, map: readonly ChapterMapEntry[] | null | undefined): number {
  if (typeof a.cfi === "string" && typeof b.cfi === "string") return CFI.compare(a.cfi, b.cfi);
  if (isIndex(a.page) && isIndex(b.page)) return a.page - b.page;
  return positionKey(a, map) - positionKey(b, map);
}

/** The tab's list: live bookmarks of the book's type grouped by chapter, in reading order. */
export function bookmarkGroups(
  marks: readonly Mark[],
  bookType: string,
  contentsOf: (cfi: string) => ContentsEntry | null,
  map?: readonly ChapterMapEntry[] | null,
): BookmarkGroup[] {
  const groups = new Map<string, BookmarkGroup>();
  for (const mark of marks) {
    if (mark.type !== "bookmark" || mark.deletedAt || (mark.bookType ?? bookType) !== bookType) continue;
    const entry = typeof mark.cfi === "string" ? contentsOf(mark.cfi) : null;
    const chapterIndex =
      entry === null && isIndex(mark.charIndex) && map
        ? (chapterOfIndex(mark.charIndex, map)?.chapterIndex ?? 0)
        : 0;
    const key = mark.chapter || entry?.href || "";
    const group = groups.get(key) ?? {
      key,
      label: entry?.label || mark.chapter || "",
      order: entry?.id ?? chapterIndex,
      href: entry?.href ?? "",
      items: [],
    };
    if (entry) {
      group.order = entry.id;
      group.href = entry.href;
    }
    group.items.push(mark);
    groups.set(key, group);
  }
  const list = [...groups.values()].sort((a, b) => a.order - b.order);
  for (const group of list) group.items.sort((a, b) => compareInGroup(a, b, map));
  return list;
}
