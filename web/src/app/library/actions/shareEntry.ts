// Where the share panel plugs in. The library offers "share" only while an entry is registered.
import type { LibraryBook } from "@/store/shelf";

export type ShareEntry = (books: LibraryBook[]) => void;

let entry: ShareEntry | null = null;

export function registerShareEntry(next: ShareEntry | null): void {
  entry = next;
}

export const shareEntry = (): ShareEntry | null => entry;
