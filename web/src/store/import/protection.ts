// The import's protection: while a batch runs, the files it holds and the books waiting for the
// service's conversion are written as the "protection" checkpoint of the current database, so
// that a pull arriving meanwhile defers its remote changes of those books.
import { logger } from "@/log";
import { runTransaction } from "../database";
import { protectionWriter, type Protection } from "../sync/lifecycle";
import { importStore, isWaitingForConversion, type ImportState } from "./importStore";

function protectionOf(state: ImportState): Protection {
  return {
    hashes: [...state.importingBatchHashes],
    converting: state.importingBooks
      .filter((entry) => entry.bookId !== undefined && isWaitingForConversion(entry))
      .map((entry) => entry.bookId as string),
  };
}

/** Keeps the checkpoint in step with the import progress; returns the end of that. */
export function protectImport(database: string): () => void {
  const write = protectionWriter((value) =>
    runTransaction(database, "checkpoints", "readwrite", (tx) =>
      tx.objectStore("checkpoints").put({ id: "protection", value }),
    ).then(() => undefined),
  );
  // Writes run one after another, so the last progress is the one that stays.
  let chain = Promise.resolve();
  const follow = (state: ImportState) => {
    const value = protectionOf(state);
    chain = chain
      .then(() => write(value))
      .catch((error: unknown) => logger.warn("import.protection.write_failed", { message: String(error) }));
  };
  follow(importStore.getState());
  return importStore.subscribe(follow);
}
