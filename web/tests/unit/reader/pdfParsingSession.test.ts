import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ParseSession, STREAM_OPEN_TIMEOUT_MS, type ParseDeps } from "@/reader/pdf/parsing/session";
import type { PageWindow } from "@/reader/pdf/parsing/windows";

const page = (index: number) => ({ page_idx: index, page_size: [600, 800], para_blocks: [{ index: 0 }] });
const done = (taskId: string, pages: number[], range?: PageWindow) => ({
  task_id: taskId,
  status: "done",
  stage: "base",
  ...(range ? { page_range: { start_page: range.startPage, end_page: range.endPage } } : {}),
  middle_json: { pdf_info: pages.map(page) },
});

function world(pageCount = 9) {
  const creates: { key: string; requestId: string; answer: (value: unknown) => void }[] = [];
  const cancels: string[] = [];
  const statuses: string[] = [];
  const handed: number[] = [];
  const continuations: unknown[] = [];
  let ids = 0;
  let stream: { resolve: () => void; reject: (e: Error) => void } | null = null;
  const deps: ParseDeps = {
    pageCount: () => pageCount,
    create: (window, requestId) =>
      new Promise((answer) =>
        creates.push({ key: `${window.startPage}:${window.endPage}`, requestId, answer }),
      ),
    status: async (taskId) => {
      statuses.push(taskId);
      return { status: "running" };
    },
    cancel: (taskId, { keepalive }) => cancels.push(`${taskId}${keepalive ? " keepalive" : ""}`),
    openStream: () => new Promise((resolve, reject) => (stream = { resolve, reject })),
    setPages: (pages) => handed.push(...pages.map((p) => p.page_idx)),
    setContinuations: (list) => continuations.push(...list),
    parsed: () => {},
    newRequestId: () => `r${++ids}`,
  };
  const session = new ParseSession(deps);
  const openStream = async () => {
    stream?.resolve();
    await vi.advanceTimersByTimeAsync(0);
  };
  const answer = async (index: number, value: unknown) => {
    creates[index]!.answer(value);
    await vi.advanceTimersByTimeAsync(0);
  };
  return {
    session,
    creates,
    statuses,
    cancels,
    handed,
    continuations,
    openStream,
    answer,
    failStream: () => stream?.reject(new Error("x")),
  };
}

describe("page parsing session", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("hands over pages out of order and events that come before the create answer", async () => {
    const w = world();
    void w.session.submit(4);
    await w.openStream();
    expect(w.creates.map((c) => c.key)).toEqual(["3:5"]);
    w.session.event(done("t1", [5], { startPage: 3, endPage: 5 }));
    expect(w.handed).toEqual([]);
    await w.answer(0, { data: { task_id: "t1", status: "running" } });
    expect(w.handed).toEqual([5]);
    expect(w.session.stateOf(4)).toBe("normal");
    w.session.event(JSON.stringify(done("t1", [3, 4, 99])));
    expect(w.handed).toEqual([5, 3, 4]);
    // A completed window is not submitted again; from its last page the reader reads ahead.
    void w.session.submit(3);
    w.session.follow(5);
    await vi.advanceTimersByTimeAsync(499);
    expect(w.creates).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(w.creates.map((c) => c.key)).toEqual(["3:5", "6:8"]);
  });

  it.each([
    ["220040", 1, 0, "error"],
    ["220034", 1, 0, "pending"],
    ["220036", 2, 0, "pending"],
    ["500", 1, 1, "pending"],
  ])("after a failure %s a new submission creates %s and asks %s", async (code, creates, asks, state) => {
    const w = world();
    void w.session.submit(0);
    await w.openStream();
    await w.answer(0, { task_id: "t1" });
    w.session.event({ task_id: "t1", status: "failed", code });
    expect(w.session.stateOf(0)).toBe(state);
    void w.session.submit(1);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.creates).toHaveLength(creates);
    expect(w.statuses).toHaveLength(asks);
    if (code === "220036") expect(w.creates[1]!.requestId).not.toBe(w.creates[0]!.requestId);
  });

  it("fails a window whose stream does not open in 15 s, and sends a later submission afresh", async () => {
    const w = world();
    void w.session.submit(0);
    await vi.advanceTimersByTimeAsync(STREAM_OPEN_TIMEOUT_MS);
    expect(w.creates).toHaveLength(0);
    expect(w.session.stateOf(0)).toBe("pending");
    void w.session.submit(0);
    await w.openStream();
    expect(w.creates).toHaveLength(1);
  });

  it.each([
    ["no pages", [], ["t1"]],
    ["pages in the answer", [0], []],
  ])("closing during a create with %s", async (_, pages, cancels) => {
    const w = world();
    void w.session.submit(0);
    await w.openStream();
    w.session.close({ keepalive: true });
    await w.answer(0, pages.length ? done("t1", pages) : { task_id: "t1" });
    expect(w.cancels).toEqual(cancels);
  });

  it("cancels at closing only the unfinished tasks without pages, once", async () => {
    const w = world();
    for (const p of [0, 3, 6]) void w.session.submit(p);
    await w.openStream();
    await w.answer(0, { task_id: "a" });
    await w.answer(1, { task_id: "b" });
    await w.answer(2, { task_id: "c" });
    w.session.event(done("b", [3]));
    w.session.event({ task_id: "c", status: "failed", code: "220040" });
    w.session.close({ keepalive: true });
    w.session.close({ keepalive: false });
    expect(w.cancels).toEqual(["a keepalive"]);
  });

  it("sets continuations and puts unfinished windows back to waiting when the stream fails", async () => {
    const w = world();
    void w.session.submit(0);
    await w.openStream();
    await w.answer(0, { task_id: "t1" });
    w.session.event({
      task_id: "t1",
      status: "done",
      stage: "popo",
      popo: {
        blocks: [
          { id: 1, page_idx: 0, path: [0] },
          { id: 2, page_idx: 1, path: [0] },
        ],
        relations: [{ type: "continuation", from: 1, to: 2 }],
      },
    });
    expect(w.continuations).toEqual([{ fromPageIndex: 0, fromPath: [0], toPageIndex: 1, toPath: [0] }]);
    expect(w.session.stateOf(0)).toBe("normal");
    w.session.streamError();
    expect(w.session.stateOf(0)).toBe("pending");
  });
});
