import { afterEach, describe, expect, it, vi } from "vitest";
import {
  GenerationFollower,
  applyStreamEvent,
  eventStreamUrl,
  reconnectDelay,
  type FollowState,
  type OpenStream,
} from "@/ai/podcast/follow";
import { ProgressStore, type ProgressBackend, type ProgressEntry } from "@/ai/podcast/progress";
import { mergeSegments, restartsFromBeginning, resumePosition } from "@/ai/podcast/segments";
import { currentLineIndex, segmentCues, segmentLines, textWidth, cueText } from "@/ai/podcast/subtitles";
import type { PodcastSegment } from "@/ai/podcast/types";
import { createEventBus } from "@/services/eventBus";

const seg = (segmentIndex: number, startMs: number, durationMs: number, text = ""): PodcastSegment => ({
  segmentIndex,
  startMs,
  durationMs,
  text,
});

afterEach(() => vi.useRealTimers());

describe("segments and resume", () => {
  it("merges by index, the later copy winning, in index order", () => {
    const merged = mergeSegments(
      [seg(2, 20, 10, "old"), seg(0, 0, 10)],
      [seg(1, 10, 10), seg(2, 20, 10, "new")],
    );
    expect(merged.map((s) => [s.segmentIndex, s.text])).toEqual([
      [0, ""],
      [1, ""],
      [2, "new"],
    ]);
  });

  // Ten one-minute segments, and a list with a gap between 30 s and 40 s.
  const tenMinutes = Array.from({ length: 10 }, (_, at) => seg(at, at * 60_000, 60_000));
  const gapped = [seg(0, 0, 30_000), seg(1, 40_000, 20_000)];
  it.each([
    [
      "2:00 of 10:00",
      tenMinutes,
      120_000,
      { segmentPosition: 2, segmentOffsetMs: 0, currentTimeMs: 120_000 },
    ],
    [
      "inside a segment",
      tenMinutes,
      150_500,
      { segmentPosition: 2, segmentOffsetMs: 30_500, currentTimeMs: 150_500 },
    ],
    ["before the start", tenMinutes, -5, { segmentPosition: 0, segmentOffsetMs: 0, currentTimeMs: 0 }],
    [
      "after the end",
      tenMinutes,
      900_000,
      { segmentPosition: 9, segmentOffsetMs: 60_000, currentTimeMs: 600_000 },
    ],
    ["in a gap", gapped, 35_000, { segmentPosition: 0, segmentOffsetMs: 30_000, currentTimeMs: 30_000 }],
    ["not a number", tenMinutes, Number.NaN, { segmentPosition: 0, segmentOffsetMs: 0, currentTimeMs: 0 }],
    ["no segments", [], 5_000, { segmentPosition: 0, segmentOffsetMs: 0, currentTimeMs: 0 }],
  ])("%s", (_name, segments, time, expected) => {
    expect(resumePosition(segments, time)).toEqual(expected);
  });

  it.each([
    [120_000, 600_000, true, false],
    [599_500, 600_000, true, true],
    [599_500, 600_000, false, false],
    [598_999, 600_000, true, false],
  ])("saved %d of %d (completed %s) restarts: %s", (saved, duration, completed, restarts) => {
    expect(restartsFromBeginning(saved, duration, completed)).toBe(restarts);
  });
});

function memoryBackend(initial: ProgressEntry[] = []): ProgressBackend & { writes: ProgressEntry[][] } {
  let stored = [...initial];
  const writes: ProgressEntry[][] = [];
  return {
    writes,
    read: async () => [...stored],
    merge: async (_database, entries) => {
      writes.push(entries);
      const byId = new Map(stored.map((entry) => [entry.podcastId, entry]));
      for (const entry of entries) {
        const held = byId.get(entry.podcastId);
        if (!held || held.updatedAt <= entry.updatedAt) byId.set(entry.podcastId, entry);
      }
      stored = [...byId.values()];
    },
  };
}

