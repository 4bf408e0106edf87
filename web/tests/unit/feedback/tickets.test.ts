import { afterEach, describe, expect, it, vi } from "vitest";
import type { FeedbackMessage, FeedbackTicket, Page } from "@/services/feedback/messages";
import { createMessageThread, createTicketList, whenIdle } from "@/services/feedback/tickets";

const ticket = (ticketId: string, unreadCount = 0): FeedbackTicket => ({
  ticketId,
  question: ticketId,
  status: "OPEN",
  unreadCount,
  createdAt: 0,
  updatedAt: 0,
  lastMessageTime: 0,
});
const text = (messageId: string, hour: number): FeedbackMessage => ({
  messageId,
  clientSendTime: 1_700_000_000_000 + hour * 3_600_000,
  type: "TXT",
  content: { txt: messageId },
  senderType: "USER",
});
const pageOf = <T>(items: T[], page: number, hasMore = false): Page<T> => ({
  items,
  totalCount: items.length,
  page,
  size: 10,
  hasMore,
});

// A load whose answers the test releases one by one, in any order.
function deferredLoads<T>() {
  const pending: { args: unknown[]; resolve: (page: Page<T>) => void }[] = [];
  const load = vi.fn(
    (...args: unknown[]) => new Promise<Page<T>>((resolve) => pending.push({ args, resolve })),
  );
  return { load, pending };
}

const ids = (items: { ticketId?: string; messageId?: string }[]) =>
  items.map((item) => item.ticketId ?? item.messageId);

afterEach(() => {
  vi.useRealTimers();
});

describe("ticket list", () => {
  it("pages without repeats, refreshes replace the list, every load refreshes the counter, and an outdated page is dropped", async () => {
    const pages: Record<number, Page<FeedbackTicket>> = {
      1: pageOf([ticket("a"), ticket("b")], 1, true),
      2: pageOf([ticket("b"), ticket("c")], 2, true),
    };
    const refreshUnread = vi.fn();
    const list = createTicketList({
      load: async (page) => pages[page] ?? pageOf([], page),
      refreshUnread,
      now: () => 0,
    });
    await list.loadMore();
    expect(list.getState().loaded).toBe(false);
    await list.refresh();
    await list.loadMore();
    expect(ids(list.getState().items)).toEqual(["a", "b", "c"]);
    expect(refreshUnread).toHaveBeenCalledTimes(2);
    pages[1] = pageOf([ticket("z")], 1);
    await list.refresh();
    expect(ids(list.getState().items)).toEqual(["z"]);
    expect(list.getState()).toMatchObject({ page: 1, hasMore: false });

    const { load, pending } = deferredLoads<FeedbackTicket>();
    const racing = createTicketList({ load, refreshUnread, now: () => 0 });
    const first = racing.refresh();
    pending[0]!.resolve(pageOf([ticket("a")], 1, true));
    await first;
    const more = racing.loadMore();
    const reload = racing.refresh();
    pending[2]!.resolve(pageOf([ticket("new")], 1, true));
    await reload;
    pending[1]!.resolve(pageOf([ticket("old-page-2")], 2));
    await more;
    expect(ids(racing.getState().items)).toEqual(["new"]);
  });

  it.each([
    ["a ticket with unread replies", 2, 1_000, true],
    ["a read ticket on a fresh list", 0, 10_000, false],
    ["a read ticket on a list older than 10 s", 0, 10_001, true],
  ])("patching %s: reload of page 1 in front is %s", async (_name, unread, age, reloads) => {
    let now = 0;
    const pages = [pageOf([ticket("a", unread), ticket("b"), ticket("c")], 1)];
    const load = vi.fn(async () => pages.shift() ?? pageOf([ticket("n"), ticket("b", 4)], 1));
    const list = createTicketList({ load, refreshUnread: () => undefined, now: () => now });
    await list.refresh();
    now = age;
    await list.patchUnread("a", 0);
    expect(load).toHaveBeenCalledTimes(reloads ? 2 : 1);
    const items = list.getState().items;
    if (reloads) {
      expect(ids(items)).toEqual(["n", "b", "a", "c"]);
      expect(items.find((item) => item.ticketId === "b")?.unreadCount).toBe(4);
    } else {
      expect(ids(items)).toEqual(["a", "b", "c"]);
    }
    expect(items.find((item) => item.ticketId === "a")?.unreadCount).toBe(0);
  });
});

