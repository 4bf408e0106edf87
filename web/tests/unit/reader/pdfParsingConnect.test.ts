import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  connectPdfParsing,
  MARKDOWN_CACHE_UPDATED,
  READING_PREPARE,
  readingPageOf,
  relocatedPage,
  type ParsingHost,
} from "@/reader/pdf/parsing/connect";
import { FOLLOW_DELAY_MS } from "@/reader/pdf/parsing/session";
import type { PageWindow } from "@/reader/pdf/parsing/windows";

const done = (taskId: string, pages: number[]) => ({
  task_id: taskId,
  status: "done",
  stage: "base",
  middle_json: { pdf_info: pages.map((p) => ({ page_idx: p, page_size: [1, 1], para_blocks: [] })) },
});

function world(options: { guest?: boolean; brief?: { code: string; present: boolean } | Error } = {}) {
  const creates: string[] = [];
  const cancels: string[] = [];
  const handed: number[] = [];
  const emitted: string[] = [];
  const listeners = new Map<string, Set<(detail: Record<string, unknown>) => void>>();
  let closeWindow: (() => void) | null = null;
  let requester: ((page: number) => void) | null = null;
  let stream: { onData(data: unknown): void; onError(): void } | null = null;
  let streamsClosed = 0;
  let briefCalls = 0;
  let tasks = 0;
  const host: ParsingHost = {
    bookKey: "book-1",
    book: {
      setPdfParagraphPages: (pages) => handed.push(...pages.map((p) => (p as { page_idx: number }).page_idx)),
      setPdfParagraphContinuations: () => undefined,
      setPdfParagraphPageRequester: (fn) => void (requester = fn),
    },
    pageCount: () => 9,
    readingPage: () => 4,
    isGuest: () => options.guest ?? false,
    briefInfo: async () => {
      briefCalls++;
      const brief = options.brief ?? { code: "0", present: true };
      if (brief instanceof Error) throw brief;
      return brief;
    },
    service: {
      create: async (window: PageWindow) => {
        creates.push(`${window.startPage}:${window.endPage}`);
        return { code: 0, data: { task_id: `t${++tasks}` } };
      },
      status: async () => ({ status: "running" }),
      cancel: (taskId, { keepalive }) => cancels.push(`${taskId}${keepalive ? " keepalive" : ""}`),
      openEvents: async (handlers) => {
        stream = handlers;
        return () => void streamsClosed++;
      },
    },
    on: (type, listener) => {
      const set = listeners.get(type) ?? new Set();
      set.add(listener);
      listeners.set(type, set);
      return () => set.delete(listener);
    },
    emit: (type) => emitted.push(type),
    onWindowClose: (listener) => {
      closeWindow = listener;
      return () => (closeWindow = null);
    },
    newRequestId: () => "r",
    log: () => undefined,
  };
  const send = (type: string, detail: Record<string, unknown>) => {
    for (const listener of listeners.get(type) ?? []) listener(detail);
  };
  const connection = connectPdfParsing(host);
  return {
    connection,
    creates,
    cancels,
    handed,
    emitted,
    send,
    listenerCount: () => [...listeners.values()].reduce((n, set) => n + set.size, 0),
    closeWindow: () => closeWindow?.(),
    request: (page: number) => requester?.(page),
    hasRequester: () => requester !== null,
    data: (value: unknown) => stream?.onData(value),
    streamError: () => stream?.onError(),
    streamsClosed: () => streamsClosed,
    briefCalls: () => briefCalls,
  };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the page being read", () => {
  it.each([
    [{ viewSection: 5, progressSection: 2, fraction: 0.9, pageCount: 9 }, 5],
    [{ viewSection: undefined, progressSection: 2, fraction: 0.9, pageCount: 9 }, 2],
    [{ viewSection: -1, progressSection: 2.5, fraction: 0.5, pageCount: 9 }, 4],
    [{ viewSection: 40, pageCount: 9 }, 8],
    [{ fraction: 1, pageCount: 9 }, 8],
    [{ fraction: Number.NaN, pageCount: 9 }, 0],
    [{ fraction: -3, pageCount: 9 }, 0],
    [{ fraction: 0.5 }, 0],
  ])("%o reads page %i", (input, page) => expect(readingPageOf(input)).toBe(page));

  it.each([
    [{ index: 3, section: { current: 5 } }, 3],
    [{ section: { current: 5 } }, 5],
    [{ index: "3" }, undefined],
    [{ index: 1.5, section: { current: -1 } }, undefined],
  ])("a relocate %o names page %s", (detail, page) => expect(relocatedPage(detail)).toBe(page));
});

