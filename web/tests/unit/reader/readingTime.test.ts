import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createHttpClient } from "@/services/httpClient";
import {
  applyGuestChange,
  type GuestChange,
  type GuestStatisticsRecord,
} from "@/reader/statistics/guestStatistics";
import {
  IDLE_MS,
  intervalDay,
  ReadingTimeTracker,
  statisticsApi,
  TICK_MS,
  type StatisticsApi,
  type StatisticsConfig,
} from "@/reader/statistics/readingTime";

const START = new Date(2026, 2, 14, 10, 0, 0).getTime();

function harness(options: { guest?: boolean; api?: StatisticsApi; config?: StatisticsConfig } = {}) {
  let config: StatisticsConfig = options.config ?? {};
  let guest: GuestStatisticsRecord | undefined;
  const online = { value: true };
  const sent: { bookId: string; startTime: number; endTime: number }[][] = [];
  const finished: string[] = [];
  const api: StatisticsApi = options.api ?? {
    sendIntervals: async (list) => void sent.push(list),
    sendFinished: async (bookId) => void finished.push(bookId),
  };
  const tracker = new ReadingTimeTracker({
    now: () => Date.now(),
    isGuest: () => options.guest === true,
    isOnline: () => online.value,
    bookId: () => "book-1",
    config: () => config,
    saveConfig: async (patch) => void (config = { ...config, ...patch }),
    api,
    updateGuest: async (change: GuestChange) => void (guest = applyGuestChange(guest, change, Date.now())),
  });
  return {
    tracker,
    online,
    sent,
    finished,
    config: () => config,
    guest: () => guest,
    intervals: () => Object.values(config.readingIntervals ?? {}).flat(),
  };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

describe("reading time of an account user", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(START);
  });
  afterEach(() => vi.useRealTimers());

  it("2 min 30 s: one 2-minute interval at the second tick, the rest at closing, in whole seconds, marked sent", async () => {
    const h = harness();
    h.tracker.open();
    await vi.advanceTimersByTimeAsync(150_000);
    expect(h.sent).toEqual([[{ bookId: "book-1", startTime: START / 1000, endTime: START / 1000 + 120 }]]);
    h.tracker.close();
    await settle();
    expect(h.sent[1]).toEqual([
      { bookId: "book-1", startTime: START / 1000 + 120, endTime: START / 1000 + 150 },
    ]);
    expect(h.intervals().map((i) => i.s1)).toEqual([1, 1]);
    expect(Object.keys(h.config().readingIntervals!)).toEqual([intervalDay(START)]);
  });

  it("drops a flush under a second unless forced, and keeps an interval under the day it started", async () => {
    vi.setSystemTime(new Date(2026, 2, 14, 23, 59, 0));
    const h = harness();
    h.tracker.open();
    await vi.advanceTimersByTimeAsync(500);
    h.tracker.flush();
    expect(h.intervals()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(119_500);
    expect(Object.keys(h.config().readingIntervals!)).toEqual(["20260314"]);
    h.tracker.close();
    await settle();
    expect(Object.keys(h.config().readingIntervals!)).toEqual(["20260314"]);
    h.tracker.open();
    await vi.advanceTimersByTimeAsync(5_000);
    h.tracker.close();
    await settle();
    expect(Object.keys(h.config().readingIntervals!)).toEqual(["20260314", "20260315"]);
  });

  it("idleness ends the interval at the moment of becoming idle; activity starts a new one", async () => {
    const h = harness();
    h.tracker.open();
    await vi.advanceTimersByTimeAsync(30_000);
    h.tracker.activity();
    await vi.advanceTimersByTimeAsync(IDLE_MS + 300_000);
    const idleAt = START + 30_000 + IDLE_MS;
    expect(h.intervals().at(-1)!.endTime).toBe(idleAt);
    const count = h.intervals().length;
    h.tracker.activity();
    await vi.advanceTimersByTimeAsync(10_000);
    h.tracker.close();
    await settle();
    expect(h.intervals()).toHaveLength(count + 1);
    expect(h.intervals().at(-1)!.startTime).toBe(idleAt + 300_000);
  });

  it("offline keeps intervals unsent; online again sends them all in one request", async () => {
    const h = harness();
    h.online.value = false;
    h.tracker.open();
    await vi.advanceTimersByTimeAsync(4 * TICK_MS);
    h.tracker.close();
    await settle();
    expect(h.sent).toHaveLength(0);
    expect(h.intervals().length).toBeGreaterThan(1);
    expect(h.intervals().every((i) => i.s1 === 0)).toBe(true);
    h.online.value = true;
    h.tracker.resend();
    await settle();
    expect(h.sent).toHaveLength(1);
    expect(h.sent[0]).toHaveLength(h.intervals().length);
    expect(h.intervals().every((i) => i.s1 === 1)).toBe(true);
  });

  it("reading to the end twice sends finished once; an unsent finish goes on the next opening", async () => {
    const h = harness();
    h.online.value = false;
    h.tracker.open();
    h.tracker.progress(0.5);
    h.tracker.progress(1);
    h.tracker.progress(1);
    await settle();
    expect(h.config().finishedRead).toEqual({ value: 1, s1: 0, s2: 0 });
    h.tracker.close();
    h.online.value = true;
    const next = harness({ config: h.config() });
    next.tracker.open();
    next.tracker.progress(1);
    await settle();
    expect(next.finished).toEqual(["book-1"]);
    expect(next.config().finishedRead).toEqual({ value: 1, s1: 1, s2: 0 });
    next.tracker.close();
  });

  it("an interval carried by an unanswered request is not put into a second one", async () => {
    let answer: () => void = () => {};
    const requests: unknown[][] = [];
    const h = harness({
      api: {
        sendIntervals: (list) => {
          requests.push(list);
          return new Promise<void>((resolve) => (answer = resolve));
        },
        sendFinished: async () => {},
      },
    });
    h.online.value = false;
    h.tracker.open();
    await vi.advanceTimersByTimeAsync(2 * TICK_MS);
    h.online.value = true;
    h.tracker.resend();
    h.tracker.resend();
    await settle();
    expect(requests).toHaveLength(1);
    answer();
    await settle();
    expect(h.intervals().every((i) => i.s1 === 1)).toBe(true);
    h.tracker.close();
  });
});

