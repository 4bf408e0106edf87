// The page-wide logger: levels, dotted event names, redacted and sanitised
// entries handed to one replaceable sink. Never throws.
import { makeEntry, passes, type LogEntry, type LogLevel, type LogThreshold } from "./entry";

export type LogSink = (entry: LogEntry) => void;
export type LogMetadata = Record<string, unknown>;

export interface Logger {
  debug(event: string, metadata?: LogMetadata): void;
  info(event: string, metadata?: LogMetadata): void;
  warn(event: string, metadata?: LogMetadata): void;
  error(event: string, metadata?: LogMetadata): void;
}

/** The logger's threshold: debug entries are discarded. */
export const LOGGER_THRESHOLD: LogThreshold = "info";

const CONSOLE_METHOD: Record<LogLevel, "debug" | "info" | "warn" | "error"> = {
  debug: "debug",
  info: "info",
  warn: "warn",
  error: "error",
};

/** The default sink: the entry's JSON on the console. */
export const consoleSink: LogSink = (entry) => {
  console[CONSOLE_METHOD[entry.level]](JSON.stringify(entry));
};

let sink: LogSink = consoleSink;

/** Replaces the sink that receives finished entries; none restores the console sink. */
export function setLogSink(next?: LogSink | null): void {
  sink = next ?? consoleSink;
}

/** The sink in use. */
export function currentLogSink(): LogSink {
  return sink;
}

/** Makes an entry (when `level` passes the threshold) and hands it to the sink; never throws. */
export function emitLog(level: LogLevel, event: string, metadata?: unknown): void {
  try {
    if (!passes(level, LOGGER_THRESHOLD)) return;
    sink(makeEntry(level, event, metadata));
  } catch {
    // A logger never fails its caller.
  }
}

export const logger: Logger = Object.freeze({
  debug: (event: string, metadata?: LogMetadata) => emitLog("debug", event, metadata),
  info: (event: string, metadata?: LogMetadata) => emitLog("info", event, metadata),
  warn: (event: string, metadata?: LogMetadata) => emitLog("warn", event, metadata),
  error: (event: string, metadata?: LogMetadata) => emitLog("error", event, metadata),
});
