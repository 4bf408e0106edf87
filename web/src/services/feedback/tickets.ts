// The drawer's data for one account: the ticket list (paged, fetched in the background once a
// user is signed in, reloaded when the unread total changes) and the messages of the ticket on
// show (paged, revalidated when the drawer opens on an old load or after the unread total rose).
// No DOM and no React: the drawer subscribes and renders.
import { MESSAGE_PAGE_SIZE, TICKET_PAGE_SIZE } from "./api";
import { mergeMessages, type FeedbackMessage, type FeedbackTicket, type Page } from "./messages";

export const BACKGROUND_FETCH_DELAY_MS = 1_500;
/** A patch of a ticket without unread replies reloads the list only when it is older than this. */
export const TICKET_RELOAD_STALE_MS = 10_000;
/** Opening the drawer reads the shown ticket's messages again when they are older than this. */
export const MESSAGE_REVALIDATE_MS = 3_000;
/** After a submission, how many pages past the known ones are read for the new messages. */
export const NEWEST_PAGES_AFTER_SUBMIT = 3;

export interface TicketListState {
  items: FeedbackTicket[];
  page: number;
  hasMore: boolean;
  /** Whether any load has answered. */
  loaded: boolean;
}

export interface TicketListDeps {
  load(page: number, size: number): Promise<Page<FeedbackTicket>>;
  /** Every load tells the unread counter to look again. */
  refreshUnread(): void;
  now(): number;
}

function store<S>(initial: S) {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    set(next: S) {
      state = next;
      for (const listener of listeners) listener();
    },
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
}

export function createTicketList(deps: TicketListDeps) {
  const state = store<TicketListState>({ items: [], page: 0, hasMore: false, loaded: false });
  // A reload of page 1 outdates every load started before it.
  let generation = 0;
  let lastReloadAt = Number.NEGATIVE_INFINITY;
  let more: Promise<void> | null = null;

  async function firstPage(): Promise<Page<FeedbackTicket> | null> {
    const mine = ++generation;
    lastReloadAt = deps.now();
    const page = await deps.load(1, TICKET_PAGE_SIZE);
    deps.refreshUnread();
    return mine === generation ? page : null;
  }

  /** Reloads page 1 and replaces the list. */
  async function refresh(): Promise<void> {
    const page = await firstPage();
    if (page) state.set({ items: page.items, page: 1, hasMore: page.hasMore, loaded: true });
  }

  /** The next page, appended without the ids already listed. */
  function loadMore(): Promise<void> {
    const { page, hasMore, loaded } = state.get();
    if (!loaded || !hasMore) return Promise.resolve();
    more ??= (async () => {
      const mine = generation;
      const next = await deps.load(page + 1, TICKET_PAGE_SIZE);
      deps.refreshUnread();
      if (mine !== generation) return;
      const known = state.get();
      const ids = new Set(known.items.map((ticket) => ticket.ticketId));
      state.set({
        items: [...known.items, ...next.items.filter((ticket) => !ids.has(ticket.ticketId))],
        page: page + 1,
        hasMore: next.hasMore,
        loaded: true,
      });
    })().finally(() => {
      more = null;
    });
    return more;
  }

  /** Sets a ticket's unread count here; when it had unread replies, or the list is old, page 1 is
   * read again and put in front, replacing the same ids. */
  async function patchUnread(ticketId: string, unreadCount: number): Promise<void> {
    const known = state.get();
    const ticket = known.items.find((item) => item.ticketId === ticketId);
    if (!ticket) return;
    const hadUnread = ticket.unreadCount > 0;
    state.set({
      ...known,
      items: known.items.map((item) => (item.ticketId === ticketId ? { ...item, unreadCount } : item)),
    });
    if (!hadUnread && deps.now() - lastReloadAt <= TICKET_RELOAD_STALE_MS) return;
    const page = await firstPage();
    if (!page) return;
    const fresh = new Set(page.items.map((item) => item.ticketId));
    const current = state.get();
    state.set({
      ...current,
      items: [...page.items, ...current.items.filter((item) => !fresh.has(item.ticketId))],
      loaded: true,
    });
  }

  return { getState: state.get, subscribe: state.subscribe, refresh, loadMore, patchUnread };
}

export type TicketList = ReturnType<typeof createTicketList>;

export interface IdleScheduler {
  requestIdleCallback?: (callback: () => void) => number;
  cancelIdleCallback?: (handle: number) => void;
  setTimeout(callback: () => void, ms: number): number;
  clearTimeout(handle: number): void;
}