describe("what counts as sent", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(START);
  });
  afterEach(() => vi.useRealTimers());

  const json =
    (body: unknown, status = 200) =>
    async () =>
      new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
  it.each([
    ["code 0", json({ code: 0 }), 1],
    ['code "0"', json({ code: "0" }), 1],
    ["no code", json({ ok: true }), 1],
    ["code 1001", json({ code: 1001, message: "busy" }), 0],
    ["HTTP 500", json({ code: 0 }, 500), 0],
    [
      "a throw",
      async () => {
        throw new TypeError("network down");
      },
      0,
    ],
  ])("%s → s1 %s", async (_name, transport, s1) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const api = statisticsApi(createHttpClient({ transport }));
    const h = harness({ api });
    h.tracker.open();
    await vi.advanceTimersByTimeAsync(5_000);
    h.tracker.close();
    h.tracker.progress(1);
    await vi.advanceTimersByTimeAsync(10);
    expect(h.intervals().map((i) => i.s1)).toEqual([s1]);
  });
});

describe("a guest's reading time", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(START);
  });
  afterEach(() => vi.useRealTimers());

  it("adds a minute per full minute, lists the book once and sends nothing", async () => {
    const h = harness({ guest: true });
    h.tracker.open();
    await vi.advanceTimersByTimeAsync(150_000);
    h.tracker.progress(1);
    h.tracker.close();
    h.tracker.open();
    await settle();
    const today = h.guest()!.dailyStats[0]!;
    expect(today).toMatchObject({ readingTime: 2, readingBooks: "book-1", finishedBooks: "book-1" });
    expect(h.guest()!.useStatisticFunTime).toBe(START / 1000);
    expect(h.sent).toHaveLength(0);
    expect(h.intervals()).toHaveLength(0);
  });
});
