// The shelf's rules: which books are visible, the progress shown on a tile, what the shelf holds
// for the current filter, its order, the import tiles in front of it and the recently read strip.
// Plain functions over plain records; the page only renders what they give.
import { hanReading, hasHan } from "./hanReadings";
import { isSampleBook, serviceTime } from "../sync/shelfRules";
import { isGroup, type ImportEntry, type LibraryBook, type LibraryGroup, type ShelfItem } from "./types";

export const SHELF_TYPES = ["All Files", "PDF", "EPUB", "TXT", "Groups", "Web Page"] as const;
export type ShelfType = (typeof SHELF_TYPES)[number];
export const SHELF_SORTS = ["Date Added", "Date Updated", "Last Read", "Alphabetical", "Progress"] as const;
export type ShelfSort = (typeof SHELF_SORTS)[number];
export type SortOrder = "new" | "old";

export interface FilterConditions {
  searchValue: string;
  selectedType: ShelfType;
  selectedSort: ShelfSort | "";
  sortOrder: SortOrder;
}

export const DEFAULT_FILTER: Readonly<FilterConditions> = Object.freeze({
  searchValue: "",
  selectedType: "All Files",
  selectedSort: "Date Updated",
  sortOrder: "new",
});

const CONVERTING = new Set([2, 3]);
export const isConverting = (book: LibraryBook) => CONVERTING.has(Number(book.status));
export const conversionFailed = (book: LibraryBook) => Number(book.status) === 4;
export const isVisible = (book: LibraryBook) => !book.deletedAt && Number(book.status) !== 5;
export const isDerived = (book: LibraryBook) => Boolean(book.sourceBookId);
export { isSampleBook };

/** The key a book is opened and listed by: a derived copy by its hash, else its service id. */
export function bookKey(book: LibraryBook): string {
  if (book.sourceBookId) return book.hash;
  return book.bookId || book.hash;
}

/** The progress shown on a tile in percent, or null for none. */
export function progressPercent(book: LibraryBook): number | null {
  let percent: number | null = null;
  if (typeof book.fraction === "number" && Number.isFinite(book.fraction)) {
    percent = Math.max(1, Math.trunc(book.fraction * 100));
  } else if (book.lastReadAt) {
    percent = 1;
  } else if (Array.isArray(book.progress)) {
    const [current, total] = book.progress;
    if (total) percent = total === 1 ? 100 : Math.round((current / total) * 100);
  }
  return percent ? percent : null;
}

export function isWebPage(book: LibraryBook): boolean {
  return String(book.sourceFileType ?? "").toLowerCase() === "html";
}

const EPUB_LIKE = new Set(["EPUB", "MOBI", "AZW", "AZW3"]);

export function matchesType(book: LibraryBook, type: ShelfType): boolean {
  const format = String(book.format ?? "").toUpperCase();
  switch (type) {
    case "All Files":
    case "Groups":
      return true;
    case "PDF":
      return format === "PDF";
    case "EPUB":
      return EPUB_LIKE.has(format) && !isWebPage(book);
    case "TXT":
      return format === "TXT" && !isWebPage(book);
    case "Web Page":
      return isWebPage(book);
  }
}

export interface ShelfScope {
  /** The category shown; empty for the whole shelf. */
  selectedGroupId: string;
  /** A signed-in account: books without `bookId` are not on its shelf. */
  signedIn: boolean;
}

/** Whether a book belongs on the shelf at all. */
export function isShelfBook(book: LibraryBook, signedIn: boolean): boolean {
  if (isSampleBook(book) || !isVisible(book)) return false;
  if (signedIn && !book.bookId) return false;
  if (book.needTransform && !isConverting(book) && !conversionFailed(book)) return false;
  return true;
}

function shelfBooks(books: readonly LibraryBook[], signedIn: boolean): LibraryBook[] {
  const seen = new Set<string>();
  const out: LibraryBook[] = [];
  for (const book of books) {
    if (!isShelfBook(book, signedIn)) continue;
    const key = bookKey(book);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(book);
  }
  return out;
}

const groupIdOf = (book: LibraryBook) => (book.groupId == null ? "" : String(book.groupId));

