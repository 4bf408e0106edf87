// Rules of the batch bar and the pin action: what a selection may do, and the pin times that keep
// a pinned selection in its order.
import { isSampleBook } from "../sync/shelfRules";
import { isGroup, type LibraryBook, type ShelfItem } from "./types";

export const SHARE_LIMIT = 20;
export const SHARE_LIMIT_KEY = "openShareLimit";

export interface BatchAbilities {
  count: number;
  canMove: boolean;
  canCover: boolean;
  canShare: boolean;
  /** Pin (false) or unpin (true) is offered: unpin when every pinnable item is pinned. */
  unpin: boolean;
  canPin: boolean;
  canDelete: boolean;
}

const books = (items: readonly ShelfItem[]) => items.filter((item): item is LibraryBook => !isGroup(item));

export function batchAbilities(
  items: readonly ShelfItem[],
  options: { shareLimitLifted: boolean; canShareAtAll: boolean },
): BatchAbilities {
  const selectedBooks = books(items);
  const hasGroup = selectedBooks.length !== items.length;
  const pinnable = items.filter((item) => isGroup(item) || !isSampleBook(item));
  const withinLimit = options.shareLimitLifted || items.length <= SHARE_LIMIT;
  return {
    count: items.length,
    canMove: selectedBooks.length > 0,
    canCover:
      !hasGroup &&
      selectedBooks.length === 1 &&
      !selectedBooks[0]!.sourceBookId &&
      !isSampleBook(selectedBooks[0]),
    canShare:
      options.canShareAtAll &&
      items.length > 0 &&
      withinLimit &&
      !selectedBooks.some((book) => isSampleBook(book)),
    unpin: pinnable.length > 0 && pinnable.every((item) => Boolean(item.pinned)),
    canPin: pinnable.length > 0,
    canDelete: items.length > 0,
  };
}

export interface PinChange {
  item: ShelfItem;
  pinned: boolean;
  pinTime: number;
}

/**
 * Pinning n items at time t gives the first selected t + n, the last t + 1, so that they keep
 * the selection's order at the top. Unpinning uses 0. Sample books are skipped.
 */
export function pinChanges(items: readonly ShelfItem[], pinned: boolean, now: number): PinChange[] {
  const pinnable = items.filter((item) => isGroup(item) || !isSampleBook(item));
  const count = pinnable.length;
  return pinnable.map((item, position) => ({
    item,
    pinned,
    pinTime: pinned ? now + (count - position) : 0,
  }));
}
