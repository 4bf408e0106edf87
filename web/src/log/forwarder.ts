// The log forwarder: inside the shell, entries of the logger, the console and
// uncaught errors are queued (bounded, level-aware eviction) and sent in batches to the native
// session log through `append_diagnostic_logs`; it takes part in the exit hand-shake.
//
// Every queued entry is valid for the native side (names, operation id, size with the
// `sessionId` it adds, no lone surrogate), so a batch is never refused for its content; a batch
// the native side refuses as invalid all the same is dropped (counted), any other failure puts
// it back for the next flush.
import {
  errorCode,
  invokeNative,
  invokeNativeText,
  isDesktopShell,
  listenNative,
  type Unlisten,
} from "../bridge/native";
import { runShutdownHooks } from "../bridge/shutdown";
import {
  LEVEL_WEIGHT,
  MAX_BATCH_BYTES,
  MAX_BATCH_ENTRIES,
  MAX_ENTRY_BYTES,
  makeEntry,
  normalizeEntry,
  passes,
  truncatedEntry,
  wireEntry,
  type LogEntry,
  type LogLevel,
} from "./entry";
import { setLogSink } from "./logger";

export const QUEUE_BUDGET_BYTES = 1_048_576;
export const FLUSH_TIMEOUT_MS = 1500;
export const FLUSH_INTERVAL_MS = 1000;
export const FLUSH_AT_PENDING = 50;
export const LOG_TRANSPORT_FAILED = "LOG_TRANSPORT_FAILED";
export const LOG_FLUSH_TIMEOUT = "LOG_FLUSH_TIMEOUT";
export const DIAGNOSTIC_FLUSH_EVENT = "quorvel://diagnostic-flush";

export interface LogForwarderStatus {
  dropped: number;
  error: string | null;
}

interface Queued {
  seq: number;
  level: LogLevel;
  text: string;
  /** Native serialised bytes plus 1 (its separator in the batch). */
  size: number;
}

/** True when the native side refused a batch for good: a "LOG_INVALID_…" code, or the command
 * bridge's argument error ("invalid args `entries` …", "command … missing required key …"). */
