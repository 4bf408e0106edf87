import { renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { setLogSink, type LogEntry } from "@/log";
import type { HttpClient } from "@/services";
import {
  fetchMediaObjectUrl,
  fetchUnreadTotal,
  FEEDBACK_SUBMIT_FAILED,
  listTickets,
  submitFeedback,
} from "@/services/feedback/api";
import { createUnreadCounter, useFeedbackUnreadCount } from "@/services/feedback/unread";

const client = (post: (url: string, body: unknown) => unknown, get: (url: string) => unknown = () => ({})) =>
  ({
    post: vi.fn(async (url: string, body: unknown) => post(url, body)),
    get: vi.fn(async (url: string) => get(url)),
  }) as unknown as HttpClient & { post: ReturnType<typeof vi.fn>; get: ReturnType<typeof vi.fn> };

describe("submitFeedback", () => {
  it.each([
    ["a new ticket", {}, () => ({ code: 0, data: "T-1" }), { ok: true, ticketId: "T-1" }, "submit_succeeded"],
    [
      "details",
      { ticketId: "T 9" },
      () => ({ code: 0, data: true }),
      { ok: true, ticketId: "T 9" },
      "submit_succeeded",
    ],
    [
      "an empty id",
      {},
      () => ({ code: 0, data: "", message: "nope" }),
      { ok: false, message: "nope" },
      "submit_failed",
    ],
    [
      "details not true",
      { ticketId: "T" },
      () => ({ code: 0 }),
      { ok: false, message: FEEDBACK_SUBMIT_FAILED },
      "submit_failed",
    ],
    [
      "a thrown envelope",
      {},
      () => {
        throw { code: 4001, msg: "too many" };
      },
      { ok: false, message: "too many" },
      "submit_failed",
    ],
  ])("%s", async (_name, extra, answer, result, event) => {
    const entries: LogEntry[] = [];
    setLogSink((entry) => entries.push(entry));
    const uploadLogs = vi.fn(async () => true);
    const fake = client(answer);
    expect(
      await submitFeedback({ question: "  hello ", images: ["i1"], ...extra }, { client: fake, uploadLogs }),
    ).toEqual(result);
    const [url, body] = fake.post.mock.calls[0] as [string, unknown];
    expect(url).toBe(
      "ticketId" in extra
        ? `/api/users/tickets/${encodeURIComponent(String(extra.ticketId))}/append`
        : "/api/users/tickets/new",
    );
    expect(body).toEqual({ question: "hello", images: ["i1"] });
    expect(entries.map((entry) => entry.event)).toEqual(["feedback.submit_started", `feedback.${event}`]);
    await vi.waitFor(() => expect(uploadLogs).toHaveBeenCalled());
    setLogSink(null);
  });

  it("a thrown error records its code, or REQUEST_FAILED", async () => {
    const entries: LogEntry[] = [];
    setLogSink((entry) => entries.push(entry));
    await submitFeedback(
      { question: "x" },
      {
        client: client(() => {
          throw { status: 503 };
        }),
        uploadLogs: async () => true,
      },
    );
    expect(entries[1]?.metadata).toMatchObject({ errorCode: "REQUEST_FAILED", status: 503 });
    setLogSink(null);
  });

  it("blank text asks for it without a request; the ticket goes even when the archive fails", async () => {
    const fake = client(() => ({ code: 0, data: "T" }));
    expect(await submitFeedback({ question: "   " }, { client: fake })).toEqual({
      ok: false,
      message: "请填写反馈内容",
    });
    expect(fake.post).not.toHaveBeenCalled();
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const result = await submitFeedback(
      { question: "x" },
      { client: fake, uploadLogs: () => Promise.reject(new Error("Missing zipKey in env")) },
    );
    expect(result).toEqual({ ok: true, ticketId: "T" });
    await vi.waitFor(() =>
      expect(errors).toHaveBeenCalledWith("[ERROR][反馈] 日志导出失败", expect.any(Error)),
    );
  });
});

describe("service reads", () => {
  it("a failed ticket list is an empty page; unread totals are never negative", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const failing = client(
      () => null,
      () => {
        throw new Error("down");
      },
    );
    expect(await listTickets(1, 10, failing)).toEqual({
      items: [],
      totalCount: 0,
      page: 1,
      size: 10,
      hasMore: false,
    });
    expect(await fetchUnreadTotal(failing)).toBe(0);
  });

  it.each([
    [{ code: 0, data: 3 }, 3],
    [{ code: 0, data: { total: 4 } }, 4],
    [{ code: "0", data: "2" }, 2],
    [{ code: 0, data: -2 }, 0],
    [{ code: 1001, data: 7 }, 0],
    [{ code: 0, data: null }, 0],
  ])("the unread answer %j counts %d", async (answer, total) =>
    expect(
      await fetchUnreadTotal(
        client(
          () => null,
          () => answer,
        ),
      ),
    ).toBe(total),
  );

  it.each([
    ["a PNG", new Uint8Array([0x89, 0x50, 0x4e, 0x47]), null, "image/png"],
    ["an SVG with a script", new TextEncoder().encode("<svg onload=alert(1)>"), "image/svg+xml", null],
    ["an HTML page", new TextEncoder().encode("<html><script>alert(1)</script>"), "text/html", null],
  ])("media: %s", async (_name, body, type, expected) => {
    const fetcher = vi.fn(
      async () => new Response(body, { headers: type ? { "content-type": type } : {} }),
    ) as unknown as typeof fetch;
    const made = vi.spyOn(URL, "createObjectURL").mockReturnValue("blob:made");
    const request = fetchMediaObjectUrl("m 1", "f&2", "image", fetcher);
    if (expected) {
      expect(await request).toBe("blob:made");
      expect((made.mock.calls[0]?.[0] as Blob).type).toBe(expected);
    } else {
      await expect(request).rejects.toThrow("not an image or a video");
      expect(made).not.toHaveBeenCalled();
    }
    expect(vi.mocked(fetcher).mock.calls[0]?.[0]).toBe(
      "/zxkf/messaging/file/v1/download?messageId=m%201&fileId=f%262",
    );
  });

  it("a failed media answer names its status", async () => {
    const fetcher = (async () => new Response("", { status: 404 })) as unknown as typeof fetch;
    await expect(fetchMediaObjectUrl("m", "f", "video", fetcher)).rejects.toThrow("Feedback media HTTP 404");
  });
});

