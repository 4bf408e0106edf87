import { afterEach, describe, expect, it, vi } from "vitest";
import { SegmentPlayer, type AudioLike } from "@/ai/podcast/player";
import type { PodcastSegment } from "@/ai/podcast/types";

class FakeAudio implements AudioLike {
  static all: FakeAudio[] = [];
  src = "";
  preload = "";
  playbackRate = 1;
  currentTime = 0;
  paused = true;
  fail = false;
  private readonly listeners = new Map<string, Set<() => void>>();
  constructor() {
    FakeAudio.all.push(this);
  }
  play() {
    if (this.fail) return Promise.reject(Object.assign(new Error("decode"), { name: "NotSupportedError" }));
    this.paused = false;
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
  }
  load() {}
  removeAttribute(name: string) {
    if (name === "src") this.src = "";
  }
  addEventListener(type: string, listener: () => void) {
    const set = this.listeners.get(type) ?? new Set();
    set.add(listener);
    this.listeners.set(type, set);
  }
  removeEventListener(type: string, listener: () => void) {
    this.listeners.get(type)?.delete(listener);
  }
  fire(type: string) {
    for (const listener of [...(this.listeners.get(type) ?? [])]) listener();
  }
}

const segment = (index: number): PodcastSegment => ({
  segmentIndex: index,
  startMs: index * 10_000,
  durationMs: 10_000,
  text: `s${index}`,
  audioUrl: `https://cdn.example/${index}.wav`,
});
const list = (count: number) => Array.from({ length: count }, (_, at) => segment(at));

function setUp() {
  FakeAudio.all = [];
  const save = vi.fn();
  const onCompleted = vi.fn();
  const reload = vi.fn(async () => list(3));
  const onChange = vi.fn();
  const player = new SegmentPlayer({
    createAudio: () => new FakeAudio(),
    save,
    onCompleted,
    reload,
    onChange,
  });
  const playing = () => FakeAudio.all.find((audio) => !audio.paused && audio.src);
  return { player, save, onCompleted, reload, onChange, playing };
}

afterEach(() => vi.useRealTimers());

describe("playing segments", () => {
  it("plays in order from the offset, preloads two ahead and keeps at most three elements", async () => {
    const t = setUp();
    t.player.load(list(300), 0, 4_000, false);
    await t.player.play();
    expect(t.playing()?.src).toBe("https://cdn.example/0.wav");
    expect(t.playing()?.currentTime).toBe(4);
    expect(FakeAudio.all.map((audio) => audio.src)).toEqual(
      [0, 1, 2].map((at) => `https://cdn.example/${at}.wav`),
    );
    for (let at = 1; at < 300; at++) {
      t.playing()!.fire("ended");
      await vi.waitFor(() => expect(t.playing()?.src).toBe(`https://cdn.example/${at}.wav`));
      expect(t.player.liveElements).toBeLessThanOrEqual(3);
    }
    t.playing()!.fire("ended");
    expect(t.player.phase).toBe("ended");
    expect(t.onCompleted).toHaveBeenCalledTimes(1);
    expect(t.player.currentTimeMs).toBe(3_000_000);
  });

  it("waits after the last segment while generating and goes on when the next arrives", async () => {
    const t = setUp();
    t.player.load(list(2), 1, 0, true);
    await t.player.play();
    t.playing()!.fire("ended");
    expect(t.player.phase).toBe("waiting");
    expect(t.save).toHaveBeenLastCalledWith(20_000, true);
    t.player.update(list(3), true);
    await vi.waitFor(() => expect(t.playing()?.src).toBe("https://cdn.example/2.wav"));
    expect(t.player.phase).toBe("playing");
    t.playing()!.fire("ended");
    t.player.update(list(3), false);
    expect(t.player.phase).toBe("ended");
  });

  it("saves every second while playing and forced on pause; play after the end restarts", async () => {
    vi.useFakeTimers();
    const t = setUp();
    t.player.load(list(1), 0, 0, false);
    await t.player.play();
    t.playing()!.currentTime = 2.5;
    await vi.advanceTimersByTimeAsync(1_000);
    expect(t.save).toHaveBeenLastCalledWith(2_500, false);
    t.player.pause();
    expect(t.save).toHaveBeenLastCalledWith(2_500, true);
    const calls = t.save.mock.calls.length;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(t.save).toHaveBeenCalledTimes(calls);
    await t.player.play();
    FakeAudio.all.find((audio) => audio.src)!.fire("ended");
    expect(t.player.phase).toBe("ended");
    await t.player.play();
    expect(t.player.segmentPosition).toBe(0);
    expect(t.playing()?.currentTime).toBe(0);
  });

  it("re-reads the detail once per audio URL after an error and resumes there; a second error stops", async () => {
    const t = setUp();
    t.player.load(list(3), 1, 0, false);
    await t.player.play();
    const first = t.playing()!;
    first.currentTime = 3;
    first.fire("error");
    await vi.waitFor(() => expect(t.player.phase).toBe("playing"));
    expect(t.reload).toHaveBeenCalledTimes(1);
    expect(t.playing()!.currentTime).toBe(3);
    expect(t.playing()).not.toBe(first);
    t.playing()!.fire("error");
    await vi.waitFor(() => expect(t.player.phase).toBe("stopped"));
    expect(t.reload).toHaveBeenCalledTimes(1);
  });

  it("plays nothing from a URL that is not http(s), and a seek moves and saves", async () => {
    const t = setUp();
    t.player.load([{ ...segment(0), audioUrl: "file:///etc/passwd" }], 0, 0, false);
    await t.player.play();
    expect(FakeAudio.all).toEqual([]);
    expect(t.player.phase).toBe("stopped");

    const u = setUp();
    u.player.load(list(3), 0, 0, false);
    await u.player.play();
    u.player.seek(2, 1_500);
    expect(u.save).toHaveBeenLastCalledWith(21_500, true);
    await vi.waitFor(() => expect(u.playing()?.src).toBe("https://cdn.example/2.wav"));
    u.player.destroy();
    expect(u.player.liveElements).toBe(0);
    expect(FakeAudio.all.every((audio) => audio.paused)).toBe(true);
  });

  it("a seek while paused tells the view of the new time", () => {
    const t = setUp();
    t.player.load(list(3), 0, 0, false);
    t.onChange.mockClear();
    t.player.seek(1, 2_000);
    expect(t.player.currentTimeMs).toBe(12_000);
    expect(t.onChange).toHaveBeenCalled();
  });
});
