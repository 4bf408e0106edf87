// Counts the arrivals at the reader route. A page that stays mounted while the application leaves
// and comes back (the route change waits for the next page to load) must still open its book
// afresh, so the book's body is keyed by the arrival.
import { NAVIGATION_EVENT } from "@/frame/navigation/navigate";

const READER_PATH = /^\/reader(\/|$)/;
let arrivals = 0;
let onReader = typeof window !== "undefined" && READER_PATH.test(window.location.pathname);
const listeners = new Set<() => void>();

function update(): void {
  const now = READER_PATH.test(window.location.pathname);
  if (now && !onReader) arrivals++;
  onReader = now;
  for (const listener of listeners) listener();
}

if (typeof window !== "undefined") {
  window.addEventListener(NAVIGATION_EVENT, update);
  window.addEventListener("popstate", update);
}

export function subscribeReaderArrivals(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export const readerArrivals = (): number => arrivals;