describe("the progress store", () => {
  it("writes the database at most once a second unless forced, the cache and event at once", async () => {
    vi.useFakeTimers({ now: 10_000 });
    const backend = memoryBackend();
    const bus = createEventBus();
    const heard: number[] = [];
    bus.on(
      "aiPodcastPlaybackProgress",
      (event) => void heard.push((event.detail as ProgressEntry).currentTimeMs),
    );
    const store = new ProgressStore({ database: () => "db", backend, bus });
    await store.write("p", 1_000, false, 60_000);
    await store.write("p", 1_200);
    await store.write("p", 1_400);
    expect(await store.read("p")).toEqual({ currentTimeMs: 1_400, durationMs: 60_000 });
    expect(backend.writes.map((w) => w[0]!.currentTimeMs)).toEqual([1_000]);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(backend.writes.map((w) => w[0]!.currentTimeMs)).toEqual([1_000, 1_400]);
    await store.write("p", 1_500, true);
    expect(backend.writes).toHaveLength(3);
    await store.reset("p");
    expect(backend.writes.at(-1)![0]!.currentTimeMs).toBe(0);
    await vi.waitFor(() => expect(heard).toEqual([1_000, 1_200, 1_400, 1_500, 0]));
  });

  it("reads the stored list, newest entry winning, and 0 when unknown", async () => {
    const backend = memoryBackend([
      { podcastId: "p", currentTimeMs: 5, durationMs: 9, updatedAt: 1 },
      { podcastId: "p", currentTimeMs: 7, durationMs: 9, updatedAt: 3 },
      { podcastId: "p", currentTimeMs: 6, durationMs: 9, updatedAt: 2 },
    ]);
    const store = new ProgressStore({ database: () => "db", backend });
    expect(await store.read("p")).toEqual({ currentTimeMs: 7, durationMs: 9 });
    expect(await store.read("unknown")).toEqual({ currentTimeMs: 0, durationMs: 0 });
  });

  it("keeps the newest entry per podcast in the profile database", async () => {
    const database = `progress-${Math.random().toString(36).slice(2)}`;
    let clock = 100;
    const one = new ProgressStore({ database: () => database, now: () => clock });
    const other = new ProgressStore({ database: () => database, now: () => clock });
    await one.write("p", 3_000, true);
    clock = 50;
    await other.write("p", 1_000, true);
    const reloaded = new ProgressStore({ database: () => database });
    expect(await reloaded.read("p")).toMatchObject({ currentTimeMs: 3_000 });
  });
});

describe("subtitles", () => {
  const timed = (text: string, words: [string, number, number][]): PodcastSegment => ({
    ...seg(0, 10_000, 5_000, text),
    textTimestamps: words.map(([word, bg, ed]) => ({ text: word, bg, ed })),
  });

  it("makes a cue per timing with the text between as prefix and the rest as the last suffix", () => {
    const cues = segmentCues(
      timed("Hi, dear world!", [
        ["Hi", 0, 200],
        ["world", 500, 900],
      ]),
    );
    expect(cues.map((cue) => [cue.prefix, cue.text, cue.suffix, cue.startMs, cue.endMs])).toEqual([
      ["", "Hi", "", 10_000, 10_200],
      [", dear ", "world", "!", 10_500, 10_900],
    ]);
  });

  it.each([
    ["no timings", seg(3, 100, 400, "Whole text."), [["", "Whole text.", "", 100, 500]]],
    [
      "timings out of order",
      timed("one two three", [
        ["two", 0, 1],
        ["one", 1, 2],
      ]),
      [
        ["one ", "two", "", 10_000, 10_001],
        ["", "one", "", 10_001, 10_002],
      ],
    ],
  ])("%s", (_name, segment, expected) => {
    expect(
      segmentCues(segment).map((cue) => [cue.prefix, cue.text, cue.suffix, cue.startMs, cue.endMs]),
    ).toEqual(expected);
  });

  it("counts characters above U+00FF twice", () => {
    expect(textWidth("aé中😀")).toBe(1 + 1 + 2 + 2);
  });

  const sentences = (parts: string[]): PodcastSegment => {
    const text = parts.join("");
    return timed(
      text,
      parts.map((part, at) => [part, at * 100, at * 100 + 90]),
    );
  };
  const long = "x".repeat(70) + ".";
  it.each([
    ["two very short sentences make one line", ["Yes. ", "No."], ["Yes. No."]],
    ["a wide line takes no more", [long, long], [long, long]],
    [
      "closing quotes end a sentence",
      ["他说：“好。” ", "x".repeat(60) + "。", "y".repeat(60)],
      ["他说：“好。” " + "x".repeat(60) + "。", "y".repeat(60)],
    ],
    [
      "a short last line joins the one before",
      ["a".repeat(60) + ". ", "b".repeat(55) + ".", "c."],
      ["a".repeat(60) + ".", "b".repeat(55) + ".c."],
    ],
  ])("%s", (_name, parts, lines) => {
    expect(segmentLines(sentences(parts)).map((line) => line.text)).toEqual(lines);
  });

  it("the current line holds the cue at the time, else the last begun cue of the segment", () => {
    const segment = sentences(["a".repeat(60) + ". ", "b".repeat(60) + "."]);
    const lines = segmentLines(segment);
    expect(lines.map((line) => cueText(line.cues[0]!).length)).toEqual([62, 61]);
    expect(currentLineIndex(lines, 10_050, 0)).toBe(0);
    expect(currentLineIndex(lines, 10_195, 0)).toBe(1);
    expect(currentLineIndex(lines, 10_095, 0)).toBe(0);
    expect(currentLineIndex(lines, 9_000, 0)).toBe(-1);
  });
});

