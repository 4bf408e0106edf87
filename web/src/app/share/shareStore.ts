// The share entry: which books are being shared and whether the disclaimer comes first. The host
// component renders whatever this store holds; the library and the reader header only call
// `openShare`.
import { create } from "zustand";
import { getLocalCacheItem, setLocalCacheItems } from "@/frame/localCache";
import type { LibraryBook } from "@/store/shelf";

export const NO_SHARE_DUTY_TIP = "noShareDutyTip";

export interface ShareState {
  books: LibraryBook[] | null;
  stage: "disclaimer" | "panel" | null;
  /** A new id for every opening, so a panel of earlier books never finishes into a later one. */
  session: number;
}

export const useShareStore = create<ShareState>(() => ({ books: null, stage: null, session: 0 }));

/** `setOpen` of the share hook: the disclaimer unless the user chose not to see it again. */
export function openShare(books: LibraryBook[]): void {
  if (books.length === 0) return;
  const skip = getLocalCacheItem(NO_SHARE_DUTY_TIP) === true;
  useShareStore.setState((state) => ({
    books,
    stage: skip ? "panel" : "disclaimer",
    session: state.session + 1,
  }));
}

export function agreeToDisclaimer(dontRemind: boolean): void {
  if (dontRemind) setLocalCacheItems({ [NO_SHARE_DUTY_TIP]: true });
  useShareStore.setState({ stage: "panel" });
}

export function closeShare(): void {
  useShareStore.setState({ books: null, stage: null });
}
