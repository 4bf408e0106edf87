import { afterEach, describe, expect, it, vi } from "vitest";
import type { OpenStream } from "@/ai/podcast/follow";
import type { AudioLike } from "@/ai/podcast/player";
import { PlayerSession } from "@/ai/podcast/session";
import { sessionTaskCache } from "@/ai/podcast/tasks";
import type { PodcastDetail, PodcastSegment, PodcastTask } from "@/ai/podcast/types";
import { createEventBus } from "@/services/eventBus";

class Audio implements AudioLike {
  src = "";
  preload = "";
  playbackRate = 1;
  currentTime = 0;
  paused = true;
  private readonly listeners = new Map<string, () => void>();
  play() {
    this.paused = false;
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
  }
  load() {}
  removeAttribute() {
    this.src = "";
  }
  addEventListener(type: string, listener: () => void) {
    this.listeners.set(type, listener);
  }
  removeEventListener() {}
  fire(type: string) {
    this.listeners.get(type)?.();
  }
}

const minute = (index: number): PodcastSegment => ({
  segmentIndex: index,
  startMs: index * 60_000,
  durationMs: 60_000,
  text: "",
  audioUrl: `https://a/${index}.wav`,
});
const task: PodcastTask = {
  localId: "l",
  podcastId: "p",
  title: "Task title",
  status: "success",
  progress: 100,
  generationProgress: 100,
  playable: true,
  durationMs: 0,
  latestSegmentIndex: 9,
  retryAllowed: false,
  unread: true,
  createdAt: 1,
  updatedAt: 1,
};

function setUp(detail: () => Promise<PodcastDetail>, savedMs = 0) {
  const audios: Audio[] = [];
  const streams: Parameters<OpenStream>[] = [];
  let database = "db";
  const bus = createEventBus();
  const progress = {
    read: vi.fn(async () => ({ currentTimeMs: savedMs, durationMs: 0 })),
    write: vi.fn(async () => undefined),
    reset: vi.fn(async () => undefined),
  };
  const close = vi.fn();
  const report = vi.fn();
  const session = new PlayerSession(task, {
    api: { detail: vi.fn(detail) },
    progress,
    cache: sessionTaskCache(),
    database: () => database,
    report,
    close,
    onChange: () => undefined,
    bus,
    createAudio: () => {
      const audio = new Audio();
      audios.push(audio);
      return audio;
    },
    openStream: (...args) => {
      streams.push(args);
      return { close: () => undefined };
    },
  });
  const playing = () => audios.find((audio) => !audio.paused && audio.src);
  return {
    session,
    progress,
    close,
    report,
    streams,
    playing,
    bus,
    switchDatabase: (name: string) => (database = name),
  };
}

const finished = (count: number): PodcastDetail => ({
  podcastId: "p",
  state: "SUCCESS",
  durationMs: count * 60_000,
  segments: Array.from({ length: count }, (_, at) => minute(at)),
});

afterEach(() => vi.useRealTimers());

describe("opening the player", () => {
  it.each([
    ["2:00 of a finished 10:00 resumes there", 120_000, "https://a/2.wav", 0, false],
    ["9:59.5 of a finished 10:00 starts again", 599_500, "https://a/0.wav", 0, true],
    ["2:30 resumes inside its segment", 150_000, "https://a/2.wav", 30, false],
  ])("%s", async (_name, saved, url, offset, reset) => {
    const t = setUp(async () => finished(10), saved);
    await t.session.open();
    await t.session.player.play();
    expect(t.playing()?.src).toBe(url);
    expect(t.playing()?.currentTime).toBe(offset);
    expect(t.progress.reset).toHaveBeenCalledTimes(reset ? 1 : 0);
    expect(t.session.task.unread).toBe(false);
    t.session.close();
  });

  it.each([
    [300000, true],
    [200006, false],
  ])(
    "a detail read failing with %d marks the task unavailable and closes a second later",
    async (code, reset) => {
      vi.useFakeTimers();
      const t = setUp(() => Promise.reject({ code }));
      const stops: unknown[] = [];
      t.bus.on("aiPodcastTask:stop", (event) => void stops.push(event.detail));
      await t.session.open();
      expect(t.report).toHaveBeenCalledWith({ code });
      expect(t.session.task).toMatchObject({ unavailableCode: code, playable: false });
      expect(t.progress.reset).toHaveBeenCalledTimes(reset ? 1 : 0);
      expect(t.close).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1_000);
      expect(t.close).toHaveBeenCalledTimes(1);
      expect(stops).toEqual(["l"]);
    },
  );

  it("an answer for a profile that is no longer current applies nothing", async () => {
    let answer!: (detail: PodcastDetail) => void;
    const t = setUp(() => new Promise((done) => (answer = done)));
    const opening = t.session.open();
    t.switchDatabase("other");
    answer(finished(3));
    await opening;
    expect(t.session.loaded).toBe(false);
  });
});

describe("following generation in the player", () => {
  it("waits after the last segment, goes on at SEGMENT_READY and keeps a newer title only", async () => {
    const t = setUp(async () => ({
      podcastId: "p",
      state: "PLAYABLE_GENERATING",
      title: "First",
      durationMs: 120_000,
      latestSegmentIndex: 1,
      segments: [minute(0), minute(1)],
    }));
    await t.session.open();
    expect(t.streams).toHaveLength(1);
    expect(t.streams[0]![0]).toContain("/events/p?afterSegmentIndex=1");
    const [, message] = t.streams[0]!;
    await t.session.player.play();
    t.playing()!.fire("ended");
    await vi.waitFor(() => expect(t.playing()?.src).toBe("https://a/1.wav"));
    t.playing()!.fire("ended");
    expect(t.session.phase).toBe("waiting");
    message("METADATA_UPDATED", JSON.stringify({ metadataVersion: 2, title: "Second" }));
    message("METADATA_UPDATED", JSON.stringify({ metadataVersion: 1, title: "Older" }));
    expect(t.session.follow.title).toBe("Second");
    message("SEGMENT_READY", JSON.stringify({ segment: minute(2) }));
    await vi.waitFor(() => expect(t.playing()?.src).toBe("https://a/2.wav"));
    message("GENERATION_FINISHED", JSON.stringify({ durationMs: 180_000, latestSegmentIndex: 2 }));
    t.playing()!.fire("ended");
    expect(t.session.phase).toBe("ended");
    expect(t.progress.reset).toHaveBeenCalled();
    t.session.close();
  });

  it("a stream event after a profile change applies nothing", async () => {
    const t = setUp(async () => ({
      podcastId: "p",
      state: "PLAYABLE_GENERATING",
      title: "First",
      durationMs: 60_000,
      latestSegmentIndex: 0,
      segments: [minute(0)],
    }));
    await t.session.open();
    const [, message] = t.streams[0]!;
    t.switchDatabase("other");
    message("SEGMENT_READY", JSON.stringify({ segment: minute(1) }));
    message("METADATA_UPDATED", JSON.stringify({ metadataVersion: 2, title: "Second" }));
    message("DELETED", "{}");
    expect(t.session.follow).toMatchObject({ title: "First", durationMs: 60_000 });
    expect(t.session.follow.segments).toHaveLength(1);
    expect(t.report).not.toHaveBeenCalled();
    t.session.close();
  });
});
