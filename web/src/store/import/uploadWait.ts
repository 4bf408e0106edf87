// How long an import waits for its book's upload. The transfer queue keeps every upload until it is
// done, so the import only follows it while it moves: it ends with the upload, fails when the queue
// has put the upload back for a retry (the book then shows a failed upload that can be retried),
// and stops following an upload that has not started within `idleMs` (no engine is sending now;
// the queue sends it later).

export const UPLOAD_IDLE_MS = 10_000;
export const UPLOAD_DEFERRED = "Upload deferred for a retry";

export type TaskState = "pending" | "running" | "retry" | "failed" | "confirmation" | "gone";

export interface UploadWatch {
  /** Resolves when the upload completes; rejects when it fails for good. */
  done: Promise<unknown>;
  /** The queued task's state now. */
  state: () => Promise<TaskState>;
  /** Calls back on every change of the database; returns the unsubscriber. */
  subscribe: (changed: () => void) => () => void;
}

export function followUpload(
  watch: UploadWatch,
  { idleMs = UPLOAD_IDLE_MS, pollMs = 1_000 } = {},
): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    let settled = false;
    let started = false;
    const finish = (error?: Error) => {
      if (settled) return;
      settled = true;
      unsubscribe();
      clearInterval(poll);
      clearTimeout(idle);
      if (error) reject(error);
      else resolve();
    };
    const check = async () => {
      const state = await watch.state().catch(() => "gone" as const);
      if (state === "running") started = true;
      if (state === "retry") finish(new Error(UPLOAD_DEFERRED));
    };
    const unsubscribe = watch.subscribe(() => void check());
    const poll = setInterval(() => void check(), pollMs);
    const idle = setTimeout(() => {
      if (!started) finish();
    }, idleMs);
    watch.done.then(
      () => finish(),
      (error: unknown) => finish(error instanceof Error ? error : new Error(String(error))),
    );
    void check();
  });
}
