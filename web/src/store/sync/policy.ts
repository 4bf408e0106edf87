// The engine's rules for a failed task, as plain functions: what becomes of it and when it runs again.
import type { TaskRecord } from "../types";
import type { SyncError } from "./errors";
import type { Disposition } from "./queue";

const MAX_BACKOFF_MS = 300_000;
const BASE_BACKOFF_MS = 1_000;
const MAX_EXPONENT = 9;
const DOWNLOAD_RETRIES = 3;

/** What a failed send leaves of the task (an uncertain failure of an ambiguous task was not verified). */
export function dispositionOf(task: TaskRecord, error: SyncError): Disposition {
  if (!error.uncertain) {
    if (task.operation === "progress" && error.code === "230005") return "discarded";
    if (task.operation === "book.delete" && error.code === "210002" && singleBook(task)) return "discarded";
  }
  if (task.ambiguous && error.uncertain) return "confirmation";
  if (error.retryable && !(task.operation === "file.download" && task.attempts >= DOWNLOAD_RETRIES))
    return "retry";
  return "failed";
}

function singleBook(task: TaskRecord): boolean {
  const body = task.request?.body;
  return Array.isArray(body) && body.length === 1;
}

/** When a task that failed `attempts` times before runs again: exponential with 20 % jitter below. */
export function backoffDue(now: number, attempts: number, random: number): number {
  const delay = Math.min(MAX_BACKOFF_MS, BASE_BACKOFF_MS * 2 ** Math.min(attempts + 1, MAX_EXPONENT));
  return now + delay * (0.8 + random * 0.2);
}
