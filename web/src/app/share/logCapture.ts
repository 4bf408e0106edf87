// The landing page's log console reads the page logger's entries from here: while captured, every
// entry goes on to the sink it was meant for and a copy stays in a bounded list.
import { setLogSink, type LogEntry } from "@/log";
import { currentLogSink } from "@/log/logger";

export const CAPTURED_ENTRIES = 500;

export interface LogCapture {
  entries: () => readonly LogEntry[];
  subscribe: (listener: () => void) => () => void;
  stop: () => void;
}

export function captureLogs(limit = CAPTURED_ENTRIES): LogCapture {
  let entries: LogEntry[] = [];
  const listeners = new Set<() => void>();
  const previous = currentLogSink();
  const sink = (entry: LogEntry) => {
    previous(entry);
    entries = [...entries.slice(-(limit - 1)), entry];
    for (const listener of listeners) listener();
  };
  setLogSink(sink);
  return {
    entries: () => entries,
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    // Another sink installed meanwhile stays.
    stop: () => {
      if (currentLogSink() === sink) setLogSink(previous);
      listeners.clear();
    },
  };
}
