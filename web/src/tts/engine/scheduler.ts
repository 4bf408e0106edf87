// One synthesis stream at a time, in arrival order, and the hold on text submission: while
// submission is suspended no new stream starts and no request is sent, but streams already sent
// keep receiving.

export interface StreamEntry {
  readonly id: number;
  readonly queuedAt: number;
  readonly controller: AbortController;
}

interface Pending {
  entry: StreamEntry;
  start(): void;
  drop(): void;
}

export const STREAM_CANCELLED = "Stream cancelled";

function abortError(message: string): Error {
  return Object.assign(new Error(message), { name: "AbortError" });
}

export class SynthesisStreamScheduler {
  private sequence = 0;
  private active: StreamEntry | null = null;
  private readonly pending: Pending[] = [];
  private suspended = false;
  private readonly submissionWaiters = new Set<() => void>();

  constructor(
    private readonly onActiveAbort: () => void = () => undefined,
    private readonly now: () => number = Date.now,
  ) {}

  get isSuspended(): boolean {
    return this.suspended;
  }

  get activeEntry(): StreamEntry | null {
    return this.active;
  }

  /** Resolves with the entry once it is the active one; rejects when cancelled first. */
  acquire(signal?: AbortSignal): Promise<StreamEntry> {
    const controller = new AbortController();
    const entry: StreamEntry = { id: ++this.sequence, queuedAt: this.now(), controller };
    const follow = () => controller.abort(signal?.reason);
    if (signal?.aborted) follow();
    else signal?.addEventListener("abort", follow, { once: true });
    return new Promise((resolve, reject) => {
      const item: Pending = {
        entry,
        start: () => {
          this.active = entry;
          controller.signal.addEventListener("abort", () => this.active === entry && this.onActiveAbort(), {
            once: true,
          });
          resolve(entry);
        },
        drop: () => reject(abortError(STREAM_CANCELLED)),
      };
      controller.signal.addEventListener(
        "abort",
        () => {
          const at = this.pending.indexOf(item);
          if (at < 0) return;
          this.pending.splice(at, 1);
          item.drop();
        },
        { once: true },
      );
      if (controller.signal.aborted) return item.drop();
      this.pending.push(item);
      this.startNext();
    });
  }

  release(entry: StreamEntry): void {
    if (this.active !== entry) return;
    this.active = null;
    this.startNext();
  }

  suspend(): void {
    this.suspended = true;
  }

  resume(): void {
    this.suspended = false;
    for (const wake of [...this.submissionWaiters]) wake();
    this.submissionWaiters.clear();
    this.startNext();
  }

  /** Resolves at once while submission is allowed, else when it is resumed or the signal aborts. */
  waitForSubmission(signal?: AbortSignal): Promise<void> {
    if (!this.suspended) return Promise.resolve();
    if (signal?.aborted) return Promise.reject(abortError(STREAM_CANCELLED));
    return new Promise((resolve, reject) => {
      const wake = () => {
        signal?.removeEventListener("abort", stop);
        resolve();
      };
      const stop = () => {
        this.submissionWaiters.delete(wake);
        reject(abortError(STREAM_CANCELLED));
      };
      this.submissionWaiters.add(wake);
      signal?.addEventListener("abort", stop, { once: true });
    });
  }

  /** Aborts every pending entry and the active one. */
  cancel(): void {
    for (const item of this.pending.splice(0)) {
      item.entry.controller.abort();
      item.drop();
    }
    this.active?.controller.abort();
  }

  private startNext(): void {
    if (this.active || this.suspended) return;
    const next = this.pending.shift();
    next?.start();
  }
}
