// The pages' projection of the profile database: the library list, the groups and the settings read
// together and published into the page stores, and the sync status the pages show. The sync
// provider runs the refresh after each start and each change of the current database.
import { useCallback } from "react";
import { create } from "zustand";
import { currentDatabaseName, listLiveValues } from "./database";
import { librarySummary, type LibraryEntry, type LibrarySummary } from "./library";
import { decorateGroup, groupStore, libraryStore, settingsStore, type GroupItem } from "./libraryStores";
import { loadSettingsRecords } from "./settingsRecords";
import { syncEngine } from "./sync/instance";
import type { JsonObject } from "./types";

interface SyncStatusState {
  summary: LibrarySummary | null;
}

export const syncStatusStore = create<SyncStatusState>()(() => ({ summary: null }));

type ProjectionListener = (books: readonly LibraryEntry[]) => void;
const listeners = new Set<ProjectionListener>();

/** Called with every published library list (the import follows its converting books with it). */
export function subscribeProjection(listener: ProjectionListener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

const visible = (book: LibraryEntry) =>
  (book.deletedAt === undefined || book.deletedAt === null) && Number(book.status) !== 5;

export function projectGroups(groups: readonly JsonObject[], books: readonly LibraryEntry[]): GroupItem[] {
  return groups.map((group) => {
    const groupId = String(group.groupId as string);
    return {
      ...decorateGroup(group),
      title: String((group.name ?? group.title ?? "") as string),
      createAt: Number(group.createAt) || 0,
      updatedAt: Number(group.updatedAt) || 0,
      coverUrl: null,
      books: books.filter((book) => visible(book) && String(book.groupId as string) === groupId),
    };
  });
}

/** Reads the database once and publishes it, unless the page moved to another profile meanwhile. */
export async function refreshProjection(database: string): Promise<void> {
  const editsAtRead = settingsStore.getState().edits;
  const [summary, groups, settings] = await Promise.all([
    librarySummary(database),
    listLiveValues(database, "groups"),
    loadSettingsRecords(database),
  ]);
  if (currentDatabaseName() !== database) return;
  const covers = new Map(libraryStore.getState().library.map((entry) => [entry.hash, entry.coverImageUrl]));
  const library = summary.books.map((book) =>
    covers.get(book.hash) ? { ...book, coverImageUrl: covers.get(book.hash) } : book,
  );
  libraryStore.getState().setLibrary(library);
  groupStore.getState().setList(projectGroups(groups, library));
  if (settings) settingsStore.getState().publishStoredSettings(settings, editsAtRead);
  syncStatusStore.setState({ summary: { ...summary, books: library } });
  for (const listener of [...listeners]) listener(library);
}

export interface BooksSyncOptions {
  onSyncStart?: () => void;
  onSyncEnd?: () => void;
}

export interface BooksSyncStatus {
  pullLibrary(): Promise<void>;
  pushLibrary(): Promise<void>;
  syncedDone: boolean;
  syncError: string | null;
  pendingCount: number;
  retrySync(): Promise<void>;
}

/** The sync status of the current profile and the pages' ways to ask for a sync. */
export function useBooksSync({ onSyncStart, onSyncEnd }: BooksSyncOptions = {}): BooksSyncStatus {
  const summary = syncStatusStore((state) => state.summary);
  const sync = useCallback(async () => {
    onSyncStart?.();
    syncEngine.refresh();
    onSyncEnd?.();
  }, [onSyncStart, onSyncEnd]);
  const retrySync = useCallback(() => syncEngine.retry(), []);
  // Worked out at every render: the profile is read from the page's storage, not from the store.
  const current = summary !== null && summary.profileId === currentDatabaseName();
  const error = current ? (summary.error as { message?: unknown } | null) : null;
  return {
    pullLibrary: sync,
    pushLibrary: sync,
    syncedDone: current && summary.initialized,
    syncError: typeof error?.message === "string" ? error.message : null,
    pendingCount: current ? summary.pendingCount : 0,
    retrySync,
  };
}