describe("unread counter", () => {
  function world(totals: number[]) {
    const timers = new Map<number, { fn: () => void; ms: number }>();
    let next = 1;
    const events = new EventTarget();
    const doc = Object.assign(new EventTarget(), { visibilityState: "visible" as DocumentVisibilityState });
    const fetchTotal = vi.fn(async () => totals.shift() ?? 0);
    const counter = createUnreadCounter({
      fetchTotal,
      target: {
        addEventListener: events.addEventListener.bind(events),
        removeEventListener: events.removeEventListener.bind(events),
        setInterval: ((fn: () => void, ms: number) => {
          timers.set(next, { fn, ms });
          return next++;
        }) as unknown as Window["setInterval"],
        clearInterval: ((id: number) => timers.delete(id)) as Window["clearInterval"],
      },
      document: doc as unknown as Document,
    });
    const show = (state: DocumentVisibilityState) => {
      doc.visibilityState = state;
      doc.dispatchEvent(new Event("visibilitychange"));
    };
    return { counter, timers, fetchTotal, show, focus: () => events.dispatchEvent(new Event("focus")) };
  }

  it("the first subscriber fetches; polling runs at the shortest interval; focus refreshes; the last leave resets", async () => {
    const w = world([2, 5, 5]);
    const changes: number[] = [];
    w.counter.onChange((total) => changes.push(total));
    const leaveA = w.counter.join();
    await vi.waitFor(() => expect(w.counter.getState()).toEqual({ total: 2, loading: false }));
    const leaveB = w.counter.join(60_000);
    expect([...w.timers.values()].map((timer) => timer.ms)).toEqual([60_000]);
    w.focus();
    await vi.waitFor(() => expect(w.counter.getState().total).toBe(5));
    expect(changes).toEqual([2, 5]);
    leaveB();
    expect([...w.timers.values()].map((timer) => timer.ms)).toEqual([300_000]);
    leaveA();
    expect(w.timers.size).toBe(0);
    expect(w.counter.getState()).toEqual({ total: 0, loading: false });
    w.focus();
    expect(w.fetchTotal).toHaveBeenCalledTimes(2);
  });

  it("refreshes when the page shows again, not when it hides", async () => {
    const w = world([1, 6]);
    const leave = w.counter.join();
    await vi.waitFor(() => expect(w.counter.getState().total).toBe(1));
    w.show("hidden");
    expect(w.fetchTotal).toHaveBeenCalledTimes(1);
    w.show("visible");
    await vi.waitFor(() => expect(w.counter.getState().total).toBe(6));
    leave();
  });

  it("another account starts the shared state afresh", async () => {
    const w = world([3, 8]);
    const { result, rerender } = renderHook(({ account }) => useFeedbackUnreadCount({ account }, w.counter), {
      initialProps: { account: "a" },
    });
    await vi.waitFor(() => expect(result.current.total).toBe(3));
    rerender({ account: "b" });
    expect(w.fetchTotal).toHaveBeenCalledTimes(2);
    await vi.waitFor(() => expect(result.current).toMatchObject({ total: 8, loading: false }));
  });
});
