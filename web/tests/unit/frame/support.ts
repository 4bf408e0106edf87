// Helpers of the frame's unit tests: captured log entries and the page's location.
import { act, cleanup } from "@testing-library/react";
import { afterEach, expect } from "vitest";
import { setLogSink, type LogEntry } from "@/log";

afterEach(() => {
  cleanup();
  setLogSink(null);
  window.history.replaceState(null, "", "/");
});

export interface CapturedLogs {
  entries: LogEntry[];
  events: () => string[];
  of: (event: string) => LogEntry[];
}

export function captureLogs(): CapturedLogs {
  const entries: LogEntry[] = [];
  setLogSink((entry) => entries.push(entry));
  return {
    entries,
    events: () => entries.map((entry) => entry.event),
    of: (event) => entries.filter((entry) => entry.event === event),
  };
}

export function setPath(path: string): void {
  window.history.replaceState(null, "", path);
}

// Lets real asynchronous work (module loading, a fake shell's answers) run until `check` holds,
// for 40 s at most (a first lazy page pulls in most of the component library, which takes seconds on
// a loaded machine); works under fake timers that leave `setImmediate` alone.
export async function settle(check: () => boolean): Promise<void> {
  const deadline = performance.now() + 40_000;
  while (!check() && performance.now() < deadline) {
    await act(async () => {
      await new Promise((resolve) => setImmediate(resolve));
    });
  }
  expect(check()).toBe(true);
}