describe("background fetch scheduling", () => {
  it("waits for the browser's idle callback where there is one, else 1,500 ms; cancelling stops it", () => {
    vi.useFakeTimers();
    const scheduler = {
      setTimeout: (callback: () => void, ms: number) => window.setTimeout(callback, ms),
      clearTimeout: (handle: number) => window.clearTimeout(handle),
    };
    const task = vi.fn();
    whenIdle(task, scheduler);
    vi.advanceTimersByTime(1_499);
    expect(task).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(task).toHaveBeenCalledTimes(1);
    whenIdle(task, scheduler)();
    vi.advanceTimersByTime(5_000);
    expect(task).toHaveBeenCalledTimes(1);

    const idle: (() => void)[] = [];
    const cancel = vi.fn();
    whenIdle(task, {
      ...scheduler,
      requestIdleCallback: (callback) => idle.push(callback),
      cancelIdleCallback: cancel,
    })();
    expect(cancel).toHaveBeenCalledWith(1);
    whenIdle(task, {
      ...scheduler,
      requestIdleCallback: (callback) => idle.push(callback),
      cancelIdleCallback: cancel,
    });
    vi.advanceTimersByTime(5_000);
    expect(task).toHaveBeenCalledTimes(1);
    idle[1]!();
    expect(task).toHaveBeenCalledTimes(2);
  });
});

describe("message thread", () => {
  it("revalidates the shown ticket only after 3 s (or when forced); only new ids replace the list", async () => {
    let now = 0;
    const answers: FeedbackMessage[][] = [[text("m1", 0)], [text("m1", 0)], [text("m1", 0), text("m2", 1)]];
    const load = vi.fn(async (_id: string, page: number) => pageOf(answers.shift() ?? [], page));
    const thread = createMessageThread({ load, now: () => now });
    await thread.show("T");
    const first = thread.getState().items;
    now = 3_000;
    await thread.show("T");
    expect(load).toHaveBeenCalledTimes(1);
    now = 3_001;
    await thread.show("T");
    expect(load).toHaveBeenCalledTimes(2);
    expect(thread.getState().items).toBe(first);
    await thread.show("T", { force: true });
    expect(ids(thread.getState().items)).toEqual(["m1", "m2"]);
  });

  it("a rise of the unread total outdates the known messages, and a load asked for before it", async () => {
    const { load, pending } = deferredLoads<FeedbackMessage>();
    const thread = createMessageThread({ load, now: () => 0 });
    const shows = [thread.show("T")];
    pending[0]!.resolve(pageOf([text("m1", 0)], 1));
    await shows[0];
    await thread.show("T");
    expect(load).toHaveBeenCalledTimes(1);
    thread.markStale();
    shows.push(thread.show("T"));
    expect(load).toHaveBeenCalledTimes(2);
    // Another reply while that read is on its way: its answer does not count as recent.
    thread.markStale();
    pending[1]!.resolve(pageOf([text("m1", 0)], 1));
    await shows[1];
    shows.push(thread.show("T"));
    expect(load).toHaveBeenCalledTimes(3);
    pending[2]!.resolve(pageOf([text("m1", 0), text("m2", 1)], 1));
    await shows[2];
    expect(ids(thread.getState().items)).toEqual(["m1", "m2"]);
    await thread.show("T");
    expect(load).toHaveBeenCalledTimes(3);
  });

  it("an answer for a ticket no longer shown is dropped", async () => {
    const { load, pending } = deferredLoads<FeedbackMessage>();
    const thread = createMessageThread({ load, now: () => 0 });
    const old = thread.show("A");
    const shown = thread.show("B");
    pending[1]!.resolve(pageOf([text("b1", 0)], 1));
    pending[0]!.resolve(pageOf([text("a1", 0)], 1));
    await Promise.all([old, shown]);
    expect(thread.getState()).toMatchObject({ ticketId: "B", page: 1 });
    expect(ids(thread.getState().items)).toEqual(["b1"]);
  });

  it.each([
    ["a full known page reads on from page 2", 10, [true, true, true], [2, 3, 4]],
    ["a part page reads it again", 15, [false], [2]],
    ["stops at the last page", 3, [true, false], [1, 2]],
  ])("after a submission: %s, three pages at most", async (_name, known, more, expectedPages) => {
    const messages = Array.from({ length: known }, (_, i) => text(`k${i}`, i));
    const load = vi.fn(async (_id: string, page: number, _size: number) => {
      if (load.mock.calls.length === 1) return pageOf(messages, page, true);
      return pageOf([text(`p${page}`, 100 + page)], page, more[load.mock.calls.length - 2] ?? false);
    });
    const thread = createMessageThread({ load, now: () => 0 });
    await thread.show("T");
    await thread.appendNewest();
    expect(load.mock.calls.slice(1).map(([, page, size]) => [page, size])).toEqual(
      expectedPages.map((page) => [page, 10]),
    );
    expect(ids(thread.getState().items).slice(known)).toEqual(expectedPages.map((page) => `p${page}`));
  });
});
