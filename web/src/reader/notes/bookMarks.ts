// The open book's marks: read from its config's `booknotes`, written back with the config (which
// also mirrors a guest's marks into the profile's marks store), and a version per book that the
// drawer and the bookmark button follow.
import { create } from "zustand";
import { currentDatabaseName, listLiveValues, subscribeChanges } from "@/store/database";
import { bookTypeOf } from "@/store/library";
import { GUEST_DATABASE, type JsonObject } from "@/store/types";
import { readerFacade } from "../facade";
import { storedMarks, type Mark } from "./marks";

interface MarksVersions {
  versions: Record<string, number>;
  bump: (bookKey: string) => void;
}

export const useMarksVersion = create<MarksVersions>()((set) => ({
  versions: {},
  bump: (bookKey) =>
    set((state) => ({ versions: { ...state.versions, [bookKey]: (state.versions[bookKey] ?? 0) + 1 } })),
}));

export function marksOf(bookKey: string): Mark[] {
  try {
    const notes = readerFacade().bookData.get(bookKey)?.config?.booknotes;
    return Array.isArray(notes) ? (notes as unknown as Mark[]) : [];
  } catch {
    return [];
  }
}

/** The book's key on the service: its source book's id for a derived book, else its own. */
export function serviceBookIdOf(bookKey: string): string {
  const book = readerFacade().bookData.get(bookKey)?.book;
  return String(book?.sourceBookId ?? book?.bookId ?? book?.hash ?? bookKey);
}

/** Stores the book's marks (deleted ones and duplicates dropped) and saves its config. */
export async function storeMarks(bookKey: string, marks: readonly Mark[]): Promise<void> {
  const facade = readerFacade();
  const data = facade.bookData.get(bookKey);
  if (!data?.config) return;
  const booknotes = storedMarks(marks) as unknown as NonNullable<typeof data.config.booknotes>;
  facade.bookData.setConfig(bookKey, { booknotes });
  useMarksVersion.getState().bump(bookKey);
  const settings = facade.settings.get();
  const config = facade.bookData.get(bookKey)?.config;
  if (settings && config) await facade.bookData.saveConfig(bookKey, config, settings);
}

/** A plain text book (not one converted from text) takes no marks. */
export function isTextBook(bookKey: string): boolean {
  try {
    return String(readerFacade().bookData.get(bookKey)?.book?.format ?? "").toUpperCase() === "TXT";
  } catch {
    return false;
  }
}

/**
 * Follows an account's marks of the open book in the profile database: each change there is read
 * back into the book's config (the facade and the pulls write marks there first). A read that
 * ends after the database changed (another account) is dropped. Returns the stop.
 */
export function followStoredMarks(bookKey: string, onRead: () => void): () => void {
  const book = readerFacade().bookData.get(bookKey)?.book;
  if (!book) return () => undefined;
  const bookId = String(book.sourceBookId ?? book.bookId ?? "");
  const type = bookTypeOf(book);
  const read = async (name: string) => {
    if (name !== currentDatabaseName() || name === GUEST_DATABASE) return;
    const values = await listLiveValues(name, "marks");
    if (name !== currentDatabaseName()) return;
    const booknotes = values.filter(
      (mark) => mark.bookId === bookId && (mark.bookType === undefined || mark.bookType === type),
    );
    // Removed bookmarks stay in the book's marks (so that bookmarking the page again revives
    // them), also while the store still holds the bookmark as it was before its removal.
    const removed = new Map(
      marksOf(bookKey)
        .filter((mark) => mark.type === "bookmark" && mark.deletedAt)
        .map((mark) => [mark.id, mark as unknown as JsonObject]),
    );
    const kept = booknotes.filter((mark) => {
      const gone = removed.get(String(mark.id as string));
      return !gone || Number(mark.updatedAt ?? 0) > Number(gone.updatedAt ?? 0);
    });
    const keptIds = new Set(kept.map((mark) => String(mark.id as string)));
    const stillRemoved = [...removed.values()].filter((mark) => !keptIds.has(String(mark.id as string)));
    readerFacade().bookData.setConfig(bookKey, { booknotes: [...kept, ...stillRemoved] });
    useMarksVersion.getState().bump(bookKey);
    onRead();
  };
  const stop = subscribeChanges((name) => void read(name).catch(() => undefined));
  // A change that landed between the book's opening and this subscription is read now.
  void read(currentDatabaseName()).catch(() => undefined);
  return stop;
}
