// The podcast benchmark's page side: the player's hand-over from one segment's end to the next
// one's start, against two prepared audio elements played back to back.
import { SegmentPlayer, type AudioLike } from "../src/ai/podcast/player";
import type { PodcastSegment } from "../src/ai/podcast/types";

function segments(origin: string, count: number, ms: number): PodcastSegment[] {
  return Array.from({ length: count }, (_, index) => ({
    segmentIndex: index,
    startMs: index * ms,
    durationMs: ms,
    text: "",
    audioUrl: `${origin}/podcast-audio/bench/${index}.wav`,
  }));
}

const stats = (gaps: number[]) => {
  const sorted = [...gaps].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? NaN;
  return { p50: at(0.5), p95: at(0.95), count: gaps.length };
};

/** The player over `count` segments: each `ended` to the next element's `playing`, and the most
 *  audio elements alive at once. */
async function player(origin: string, count: number, ms: number) {
  const gaps: number[] = [];
  let endedAt = 0;
  let most = 0;
  const list = segments(origin, count, ms);
  let done!: () => void;
  const finished = new Promise<void>((resolve) => (done = resolve));
  const made = new SegmentPlayer({
    save: () => undefined,
    onCompleted: () => done(),
    createAudio: () => {
      const audio = new Audio();
      audio.addEventListener("ended", () => (endedAt = performance.now()));
      audio.addEventListener("playing", () => {
        if (endedAt) gaps.push(performance.now() - endedAt);
        endedAt = 0;
      });
      return audio as AudioLike;
    },
    onChange: () => (most = Math.max(most, made.liveElements)),
  });
  made.load(list, 0, 0, false);
  await made.play();
  const watch = setInterval(() => (most = Math.max(most, made.liveElements)), 20);
  await finished;
  clearInterval(watch);
  made.destroy();
  return { ...stats(gaps), most };
}

/** Two elements: while one plays, the other holds the next segment; on `ended` the other plays. */
async function baseline(origin: string, count: number, ms: number) {
  const list = segments(origin, count, ms);
  const gaps: number[] = [];
  const pair = [new Audio(), new Audio()];
  for (const audio of pair) audio.preload = "auto";
  pair[0]!.src = list[0]!.audioUrl!;
  pair[1]!.src = list[1]!.audioUrl!;
  await new Promise<void>((resolve) => {
    let index = 0;
    let endedAt = 0;
    for (const [at, audio] of pair.entries()) {
      audio.addEventListener("playing", () => {
        if (endedAt) gaps.push(performance.now() - endedAt);
        endedAt = 0;
      });
      audio.addEventListener("ended", () => {
        endedAt = performance.now();
        index += 1;
        if (index >= count) {
          resolve();
          return;
        }
        void pair[1 - at]!.play();
        if (index + 1 < count) {
          audio.src = list[index + 1]!.audioUrl!;
          audio.load();
        }
      });
    }
    void pair[0]!.play();
  });
  for (const audio of pair) {
    audio.removeAttribute("src");
    audio.load();
  }
  return stats(gaps);
}

Object.assign(window, { podcastBench: { player, baseline } });
