// "sync-book-progress": the open book's position goes to the library command entry (saved locally
// and queued for the service there), one command after the other, never the same one twice in a
// row. The account is taken once when the page opens, so a position is never written into the
// profile of someone who signed in meanwhile.
import { registerShutdownHook } from "@/bridge";
import { i18n } from "@/frame/i18n";
import type { BookConfig, LibraryCommandSummary, ReaderLibraryCommand, ReaderLibraryEntry } from "../facade";

export const PROGRESS_SAVE_FAILED_CONSOLE = "[阅读进度保存失败]";
export const PROGRESS_SAVE_FAILED_MESSAGE = "reader_progress_save_failed";

export interface ProgressSyncDeps {
  runLibraryCommand(account: string | null, command: ReaderLibraryCommand): Promise<LibraryCommandSummary>;
  currentAccount(): string | null;
  book(bookKey: string): { book: ReaderLibraryEntry | null; config: BookConfig | null } | null;
  setConfig(bookKey: string, patch: Partial<BookConfig>): void;
  showError(content: string): void;
}

type ProgressCommand = Extract<ReaderLibraryCommand, { kind: "progress" }>;

export function progressCommandOf(
  bookKey: string,
  book: ReaderLibraryEntry | null,
  config: BookConfig | null,
): ProgressCommand | null {
  const fraction = config?.fraction;
  if (typeof fraction !== "number" || !(fraction >= 0 && fraction <= 1)) return null;
  const bookId = book?.sourceBookId ?? book?.bookId;
  if (!bookId) return null;
  const location = typeof config?.location === "string" ? config.location : null;
  return { kind: "progress", bookId, bookKey, fraction, location };
}

export interface ProgressSync {
  /** Queues the book's current position; resolves when this one has been handled. */
  sync(bookKey: string): Promise<void>;
  /** Resolves when every queued command has finished. */
  idle(): Promise<void>;
  dispose(): void;
}

export function createProgressSync(deps: ProgressSyncDeps): ProgressSync {
  let lastSent: string | null = null;
  let chain: Promise<void> = Promise.resolve();
  let session: Promise<LibraryCommandSummary> | null = null;
  const readSession = () => {
    session ??= deps.runLibraryCommand(deps.currentAccount(), { kind: "read" });
    // A failed read is asked again by the next command.
    session.catch(() => (session = null));
    return session;
  };
  void readSession().catch(() => undefined);

  const send = async (bookKey: string, command: ProgressCommand, json: string) => {
    try {
      const { accountId } = await readSession();
      const summary = await deps.runLibraryCommand(accountId, command);
      const config = deps.book(bookKey)?.config;
      const position = summary.positions[bookKey];
      const lastReadAt = Number(position?.lastReadAt);
      if (
        config &&
        config.fraction === command.fraction &&
        (config.location ?? null) === command.location &&
        Number.isFinite(lastReadAt) &&
        lastReadAt > 0
      )
        deps.setConfig(bookKey, { progressUpdatedAt: lastReadAt });
    } catch (error) {
      if (lastSent === json) lastSent = null;
      console.error(PROGRESS_SAVE_FAILED_CONSOLE, error);
      // The toast shows the text in the reader's language, not its key.
      deps.showError(i18n.t(PROGRESS_SAVE_FAILED_MESSAGE));
    }
  };

  const removeHook = registerShutdownHook(() => chain);
  return {
    sync(bookKey) {
      const data = deps.book(bookKey);
      const command = progressCommandOf(bookKey, data?.book ?? null, data?.config ?? null);
      if (!command) return chain;
      const json = JSON.stringify(command);
      if (json === lastSent) return chain;
      lastSent = json;
      chain = chain.then(() => send(bookKey, command, json));
      return chain;
    },
    idle: () => chain,
    dispose: removeHook,
  };
}