export function isRefusedForGood(error: unknown): boolean {
  const code = errorCode(error);
  if (code !== undefined) return code.startsWith("LOG_INVALID_");
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : "";
  return /^invalid args `/.test(text) || /^command \S+ missing required key /.test(text);
}

function codedError(code: string, message: string): Error & { code: string; retryable: boolean } {
  return Object.assign(new Error(message), { code, retryable: true });
}

export class LogForwarder {
  private pending: Queued[] = [];
  private pendingBytes = 0;
  private inFlightBytes = 0;
  private running: Promise<void> | null = null;
  private nextSeq = 0;
  dropped = 0;
  error: string | null = null;

  get pendingCount(): number {
    return this.pending.length;
  }

  /** Bytes of pending and in-flight entries (bounded by 1 MiB). */
  get queuedBytes(): number {
    return this.pendingBytes + this.inFlightBytes;
  }

  /** Queues an entry: made valid, replaced by its truncated copy when over 8,192 bytes, and
   * admitted within the 1 MiB bound by evicting older entries of lower, then equal or lower
   * level; when nothing can go, the entry itself is dropped. */
  add(entry: LogEntry): void {
    let valid = normalizeEntry(entry);
    let wire = wireEntry(valid);
    if (wire.nativeBytes > MAX_ENTRY_BYTES) {
      valid = truncatedEntry(valid);
      wire = wireEntry(valid);
    }
    const item: Queued = {
      seq: this.nextSeq++,
      level: valid.level,
      text: wire.text,
      size: wire.nativeBytes + 1,
    };
    while (this.pendingBytes + this.inFlightBytes + item.size > QUEUE_BUDGET_BYTES) {
      const weight = LEVEL_WEIGHT[item.level];
      let index = this.pending.findIndex((queued) => LEVEL_WEIGHT[queued.level] < weight);
      if (index < 0) index = this.pending.findIndex((queued) => LEVEL_WEIGHT[queued.level] <= weight);
      if (index < 0) {
        this.dropped += 1;
        return;
      }
      const [removed] = this.pending.splice(index, 1);
      if (removed) this.pendingBytes -= removed.size;
      this.dropped += 1;
    }
    this.pending.push(item);
    this.pendingBytes += item.size;
  }

  /** One flush at a time; sends the entries pending when it started, batch by batch. */
  flush(): Promise<void> {
    if (this.running) return this.running;
    const run = this.run().finally(() => {
      if (this.running === run) this.running = null;
    });
    this.running = run;
    return run;
  }

  private takeBatch(limitSeq: number): Queued[] {
    const batch: Queued[] = [];
    let bytes = 1; // "[" … "]": each entry counts its separator, the last one the "]"
    for (const item of this.pending) {
      if (item.seq >= limitSeq || batch.length >= MAX_BATCH_ENTRIES) break;
      if (batch.length > 0 && bytes + item.size > MAX_BATCH_BYTES) break;
      batch.push(item);
      bytes += item.size;
    }
    return batch;
  }

  private async run(): Promise<void> {
    const limitSeq = this.nextSeq;
    for (;;) {
      const batch = this.takeBatch(limitSeq);
      if (batch.length === 0) return;
      const bytes = batch.reduce((sum, item) => sum + item.size, 0);
      this.pending.splice(0, batch.length);
      this.pendingBytes -= bytes;
      this.inFlightBytes += bytes;
      const args = `{"entries":[${batch.map((item) => item.text).join(",")}],"dropped":${this.dropped}}`;
      try {
        await invokeNativeText("append_diagnostic_logs", args);
        this.inFlightBytes -= bytes;
        this.error = null;
      } catch (error) {
        this.inFlightBytes -= bytes;
        if (isRefusedForGood(error)) {
          this.dropped += batch.length;
          continue;
        }
        this.pending.unshift(...batch);
        this.pendingBytes += bytes;
        this.error = LOG_TRANSPORT_FAILED;
        return;
      }
    }
  }

  /** Two flushes in a row (the second sends what arrived during the first), then the transport
   * error when one is set, against the 1.5 s limit ("LOG_FLUSH_TIMEOUT"). */
  flushWithin(limitMs: number = FLUSH_TIMEOUT_MS): Promise<void> {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const work = this.flush()
      .then(() => this.flush())
      .then(() => {
        if (this.error) throw codedError(this.error, "The diagnostic log could not be sent.");
      });
    const timeout = new Promise<never>((_resolve, reject) => {
      timer = setTimeout(
        () => reject(codedError(LOG_FLUSH_TIMEOUT, "The diagnostic log flush timed out.")),
        limitMs,
      );
    });
    return Promise.race([work, timeout]).finally(() => clearTimeout(timer));
  }
}

let forwarder: LogForwarder | null = null;
let uninstallInstalled: (() => void) | null = null;

/** The page's forwarder, once one was installed. */
export function currentLogForwarder(): LogForwarder | null {
  return forwarder;
}

/** Flushes with the 1,500 ms limit; resolves at once when no forwarder was installed. */
export function flushLogs(): Promise<void> {
  return forwarder ? forwarder.flushWithin(FLUSH_TIMEOUT_MS) : Promise.resolve();
}

/** {dropped, error} of the forwarder (0 and null before one was installed). */
export function logForwarderStatus(): LogForwarderStatus {
  return { dropped: forwarder?.dropped ?? 0, error: forwarder?.error ?? null };
}

const CONSOLE_METHODS = ["debug", "info", "log", "warn", "error"] as const;
type ConsoleMethod = (typeof CONSOLE_METHODS)[number];

function isErrorValue(value: unknown): value is Error {
  return value instanceof Error || Object.prototype.toString.call(value) === "[object Error]";
}

function typeName(value: unknown): string {
  return value === null ? "null" : Array.isArray(value) ? "array" : typeof value;
}

/** The exit hand-shake: shutdown hooks, flush, then always `finish_diagnostic_shutdown`. */
export async function runExitHandshake(): Promise<void> {
  try {
    await runShutdownHooks();
  } catch {
    // The hand-shake goes on.
  }
  try {
    await flushLogs();
  } catch {
    // The hand-shake goes on.
  }
  try {
    await invokeNative("finish_diagnostic_shutdown");
  } catch {
    // Nothing more to do.
  }
}

/**
 * Installs the forwarder once, inside the shell only; returns an uninstall function (a no-op
 * when it did not install).
 */
export function installLogForwarder(): () => void {
  if (uninstallInstalled || typeof window === "undefined" || !isDesktopShell()) return () => {};
  const active = (forwarder ??= new LogForwarder());

  const accept = (entry: LogEntry) => {
    if (!passes(entry.level, "info")) return;
    active.add(entry);
    if (active.error === null && (active.pendingCount >= FLUSH_AT_PENDING || entry.level === "error")) {
      void active.flush();
    }
  };
  const queue = (level: LogLevel, event: string, metadata: unknown) => {
    try {
      accept(makeEntry(level, event, metadata));
    } catch {
      // Never fail the caller.
    }
  };

  let listening = true;
  let stopListening: Unlisten | undefined;
  void listenNative(DIAGNOSTIC_FLUSH_EVENT, () => {
    void runExitHandshake();
  })
    .then((unlisten) => {
      if (listening) stopListening = unlisten;
      else unlisten();
    })
    .catch((error: unknown) => console.error(error));

  setLogSink(accept);

  const originals = new Map<ConsoleMethod, (...args: unknown[]) => void>();
  let inConsole = false;
  for (const method of CONSOLE_METHODS) {
    const original = console[method] as (...args: unknown[]) => void;
    originals.set(method, original);
    console[method] = (...args: unknown[]) => {
      original.apply(console, args);
      if (inConsole) return;
      inConsole = true;
      try {
        queue(method === "log" ? "info" : method, "console.message", {
          arguments: args.slice(0, 50).map((arg) => (isErrorValue(arg) ? arg : { type: typeName(arg) })),
        });
      } finally {
        inConsole = false;
      }
    };
  }

  const onError = (event: ErrorEvent) => {
    queue(
      "error",
      "app.unhandled",
      isErrorValue(event.error) ? event.error : { message: String(event.message ?? "") },
    );
  };
  const onRejection = (event: PromiseRejectionEvent) => {
    const reason: unknown = event.reason;
    queue(
      "error",
      "app.unhandledRejection",
      typeof reason === "object" && reason !== null && !Array.isArray(reason) ? reason : { reason },
    );
  };
  const onVisibility = () => {
    if (document.visibilityState === "hidden") void active.flush();
  };
  window.addEventListener("error", onError);
  window.addEventListener("unhandledrejection", onRejection);
  document.addEventListener("visibilitychange", onVisibility);
  const timer = setInterval(() => void active.flush(), FLUSH_INTERVAL_MS);

  const uninstall = () => {
    if (uninstallInstalled !== uninstall) return;
    uninstallInstalled = null;
    listening = false;
    stopListening?.();
    clearInterval(timer);
    setLogSink(null);
    for (const [method, original] of originals) console[method] = original;
    window.removeEventListener("error", onError);
    window.removeEventListener("unhandledrejection", onRejection);
    document.removeEventListener("visibilitychange", onVisibility);
    void active.flush();
  };
  uninstallInstalled = uninstall;
  return uninstall;
}