/** Runs `task` when the browser is idle, or after 1,500 ms where it cannot say; returns the cancel. */
export function whenIdle(task: () => void, scheduler: IdleScheduler): () => void {
  const { requestIdleCallback, cancelIdleCallback } = scheduler;
  if (requestIdleCallback && cancelIdleCallback) {
    const handle = requestIdleCallback(task);
    return () => cancelIdleCallback(handle);
  }
  const handle = scheduler.setTimeout(task, BACKGROUND_FETCH_DELAY_MS);
  return () => scheduler.clearTimeout(handle);
}

export interface MessageThreadState {
  ticketId: string | null;
  /** Display entries, merged. */
  items: FeedbackMessage[];
  page: number;
  hasMore: boolean;
}

export interface MessageThreadDeps {
  load(ticketId: string, page: number, size: number): Promise<Page<FeedbackMessage>>;
  now(): number;
}

const flatCount = (items: readonly FeedbackMessage[]) =>
  items.reduce((count, item) => count + 1 + (item.subContent?.length ?? 0), 0);

export function createMessageThread(deps: MessageThreadDeps) {
  const empty: MessageThreadState = { ticketId: null, items: [], page: 0, hasMore: false };
  const state = store<MessageThreadState>(empty);
  let generation = 0;
  let loadedAt = Number.NEGATIVE_INFINITY;
  // Bumped when the service tells of news: a load asked for before that never counts as recent.
  let staleness = 0;

  // Runs one load for the ticket on show; its answer is dropped when another ticket or a newer
  // first page took over meanwhile.
  async function read(
    ticketId: string,
    page: number,
    apply: (known: MessageThreadState, answer: Page<FeedbackMessage>) => MessageThreadState,
  ): Promise<boolean> {
    const mine = page === 1 ? ++generation : generation;
    const asked = staleness;
    const answer = await deps.load(ticketId, page, MESSAGE_PAGE_SIZE);
    if (mine !== generation || state.get().ticketId !== ticketId) return false;
    loadedAt = asked === staleness ? deps.now() : Number.NEGATIVE_INFINITY;
    state.set(apply(state.get(), answer));
    return answer.hasMore;
  }

  /** Shows `ticketId`: another ticket starts from page 1; the same one is read again when its last
   * load is older than 3 s (or `force`), and fresh ids replace the list. */
  async function show(ticketId: string, { force = false } = {}): Promise<void> {
    const same = state.get().ticketId === ticketId;
    if (same && !force && deps.now() - loadedAt <= MESSAGE_REVALIDATE_MS) return;
    if (!same) {
      generation += 1;
      loadedAt = Number.NEGATIVE_INFINITY;
      state.set({ ...empty, ticketId });
    }
    await read(ticketId, 1, (known, answer) => {
      const ids = new Set(
        known.items.flatMap((item) => [item, ...(item.subContent ?? [])]).map((m) => m.messageId),
      );
      const fresh = !same || answer.items.some((message) => !ids.has(message.messageId));
      if (!fresh) return known;
      return { ticketId, items: mergeMessages([], answer.items), page: 1, hasMore: answer.hasMore };
    });
  }

  /** The next page, merged into the known entries. */
  async function loadMore(): Promise<void> {
    const { ticketId, page, hasMore } = state.get();
    if (!ticketId || !hasMore) return;
    await read(ticketId, page + 1, (known, answer) => ({
      ...known,
      items: mergeMessages(known.items, answer.items),
      page: Math.max(known.page, page + 1),
      hasMore: answer.hasMore,
    }));
  }

  /** After a submission: reads up to three pages from the one after the known messages and
   * merges what they bring. */
  async function appendNewest(): Promise<void> {
    const ticketId = state.get().ticketId;
    if (!ticketId) return;
    let page = Math.floor(flatCount(state.get().items) / MESSAGE_PAGE_SIZE) + 1;
    for (let count = 0; count < NEWEST_PAGES_AFTER_SUBMIT; count += 1, page += 1) {
      const from = page;
      const hasMore = await read(ticketId, from, (known, answer) => ({
        ...known,
        items: mergeMessages(known.items, answer.items),
        page: Math.max(known.page, from),
        hasMore: answer.hasMore,
      }));
      if (!hasMore) return;
    }
  }

  /** The unread total rose: the messages known may lack the new replies, so the next `show`
   * reads again however recent the last load. */
  function markStale(): void {
    staleness += 1;
    loadedAt = Number.NEGATIVE_INFINITY;
  }

  function clear(): void {
    generation += 1;
    loadedAt = Number.NEGATIVE_INFINITY;
    state.set(empty);
  }

  return { getState: state.get, subscribe: state.subscribe, show, loadMore, appendNewest, markStale, clear };
}

export type MessageThread = ReturnType<typeof createMessageThread>;