const start: FollowState = {
  generationProgress: 10,
  durationMs: 20_000,
  latestSegmentIndex: 1,
  segments: [seg(0, 0, 10_000), seg(1, 10_000, 10_000)],
  metadataVersion: 2,
  title: "Old",
};

describe("stream events", () => {
  it.each([
    [
      "a snapshot merges and never lowers",
      "SNAPSHOT",
      {
        state: "PLAYABLE_GENERATING",
        generationProgress: 5,
        durationMs: 30_000,
        latestSegmentIndex: 2,
        segments: [seg(2, 20_000, 10_000)],
      },
      {
        state: "PLAYABLE_GENERATING",
        generationProgress: 10,
        durationMs: 30_000,
        latestSegmentIndex: 2,
        count: 3,
      },
    ],
    [
      "a ready segment extends the duration",
      "SEGMENT_READY",
      { segment: seg(2, 20_000, 15_000) },
      { durationMs: 35_000, latestSegmentIndex: 2, count: 3 },
    ],
    [
      "progress raises",
      "GENERATION_PROGRESS",
      { generationProgress: 60, generatedDurationMs: 25_000, latestSegmentIndex: 0 },
      { generationProgress: 60, durationMs: 25_000, latestSegmentIndex: 1 },
    ],
    [
      "an older title is left",
      "METADATA_UPDATED",
      { metadataVersion: 1, title: "Older" },
      { title: "Old", metadataVersion: 2 },
    ],
    [
      "a newer title is applied",
      "METADATA_UPDATED",
      { metadataVersion: 3, title: "New", coverUrl: "data:x" },
      { title: "New", metadataVersion: 3, coverUrl: undefined },
    ],
    [
      "finishing",
      "GENERATION_FINISHED",
      { durationMs: 19_000, latestSegmentIndex: 1, finalAudioUrl: "https://a/f.m4a" },
      { state: "SUCCESS", generationProgress: 100, durationMs: 19_000, finalAudioUrl: "https://a/f.m4a" },
    ],
    [
      "finishing with an address that is not http(s)",
      "GENERATION_FINISHED",
      { durationMs: 19_000, finalAudioUrl: "javascript:alert(1)" },
      { state: "SUCCESS", finalAudioUrl: undefined },
    ],
    ["an unknown event", "SURPRISE", { durationMs: 1 }, { durationMs: 20_000 }],
  ])("%s", (_name, type, data, expected) => {
    const { state } = applyStreamEvent(start, type, data as Record<string, unknown>);
    const { count, ...rest } = expected as Record<string, unknown>;
    expect(state).toMatchObject(rest);
    if (count !== undefined) expect(state.segments).toHaveLength(count as number);
  });

  it("puts the id in one path segment", () => {
    expect(eventStreamUrl("../x?y#z", 4)).toBe(
      "/api/reading/podcasts/events/..%2Fx%3Fy%23z?afterSegmentIndex=4",
    );
  });

  it.each([
    [0, 0, 1_000],
    [1, 0.999, 2_499],
    [3, 0, 8_000],
    [4, 0, 15_000],
    [10, 0.5, 15_250],
  ])("reconnect %d waits min(15 s, 2^n s) plus jitter", (attempt, random, delay) => {
    expect(reconnectDelay(attempt, () => random)).toBe(delay);
  });
});

