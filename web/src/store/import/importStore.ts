// The running import as the library page shows it: the batch's entries with their progress, the
// counters and the controller that stops a batch.
import { create } from "zustand";
import type { BookRecord } from "../types";
import type { ImportFailureReason } from "./failureReason";

export type ImportStatus = "not_started" | "in_progress" | "failed";

export interface ImportEntry {
  createdAt: number;
  name: string;
  size: number;
  uid: string;
  importProgress: number;
  importStatus: ImportStatus;
  hash: string;
  originFileObj: File;
  groupId: string | null;
  forceUpload: boolean;
  retry?: () => Promise<void>;
  bookId?: string;
  title?: string;
  author?: string;
  format?: string;
  sourceFileType?: string;
  needTransform?: boolean;
  status?: number;
  downloadedAt?: number | null;
  /** Why the file failed to import, when its failure says. */
  failureReason?: ImportFailureReason;
}

/** 0 idle, 1 importing, 2 finished. */
export type ImportingStatus = 0 | 1 | 2;

export interface ImportState {
  importingBooks: ImportEntry[];
  importingStatus: ImportingStatus;
  allImportingCount: number;
  currentImportIndex: number;
  importingSuccess: number;
  importingFail: number;
  abortController: AbortController | null;
  importingNeedTransBooks: BookRecord[];
  importingBatchHashes: string[];
  addEntry(entry: ImportEntry): void;
  updateEntry(uid: string, patch: Partial<ImportEntry>): void;
  removeEntry(uid: string): void;
  /** Raises an entry's progress, never lowering it, to at most `ceiling`. */
  raiseProgress(uid: string, progress: number, ceiling?: number): void;
  reset(): void;
}

const IDLE = {
  importingBooks: [] as ImportEntry[],
  importingStatus: 0 as ImportingStatus,
  allImportingCount: 0,
  currentImportIndex: 0,
  importingSuccess: 0,
  importingFail: 0,
  abortController: null,
  importingNeedTransBooks: [] as BookRecord[],
  importingBatchHashes: [] as string[],
};

/** A book waiting for the service's conversion (DOCX and Markdown not ready yet). */
export const isWaitingForConversion = (book: Pick<ImportEntry, "status" | "needTransform">) =>
  book.status === 2 || book.status === 3 || book.status === 5;

export const WAITING_CEILING = 80;

export const importStore = create<ImportState>()((set) => ({
  ...IDLE,
  addEntry: (entry) => set((s) => ({ importingBooks: [...s.importingBooks, entry] })),
  updateEntry: (uid, patch) =>
    set((s) => ({ importingBooks: s.importingBooks.map((e) => (e.uid === uid ? { ...e, ...patch } : e)) })),
  removeEntry: (uid) => set((s) => ({ importingBooks: s.importingBooks.filter((e) => e.uid !== uid) })),
  raiseProgress: (uid, progress, ceiling = 100) =>
    set((s) => ({
      importingBooks: s.importingBooks.map((e) => {
        if (e.uid !== uid) return e;
        const limit = Math.min(ceiling, isWaitingForConversion(e) ? WAITING_CEILING : 100);
        return { ...e, importProgress: Math.max(e.importProgress, Math.min(progress, limit)) };
      }),
    })),
  reset: () => set({ ...IDLE }),
}));
