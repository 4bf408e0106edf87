import { logger } from "@/log";

// The most files one import request takes.
export const IMPORT_FILE_LIMIT = 20;

/** True (and logged) for a batch of more files than one import takes; the caller shows the refusal. */
export function isOverFileLimit(count: number): boolean {
  if (count <= IMPORT_FILE_LIMIT) return false;
  logger.warn("import.batch.refused", { count, limit: IMPORT_FILE_LIMIT });
  return true;
}