function fakeStreams() {
  const opened: {
    url: string;
    message: (type: string, data: string) => void;
    error: (cause: unknown) => void;
    closed: boolean;
  }[] = [];
  const open: OpenStream = (url, message, error) => {
    const entry = { url, message, error, closed: false };
    opened.push(entry);
    return { close: () => void (entry.closed = true) };
  };
  return { opened, open };
}

describe("following generation", () => {
  it("reopens after failures with growing delays, reset by an event, from the latest index", async () => {
    vi.useFakeTimers();
    const streams = fakeStreams();
    const changes: string[] = [];
    const follower = new GenerationFollower({
      podcastId: "p",
      initial: start,
      onChange: (_state, type) => changes.push(type),
      open: streams.open,
      random: () => 0,
    });
    follower.start();
    expect(streams.opened).toHaveLength(1);
    streams.opened[0]!.error(new Error("closed"));
    await vi.advanceTimersByTimeAsync(999);
    expect(streams.opened).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(streams.opened).toHaveLength(2);
    streams.opened[1]!.message("SEGMENT_READY", "not json");
    expect(streams.opened[1]!.closed).toBe(true);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(streams.opened).toHaveLength(3);
    streams.opened[2]!.message("SEGMENT_READY", JSON.stringify({ segment: seg(2, 20_000, 10_000) }));
    expect(changes).toEqual(["SEGMENT_READY"]);
    streams.opened[2]!.error(new Error("closed"));
    await vi.advanceTimersByTimeAsync(1_000);
    expect(streams.opened).toHaveLength(4);
    expect(streams.opened[3]!.url).toContain("afterSegmentIndex=2");
    streams.opened[3]!.message("GENERATION_FINISHED", JSON.stringify({ durationMs: 30_000 }));
    expect(follower.following).toBe(false);
    expect(streams.opened[3]!.closed).toBe(true);
  });

  it.each([
    ["online", () => window.dispatchEvent(new Event("online"))],
    ["focus", () => window.dispatchEvent(new Event("focus"))],
    ["visible", () => document.dispatchEvent(new Event("visibilitychange"))],
  ])("restarts at once when %s", (_name, fire) => {
    vi.spyOn(document, "visibilityState", "get").mockReturnValue("visible");
    const streams = fakeStreams();
    const follower = new GenerationFollower({
      podcastId: "p",
      initial: start,
      onChange: () => undefined,
      open: streams.open,
    });
    follower.start();
    fire();
    expect(streams.opened).toHaveLength(2);
    expect(streams.opened[0]!.closed).toBe(true);
    follower.stop();
    fire();
    expect(streams.opened).toHaveLength(2);
  });

  it("restarts when a tick finds the computer slept, and hands coded errors over", async () => {
    vi.useFakeTimers();
    let clock = 0;
    const streams = fakeStreams();
    const coded = vi.fn();
    const follower = new GenerationFollower({
      podcastId: "p",
      initial: start,
      onChange: () => undefined,
      onServiceError: coded,
      open: streams.open,
      now: () => clock,
    });
    follower.start();
    clock = 5_000;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(streams.opened).toHaveLength(1);
    clock = 30_000;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(streams.opened).toHaveLength(2);
    streams.opened[1]!.error({ code: 300000 });
    expect(coded).toHaveBeenCalledWith(300000, { code: 300000 });
    expect(follower.following).toBe(false);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(streams.opened).toHaveLength(2);
  });
});
