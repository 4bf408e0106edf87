// The shapes the library page and its actions work on: the library entry as the shelf sees it,
// the decorated category, and the import entry shown as a tile.
import type { BookRecord } from "../types";

/** A library entry: the book record with its projection fields. */
export interface LibraryBook extends BookRecord {
  localId?: string;
  status?: number;
  needTransform?: boolean;
  pinned?: boolean;
  pinTime?: number | string;
  fraction?: number;
  lastReadAt?: number;
  curLocation?: string;
  /** Legacy progress pair [current, total]. */
  progress?: [number, number];
  lastReadBookId?: string;
  lastReadBookHash?: string;
  cloudSyncFailed?: boolean;
  synced?: boolean;
  pdfEncrypted?: boolean;
  recommendedWords?: string;
}

/** A decorated group (category): `books` are its visible books. */
export interface LibraryGroup {
  type: "group";
  groupId: string;
  id?: string;
  name: string;
  title: string;
  coverUrl?: string | null;
  books: LibraryBook[];
  pinned?: boolean;
  pinTime?: number | string;
  createdAt?: number;
  createAt?: number;
  updatedAt?: number;
}

export type ShelfItem = LibraryBook | LibraryGroup;

export type ImportStatus = "not_started" | "in_progress" | "failed";

/** One entry of the import progress. */
export interface ImportEntry {
  uid: string;
  name: string;
  createdAt: number;
  importProgress: number;
  importStatus: ImportStatus;
  hash?: string;
  groupId?: string | null;
  bookId?: string;
  title?: string;
  format?: string;
  status?: number;
  retry?: () => void;
  /** Why the file failed to import ("unsupported", "damaged", "oversized", "protected"). */
  failureReason?: string;
}

export const isGroup = (item: ShelfItem): item is LibraryGroup => (item as LibraryGroup).type === "group";
