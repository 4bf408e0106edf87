// Saving the position while reading: one second after the last move (whatever the network: both
// the progress command and the config save write only locally, the sync queue waits for the
// network itself), and at once when the book closes or the application goes.
import type { BookConfig, ReaderLibraryEntry, ReaderSettings } from "../facade";

export const SAVE_DEBOUNCE_MS = 1000;

const SAVED_REASONS = new Set(["scroll", "page", "navigation"]);

/** Whether a renderer move is saved: a reader's own move (a PDF's scrolling too), and only once the
 * opening position has been restored, so that the opening's own moves never overwrite it. */
export function isSavedMove(
  reason: string | undefined,
  options: { isPdf: boolean; restored: boolean },
): boolean {
  if (!options.restored) return false;
  return SAVED_REASONS.has(reason ?? "") || (reason === "user-scroll" && options.isPdf);
}

export interface PositionSaveDeps {
  isPrimary(bookKey: string): boolean;
  book(bookKey: string): { book: ReaderLibraryEntry | null; config: BookConfig | null } | null;
  settings(): ReaderSettings | null;
  /** Emits "sync-book-progress" {bookKey} and resolves when its listeners are done. */
  syncProgress(bookKey: string): Promise<void>;
  saveConfig(bookKey: string, config: BookConfig, settings: ReaderSettings): Promise<void>;
}

/** Saves a primary open book's position: the progress command, then the config. */
export async function savePosition(bookKey: string, deps: PositionSaveDeps): Promise<void> {
  if (!deps.isPrimary(bookKey)) return;
  const data = deps.book(bookKey);
  const settings = deps.settings();
  if (!data?.book || !data.config || !settings) return;
  const sync = deps.syncProgress(bookKey);
  await Promise.all([sync, deps.saveConfig(bookKey, data.config, settings)]);
}

export interface DebouncedSaver {
  schedule(bookKey: string): void;
  /** Runs a pending save of the book now (nothing when none is pending). */
  flush(bookKey: string): Promise<void>;
  cancel(): void;
}

export function createDebouncedSaver(
  save: (bookKey: string) => Promise<void>,
  delayMs: number = SAVE_DEBOUNCE_MS,
): DebouncedSaver {
  const timers = new Map<string, ReturnType<typeof setTimeout>>();
  const run = (bookKey: string) => {
    timers.delete(bookKey);
    return save(bookKey).catch((error: unknown) =>
      console.error("failed to save the reading position", error),
    );
  };
  return {
    schedule(bookKey) {
      clearTimeout(timers.get(bookKey));
      timers.set(
        bookKey,
        setTimeout(() => void run(bookKey), delayMs),
      );
    },
    async flush(bookKey) {
      if (!timers.has(bookKey)) return;
      clearTimeout(timers.get(bookKey));
      await run(bookKey);
    },
    cancel() {
      for (const timer of timers.values()) clearTimeout(timer);
      timers.clear();
    },
  };
}

/** The page's shutdown hook (exit, sign-out, update installation): the position first, its queued
 * command finished, then the settings, all before the application goes on. */
export function positionShutdownHook(steps: {
  cancelPending(): void;
  savePosition(): Promise<void>;
  progressIdle(): Promise<void>;
  saveSettings(): Promise<void>;
}): () => Promise<void> {
  return async () => {
    steps.cancelPending();
    await steps.savePosition();
    await steps.progressIdle();
    await steps.saveSettings();
  };
}