describe("parsing joined to the open PDF", () => {
  it("submits the reading page's window at once for an account, and its pages reach the book", async () => {
    const w = world();
    await settle();
    expect(w.creates).toEqual(["3:5"]);
    w.data(done("t1", [5, 3]));
    expect(w.handed).toEqual([5, 3]);
    expect(w.emitted).toEqual([MARKDOWN_CACHE_UPDATED]);
  });

  it.each([
    ["present", { code: "0", present: true }, ["3:5"]],
    ["deleted", { code: "0", present: false }, []],
    ["refused check", { code: "1", present: true }, []],
    ["failed check", new Error("offline"), []],
  ])("a guest's source %s submits %j", async (_name, brief, creates) => {
    const w = world({ guest: true, brief });
    await settle();
    w.request(7);
    await settle();
    expect(w.creates).toEqual(creates.length ? [...creates, "6:8"] : []);
  });

  it("a present guest source is checked once; the book's requests submit their pages' windows", async () => {
    const w = world({ guest: true });
    await settle();
    w.request(7);
    w.request(8);
    await settle();
    expect(w.creates).toEqual(["3:5", "6:8"]);
    expect(w.briefCalls()).toBe(1);
  });

  it("follows this book's moves only, after the quiet delay, reading ahead from a window's last page", async () => {
    const w = world();
    await settle();
    w.send("relocate", { bookKey: "other", index: 0 });
    w.send("relocate", { bookKey: "book-1", index: 5 });
    await vi.advanceTimersByTimeAsync(FOLLOW_DELAY_MS - 1);
    expect(w.creates).toEqual(["3:5"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(w.creates).toEqual(["3:5", "6:8"]);
  });

  it("a prepare for this book sets ready after the source check and submits the given page", async () => {
    const w = world({ guest: true });
    await settle();
    const detail: Record<string, unknown> = { bookKey: "book-1", pageIndex: 0 };
    w.send(READING_PREPARE, detail);
    expect(detail.ready).toBe(false);
    await settle();
    expect(detail.ready).toBe(true);
    expect(w.creates).toEqual(["3:5", "0:2"]);
  });

  it.each([
    ["the window closing", (w: ReturnType<typeof world>) => w.closeWindow(), ["t1 keepalive"]],
    ["leaving the book", (w: ReturnType<typeof world>) => w.connection.stop(), ["t1"]],
  ])(
    "%s cancels unparsed tasks once, closes the stream and lets go of the book",
    async (_n, close, cancels) => {
      const w = world();
      await settle();
      w.request(0);
      await settle();
      w.data(done("t2", [0, 1, 2]));
      close(w);
      close(w);
      w.connection.stop();
      w.closeWindow();
      expect(w.cancels).toEqual(cancels);
      expect(w.streamsClosed()).toBe(1);
      expect(w.hasRequester()).toBe(false);
      expect(w.listenerCount()).toBe(0);
      w.request(7);
      await settle();
      expect(w.creates).toEqual(["3:5", "0:2"]);
    },
  );

  it("a failed stream is opened again by the next submission, the old one closed", async () => {
    const w = world();
    await settle();
    w.streamError();
    w.request(7);
    await settle();
    expect(w.creates).toEqual(["3:5", "6:8"]);
    expect(w.streamsClosed()).toBe(1);
  });
});
