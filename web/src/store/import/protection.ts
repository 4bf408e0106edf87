// The import's protection: while a batch runs, the hashes of its files and the books waiting for
// the service's conversion are kept as the "protection" checkpoint of the sync session's
// database, so that a pull landing meanwhile defers its remote changes of those books.
import { logger } from "@/log";
import { runTransaction } from "../database";
import { protectionWriter, type Protection } from "../sync/lifecycle";
import { importStore, type ImportState } from "./importStore";

export function protectionOf(state: ImportState): Protection {
  return {
    hashes: [...state.importingBatchHashes],
    converting: state.importingNeedTransBooks
      .map((book) => book.bookId)
      .filter((bookId): bookId is string => typeof bookId === "string" && bookId !== ""),
  };
}

/**
 * Keeps the checkpoint of `database` in step with the import progress until the returned end is
 * called. After the end nothing more is written, not even a change queued before it: the session
 * that asked for it is over, and its database may be about to be deleted.
 */
export function protectImport(database: string): () => void {
  let ended = false;
  const write = protectionWriter(async (value) => {
    if (ended) return;
    await runTransaction(database, "checkpoints", "readwrite", (tx) =>
      tx.objectStore("checkpoints").put({ id: "protection", value }),
    );
  });
  // One write at a time, in the order of the changes, so the latest progress is the one kept.
  let chain = Promise.resolve();
  const follow = (state: ImportState) => {
    const value = protectionOf(state);
    chain = chain
      .then(() => write(value))
      .catch((error: unknown) => logger.warn("import.protection_failed", { error: String(error) }));
  };
  follow(importStore.getState());
  const unsubscribe = importStore.subscribe(follow);
  return () => {
    ended = true;
    unsubscribe();
  };
}