/** The items of the shelf for the scope and filter, unsorted. */
export function composeShelf(
  books: readonly LibraryBook[],
  groups: readonly LibraryGroup[],
  scope: ShelfScope,
  filter: Pick<FilterConditions, "searchValue" | "selectedType">,
): ShelfItem[] {
  const own = shelfBooks(books, scope.signedIn);
  const groupIds = new Set(groups.map((group) => String(group.groupId)));
  const inScope = scope.selectedGroupId
    ? own.filter((book) => groupIdOf(book) === scope.selectedGroupId)
    : own;
  const search = filter.searchValue.trim().toLowerCase();
  const type = filter.selectedType;
  if (search) {
    return inScope.filter(
      (book) =>
        (String(book.title ?? "")
          .toLowerCase()
          .includes(search) ||
          String(book.author ?? "")
            .toLowerCase()
            .includes(search)) &&
        (type === "Groups" || matchesType(book, type)),
    );
  }
  if (scope.selectedGroupId) return inScope.filter((book) => matchesType(book, type));
  const seenGroups = new Set<string>();
  const categories: LibraryGroup[] = [];
  for (const group of groups) {
    const id = String(group.groupId);
    if (seenGroups.has(id)) continue;
    seenGroups.add(id);
    const members = own.filter((book) => groupIdOf(book) === id);
    if (type === "All Files" || type === "Groups") {
      categories.push({ ...group, books: members });
      continue;
    }
    const kept = members.filter((book) => matchesType(book, type));
    if (kept.length > 0) categories.push({ ...group, books: kept });
  }
  if (type === "Groups") return categories;
  const loose = own.filter((book) => {
    const id = groupIdOf(book);
    return (!id || !groupIds.has(id)) && matchesType(book, type);
  });
  return [...categories, ...loose];
}

export function pinTimeOf(item: ShelfItem): number {
  return serviceTime(item.pinTime);
}

const DATE_FIELD: Partial<Record<ShelfSort, "createdAt" | "updatedAt" | "lastReadAt">> = {
  "Date Added": "createdAt",
  "Date Updated": "updatedAt",
  "Last Read": "lastReadAt",
};

const collator = new Intl.Collator("en", { numeric: true, sensitivity: "base" });
const LATIN_OR_HAN = /^[\p{Script=Latin}\p{Script=Han}]/u;

/** The alphabetical key: numbers first, then Latin and Han (as toneless pinyin), then the rest. */
export function titleKey(title: string): string {
  if (/^\d/.test(title)) return `0_${title}`;
  if (LATIN_OR_HAN.test(title)) {
    const text = hasHan(title) ? (hanReading(title) ?? title) : title;
    return `1_${text}`;
  }
  return `2_${title}`;
}

function itemDate(item: ShelfItem, field: "createdAt" | "updatedAt" | "lastReadAt", order: SortOrder) {
  if (!isGroup(item)) return serviceTime(item[field]);
  if (item.books.length === 0) {
    if (field === "updatedAt") return serviceTime(item.updatedAt);
    return serviceTime(item.createdAt ?? item.createAt);
  }
  const dates = item.books.map((book) => serviceTime(book[field]));
  return order === "old" ? Math.min(...dates) : Math.max(...dates);
}

function itemProgress(item: ShelfItem): number {
  if (!isGroup(item)) return progressPercent(item) ?? 0;
  return Math.max(0, ...item.books.map((book) => progressPercent(book) ?? 0));
}

function itemCreated(item: ShelfItem): number {
  if (!isGroup(item)) return serviceTime(item.createdAt);
  if (item.books.length === 0) return serviceTime(item.createdAt ?? item.createAt);
  return Math.max(...item.books.map((book) => serviceTime(book.createdAt)));
}

/** Descending comparison by the sort key; the caller reverses it for "old". */
function compareByKey(a: ShelfItem, b: ShelfItem, sort: ShelfSort | "", order: SortOrder): number {
  const field = sort ? DATE_FIELD[sort] : undefined;
  if (field) return itemDate(b, field, order) - itemDate(a, field, order);
  if (sort === "Alphabetical") return collator.compare(titleKey(b.title ?? ""), titleKey(a.title ?? ""));
  if (sort === "Progress") {
    return itemProgress(b) - itemProgress(a) || itemCreated(b) - itemCreated(a);
  }
  return serviceTime((b as LibraryBook).uploadedAt) - serviceTime((a as LibraryBook).uploadedAt);
}

/** Whether sorting `items` by `sort` needs the readings of Han titles. */
export function sortNeedsHanReadings(items: readonly ShelfItem[], sort: ShelfSort | ""): boolean {
  return sort === "Alphabetical" && items.some((item) => hasHan(item.title ?? ""));
}

