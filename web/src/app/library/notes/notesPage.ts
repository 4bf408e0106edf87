// The notes page's rules without React: which books it lists, a guest's notes and changes, and
// where a note opens.
import type { JsonObject } from "@/store/types";
import { countNotes } from "@/store/libraryStores";
import { downloadKey, needsDownload, useDownloadStore } from "@/store/shelf/openFlow";
import type { LibraryBook } from "@/store/shelf/types";

export interface NotebookEntry {
  bookId: string;
  title: string;
  author: string;
  underlineCount: number;
  noteCount: number;
  status: 0 | 1;
  book?: JsonObject;
}

export interface NoteEntry {
  id: string;
  note: string | null;
  originalText: string;
  type: 1 | 2;
  position: string;
  chapter: string;
  updatedAt: number;
  createdAt: number;
}

type Book = JsonObject & {
  bookId?: string;
  hash?: string;
  sourceBookId?: string;
  epubBookId?: string;
  deletedAt?: number | null;
  status?: number;
  format?: string;
  title?: string;
  author?: string;
  noteCount?: number;
  highlightCount?: number;
  underlineCount?: number;
  uploadedAt?: number | null;
  downloadedAt?: number | null;
};

const isDeleted = (book: Book) => Boolean(book.deletedAt) || book.status === 0;
export const bookKeyOf = (book: Book) =>
  String((book.sourceBookId ? book.hash : (book.bookId ?? book.hash)) ?? "");

/** The guest's list: live (or derived) books with notes or highlights. */
export function guestNotebooks(library: readonly Book[]): NotebookEntry[] {
  return library
    .filter(
      (book) =>
        (!isDeleted(book) || book.sourceBookId) &&
        ((book.noteCount ?? 0) > 0 || (book.highlightCount ?? 0) > 0),
    )
    .map((book) => {
      const converted = library.find(
        (other) => other !== book && other.sourceBookId && other.bookId === book.bookId,
      );
      return {
        bookId: bookKeyOf(book),
        title: String(book.title ?? ""),
        author: String(book.author ?? ""),
        underlineCount: Number(book.underlineCount ?? book.highlightCount ?? 0),
        noteCount: Number(book.noteCount ?? 0),
        status: isDeleted(converted ?? book) ? 0 : 1,
        book,
      };
    });
}

// A highlight or note: a mark of a book's config, or a note as the store lists it (type 1 or 2).
const isAnnotation = (mark: JsonObject) => mark.type === "annotation" || mark.type === 1 || mark.type === 2;
const positionOf = (mark: JsonObject) => (typeof mark.cfi === "string" ? mark.cfi : mark.position);

/** A mark of a book's config or of the store as the page lists it; deleted or unanchored ones drop. */
export function noteEntriesOf(marks: readonly JsonObject[]): NoteEntry[] {
  return marks
    .filter((mark) => {
      const position = positionOf(mark);
      return isAnnotation(mark) && !mark.deletedAt && typeof position === "string" && position !== "";
    })
    .map((mark) => {
      const note = typeof mark.note === "string" && mark.note !== "" ? mark.note : null;
      return {
        id: String(mark.id as string),
        note,
        originalText: String((mark.text ?? mark.originalText ?? "") as string),
        type: note ? 2 : 1,
        position: String(positionOf(mark) as string),
        chapter: String((mark.chapter ?? "") as string),
        updatedAt: Number(mark.updatedAt ?? mark.createdAt ?? 0),
        createdAt: Number(mark.createdAt ?? 0),
      };
    });
}

/** A guest's delete or edit applied to a book's config; the counts follow the live marks. */
export function applyGuestNoteChange(
  config: JsonObject,
  change: { kind: "delete"; id: string } | { kind: "edit"; id: string; note: string },
  now: number,
): { config: JsonObject; counts: { noteCount: number; highlightCount: number } } {
  const marks = Array.isArray(config.booknotes) ? (config.booknotes as JsonObject[]) : [];
  const seen = new Set<string>();
  const booknotes = marks
    .map((mark) => {
      if (mark.id !== change.id || mark.type !== "annotation") return mark;
      return change.kind === "delete"
        ? { ...mark, deletedAt: now }
        : { ...mark, note: change.note, updatedAt: now };
    })
    .filter((mark) => {
      const key = JSON.stringify([mark.id, mark.type, mark.cfi ?? null]);
      if (seen.has(key)) return false;
      seen.add(key);
      return true;
    });
  const next = { ...config, booknotes };
  return { config: next, counts: countNotes(next) };
}

/** The book a note opens in: the listed book, or for a PDF or text source its converted EPUB. */
export function jumpTargetOf(listed: Book, library: readonly Book[]): Book | null {
  const source = listed.sourceBookId
    ? (library.find((book) => !book.sourceBookId && book.bookId === listed.sourceBookId) ?? listed)
    : listed;
  const format = String(source.format ?? "").toUpperCase();
  if (format !== "PDF" && format !== "TXT") return source;
  return (
    library.find(
      (book) =>
        book !== source &&
        String(book.format ?? "").toUpperCase() === "EPUB" &&
        ((source.bookId && (book.bookId === source.bookId || book.sourceBookId === source.bookId)) ||
          (source.hash && book.hash === source.hash) ||
          (source.epubBookId && book.bookId === source.epubBookId)),
    ) ?? null
  );
}

export function readerAddressOf(key: string): string {
  return `/reader?${new URLSearchParams({ ids: key, forceReload: "true" }).toString()}`;
}

/** The wait after which a download for a jump shows its spinner. */
export const JUMP_SPINNER_DELAY_MS = 200;

export interface NoteJumpDeps {
  library: () => readonly Book[];
  /** Fetches a book kept only on the service; answers its record as downloaded. */
  download: (book: Book) => Promise<Book>;
  save: (book: Book) => Promise<void> | void;
  notify: (kind: "success" | "error", key: string, title: string) => void;
  spinner: (on: boolean) => void;
  /** Leaves the CFI for the reader and opens it at the book's key. */
  openAt: (key: string, cfi: string) => void;
}

export type NoteJumpOutcome = "opened" | "unavailable" | "failed" | "busy";

/**
 * Opens the reader at a note: at its book's converted EPUB for a PDF or text source, after
 * downloading a book kept only on the service (a failed download opens nothing).
 */
export async function jumpToNote(listed: Book, cfi: string, deps: NoteJumpDeps): Promise<NoteJumpOutcome> {
  let target = jumpTargetOf(listed, deps.library());
  if (!target) return "unavailable";
  if (needsDownload(target as unknown as LibraryBook)) {
    const title = String(target.title ?? "");
    const key = downloadKey(target as unknown as LibraryBook);
    // A book already on its way (from the shelf or an earlier click) is not asked for twice.
    if (useDownloadStore.getState().downloading[key]) return "busy";
    const timer = setTimeout(() => deps.spinner(true), JUMP_SPINNER_DELAY_MS);
    useDownloadStore.getState().mark(key, true);
    try {
      const downloaded = await deps.download(target);
      target = { ...downloaded, downloadedAt: downloaded.downloadedAt ?? Date.now() };
      await deps.save(target);
    } catch {
      deps.notify("error", "library_download_fail", title);
      return "failed";
    } finally {
      clearTimeout(timer);
      deps.spinner(false);
      useDownloadStore.getState().mark(key, false);
    }
    deps.notify("success", "library_download_success", title);
  }
  deps.openAt(bookKeyOf(target), cfi);
  return "opened";
}
