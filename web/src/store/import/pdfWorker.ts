// One renderer worker for the PDFs of an import batch: starting a worker for each PDF (to read its
// metadata and draw its first page) cost more than the rest of its import.
import { createSharedPdfWorker, type SharedPdfWorker } from "@/engine";

let shared: Promise<SharedPdfWorker> | null = null;
let users = 0;

/** Runs `work` with the shared worker available; the last one out ends the worker. */
export async function withImportPdfWorker<T>(work: () => Promise<T>): Promise<T> {
  users += 1;
  try {
    return await work();
  } finally {
    users -= 1;
    if (users === 0 && shared) {
      const ending = shared;
      shared = null;
      ending.then((worker) => worker.destroy()).catch(() => undefined);
    }
  }
}

/** The batch's worker, started with its first PDF; none outside a batch (the book then starts its own). */
export function importPdfWorker(): Promise<SharedPdfWorker> | null {
  if (users === 0) return null;
  shared ??= createSharedPdfWorker();
  return shared;
}
