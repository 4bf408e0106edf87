import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  HEARTBEAT_MS,
  LISTENING_EVENT,
  LISTENING_PREFIX,
  ListeningTime,
  listeningType,
  sendListeningTime,
  type ListeningReport,
} from "@/tts/panel/listeningTime";

const START = new Date(2026, 11, 17, 10, 0, 0).getTime();

function setup(stored: Record<string, string> = {}) {
  const items = new Map(Object.entries(stored));
  const storage = {
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
    removeItem: (k: string) => void items.delete(k),
  };
  const reports: ListeningReport[] = [];
  const time = new ListeningTime({
    bookKey: "b1",
    storage,
    report: (r) => void reports.push(r),
    now: Date.now,
  });
  const record = () =>
    JSON.parse(items.get(`${LISTENING_PREFIX}b1`) ?? "null") as { playedMs: number } | null;
  return { time, reports, record, items };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(START);
});
afterEach(() => vi.useRealTimers());

describe("time listened", () => {
  it("keeps a record refreshed every 5 s while playing and reports the minutes at the pause", async () => {
    const t = setup();
    t.time.play("standSingle", "Ava");
    await vi.advanceTimersByTimeAsync(HEARTBEAT_MS * 2 + 2_000);
    expect(t.record()?.playedMs).toBe(HEARTBEAT_MS * 2);
    expect(t.reports).toHaveLength(0);
    t.time.stop();
    t.time.stop();
    expect(t.reports).toEqual([
      {
        minutes: 0.2,
        playedMs: 12_000,
        startedAt: START,
        dateTime: "20261217",
        type: "standSingle",
        subName: "Ava",
      },
    ]);
    expect(t.record()).toBeNull();
    // No further refresh after the pause.
    await vi.advanceTimersByTimeAsync(HEARTBEAT_MS * 2);
    expect(t.record()).toBeNull();
  });

  it("reports a record an earlier page left, once, and drops one it cannot read", () => {
    const left = {
      startedAt: START,
      playedMs: 90_000,
      lastStartedAt: START,
      lastHeartbeatAt: START + 90_000,
      dateTime: "20261216",
      type: "emoSingle",
      subName: "",
    };
    const t = setup({ [`${LISTENING_PREFIX}b1`]: JSON.stringify(left) });
    t.time.reportLeftover();
    t.time.reportLeftover();
    expect(t.reports.map((r) => [r.minutes, r.dateTime, r.type])).toEqual([[1.5, "20261216", "emoSingle"]]);
    const bad = setup({ [`${LISTENING_PREFIX}b1`]: "{not json" });
    bad.time.reportLeftover();
    expect([bad.reports.length, bad.items.size]).toEqual([0, 0]);
  });

  it.each([
    [true, false, "emoSingle"],
    [false, false, "standSingle"],
    [true, true, "emoMulti"],
    [false, true, "standMulti"],
  ])("names emotion %s, multi-role %s as %s", (emotion, multi, type) => {
    expect(listeningType(emotion, multi)).toBe(type);
  });

  it("sends the minutes as a usage event of the analytics client", async () => {
    vi.useRealTimers();
    const send = vi.fn(async () => undefined);
    const report = {
      minutes: 0.2,
      playedMs: 12_000,
      startedAt: START,
      dateTime: "20261217",
      type: "standSingle",
      subName: "Ava",
    };
    await sendListeningTime(report, send);
    expect(send).toHaveBeenCalledOnce();
    const event = (
      send.mock.calls[0] as unknown as [{ event: string; properties: Record<string, unknown> }]
    )[0];
    expect(event.event).toBe(LISTENING_EVENT);
    expect(event.properties).toMatchObject({
      action: "logic",
      minutes: 0.2,
      type: "standSingle",
      platform: "pc",
    });
  });
});