export function sortShelf(items: readonly ShelfItem[], sort: ShelfSort | "", order: SortOrder): ShelfItem[] {
  const dateSort = Boolean(sort && DATE_FIELD[sort]);
  const isEmptyGroup = (item: ShelfItem) => isGroup(item) && item.books.length === 0;
  return [...items].sort((a, b) => {
    const pinned = Number(Boolean(b.pinned)) - Number(Boolean(a.pinned));
    if (pinned) return pinned;
    if (a.pinned && b.pinned) {
      const byPin = pinTimeOf(b) - pinTimeOf(a);
      if (byPin) return byPin;
    }
    if (!dateSort) {
      const empty = Number(isEmptyGroup(a)) - Number(isEmptyGroup(b));
      if (empty) return empty;
    }
    const byKey = compareByKey(a, b, sort, order);
    return order === "old" ? -byKey : byKey;
  });
}

const READY = new Set([1, 4, 5]);

function matchesImport(book: LibraryBook, entry: ImportEntry): boolean {
  if (entry.bookId && book.bookId === entry.bookId) return true;
  if (!entry.hash) return false;
  return book.hash === entry.hash || book.sourceFileMd5 === entry.hash;
}

const isReadyBook = (book: LibraryBook) =>
  isVisible(book) && !isConverting(book) && !(book.needTransform && !conversionFailed(book));

export interface ImportTiles {
  /** Import entries shown as importing tiles, newest first. */
  tiles: ImportEntry[];
  /** Shelf items with the books hidden behind an importing tile removed. */
  items: ShelfItem[];
}

/**
 * Imports whose book is not ready go in front of the shelf within the current scope; a converting
 * import that already has a library entry is shown as that book instead.
 */
export function importTiles(
  entries: readonly ImportEntry[],
  books: readonly LibraryBook[],
  items: readonly ShelfItem[],
  selectedGroupId: string,
): ImportTiles {
  const tiles = entries
    .filter((entry) => !READY.has(Number(entry.status)))
    .filter((entry) => String(entry.groupId ?? "") === selectedGroupId)
    .filter((entry) => !books.some((book) => isReadyBook(book) && matchesImport(book, entry)))
    .filter(
      (entry) => !(CONVERTING.has(Number(entry.status)) && books.some((book) => matchesImport(book, entry))),
    )
    .sort((a, b) => b.createdAt - a.createdAt);
  const hidden = (item: ShelfItem) => !isGroup(item) && tiles.some((entry) => matchesImport(item, entry));
  return { tiles, items: items.filter((item) => !hidden(item)) };
}

/** Whether an import leaves the import list: its book is ready, or a ready library book matches. */
export function importIsDone(entry: ImportEntry, books: readonly LibraryBook[]): boolean {
  if ([1, 4, 5].includes(Number(entry.status))) return true;
  return books.some((book) => isReadyBook(book) && matchesImport(book, entry));
}

export const RECENT_LIMIT = 8;

function guestRead(book: LibraryBook): boolean {
  if (typeof book.fraction === "number") return book.fraction > 0 && book.fraction < 1;
  if (Array.isArray(book.progress)) return book.progress[0] !== book.progress[1];
  return false;
}

/** The recently read strip: own visible books, one per service id (or hash), newest first. */
export function recentlyRead(books: readonly LibraryBook[], signedIn: boolean): LibraryBook[] {
  const candidates = books.filter(
    (book) =>
      !book.sourceBookId &&
      isVisible(book) &&
      !isSampleBook(book) &&
      (signedIn ? Boolean(book.lastReadAt) : guestRead(book)),
  );
  const field = signedIn ? "lastReadAt" : "updatedAt";
  candidates.sort((a, b) => serviceTime(b[field]) - serviceTime(a[field]));
  const seen = new Set<string>();
  const out: LibraryBook[] = [];
  for (const book of candidates) {
    const key = book.bookId || book.hash;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(book);
    if (out.length === RECENT_LIMIT) break;
  }
  return out;
}

/** Choosing the current sort again flips the order; another sort starts with "new". */
export function chooseSort(
  current: Pick<FilterConditions, "selectedSort" | "sortOrder">,
  sort: ShelfSort,
): Pick<FilterConditions, "selectedSort" | "sortOrder"> {
  if (current.selectedSort === sort) {
    return { selectedSort: sort, sortOrder: current.sortOrder === "new" ? "old" : "new" };
  }
  return { selectedSort: sort, sortOrder: "new" };
}
