// Finding and shaping the library record of the book to open: the lookup by key, a service
// bookshelf entry turned into a record, the contents numbered, and the source book's reading
// state put back when its derived copy failed to open.
import type { Book, TOCItem } from "@/engine";
import type { BookshelfEntry, ReaderLibraryEntry } from "./facade";

/** The record for a key: an own book by service id, else any book by hash, else any by service id. */
export function findLibraryRecord(
  library: readonly ReaderLibraryEntry[],
  key: string,
): ReaderLibraryEntry | undefined {
  return (
    library.find((b) => !b.sourceBookId && b.bookId === key) ??
    library.find((b) => b.hash === key) ??
    library.find((b) => b.bookId === key)
  );
}

const text = (value: unknown): string | undefined =>
  typeof value === "string" && value !== "" ? value : undefined;

/** Service times below 10^12 are seconds. */
function timeMs(value: unknown): number | undefined {
  const number = typeof value === "string" && value.trim() !== "" ? Number(value) : value;
  if (typeof number === "number" && Number.isFinite(number)) return number < 1e12 ? number * 1000 : number;
  if (typeof value === "string") {
    const date = Date.parse(value);
    if (Number.isFinite(date)) return date;
  }
  return undefined;
}

/** A service bookshelf entry as a library record of a cloud-only book. */
export function libraryRecordFromShelfEntry(entry: BookshelfEntry): ReaderLibraryEntry {
  const type = String(entry.sourceFileType ?? entry.fileType ?? "").toLowerCase();
  const source = text(entry.sourceUrl);
  const bookFile = text(entry.bookFile);
  const epub = text(entry.epubUrl);
  const pdfSource = source ?? (bookFile !== epub ? bookFile : undefined);
  const url = type === "txt" ? source : type === "pdf" ? pdfSource : (bookFile ?? source);
  const record: ReaderLibraryEntry = {
    bookId: String(entry.bookId),
    hash: String(entry.bookId),
    title: String(entry.title ?? entry.bookName ?? ""),
    author: typeof entry.author === "string" ? entry.author : "",
    format: type.toUpperCase(),
    sourceFileType: type || undefined,
    coverImageUrl: text(entry.cover) ?? text(entry.coverImageUrl) ?? null,
    url: url ?? null,
    sourceS3Id: entry.sourceS3Id,
    icon: entry.icon,
    status: entry.status,
    groupId: entry.groupId === undefined || entry.groupId === null ? undefined : String(entry.groupId),
    pinned: entry.pinned,
    pinTime: entry.pinTime,
  };
  if (type === "pdf") {
    record.originalPdfUrl = pdfSource ?? null;
    record.convertedEpubUrl = epub ?? null;
  }
  const fraction = typeof entry.progress === "string" ? Number(entry.progress) : entry.progress;
  if (typeof fraction === "number" && Number.isFinite(fraction)) record.fraction = fraction;
  if (text(entry.currentPosition)) record.curLocation = String(entry.currentPosition);
  for (const field of ["createdAt", "updatedAt", "lastReadAt", "uploadedAt"] as const) {
    const ms = timeMs(entry[field]);
    if (ms !== undefined) record[field] = ms;
  }
  const status = Number(entry.status);
  if ((status === 2 || status === 3) && (type === "docx" || type === "md")) record.needTransform = true;
  return record;
}

/** Numbers the contents depth-first from 0 and gives each item naming a section that section's CFI. */
export async function numberContents(book: Pick<Book, "toc" | "sections" | "splitTOCHref">): Promise<void> {
  if (!book.toc?.length || !book.sections?.length) return;
  let id = 0;
  const visit = async (items: TOCItem[]) => {
    for (const item of items) {
      item.id = id++;
      const [href] = (item.href && (await book.splitTOCHref?.(item.href))) || [];
      const section = book.sections.find((s) => s.id === href);
      if (section?.cfi) (item as TOCItem & { cfi?: string }).cfi = section.cfi;
      if (item.subitems?.length) await visit(item.subitems);
    }
  };
  await visit(book.toc);
}

/** The source record after its derived copy failed, or null when it is already as it should be. */
export function restoredSourceRecord(
  library: readonly ReaderLibraryEntry[],
  derived: ReaderLibraryEntry,
): ReaderLibraryEntry | null {
  const source = library.find(
    (b) =>
      !b.sourceBookId &&
      ((derived.sourceBookId !== undefined &&
        (b.bookId === derived.sourceBookId || b.hash === derived.sourceBookId)) ||
        (derived.bookId !== undefined && b.epubBookId === derived.bookId)),
  );
  if (!source) return null;
  const ownId = source.bookId ?? source.hash;
  if (!source.lastReadBookHash && source.lastReadBookId === ownId) return null;
  const { lastReadBookHash: _cleared, ...rest } = source;
  return { ...rest, lastReadBookId: ownId } as ReaderLibraryEntry;
}
