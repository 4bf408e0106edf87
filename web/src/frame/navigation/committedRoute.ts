// The committed-route record: the pathname of the page whose content was last
// committed to the screen, or none; one module-level slot with a subscriber set.
import { useSyncExternalStore } from "react";

let committed: string | null = null;
const subscribers = new Set<() => void>();

export function getCommittedRoute(): string | null {
  return committed;
}

function notify(): void {
  for (const subscriber of Array.from(subscribers)) {
    try {
      subscriber();
    } catch (error) {
      console.error(error);
    }
  }
}

export function setCommittedRoute(pathname: string): void {
  committed = pathname;
  notify();
}

// Clears the record only when it still holds `pathname`.
export function clearCommittedRoute(pathname: string): void {
  if (committed !== pathname) return;
  committed = null;
  notify();
}

export function subscribeCommittedRoute(subscriber: () => void): () => void {
  subscribers.add(subscriber);
  return () => {
    subscribers.delete(subscriber);
  };
}

export function useCommittedRoute(): string | null {
  return useSyncExternalStore(subscribeCommittedRoute, getCommittedRoute, getCommittedRoute);
}
