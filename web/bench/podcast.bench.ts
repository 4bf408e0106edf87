// The podcast player's hand-over in our binary: from a segment's `ended` to the next one's
// `playing` over 50 short segments, against two prepared audio elements played back to back in the
// same page and run (p50, p95 and their ratio), and the most audio elements alive at once.
import { existsSync } from "node:fs";
import { beforeAll, describe, it } from "vitest";
import { createPodcastService } from "../tests/support/podcastService";
import { launcherBinary } from "../tests/support/serviceShell";
import { bundleTestPage } from "../tests/support/testBundle";
import { benchInOurBinaryWithService } from "./benchShell";

const SEGMENTS = 50;
const SEGMENT_MS = 250;
const ORDER = ["player", "baseline", "baseline", "player"] as const;

interface Result {
  p50: number;
  p95: number;
  count: number;
  most?: number;
}

describe.skipIf(!existsSync(launcherBinary))("podcast hand-over in our binary", () => {
  const bench = benchInOurBinaryWithService(
    () => bundleTestPage("bench/podcastPage.ts", "PodcastBench"),
    "podcastBench",
  );
  beforeAll(() => {
    const podcasts = createPodcastService(() => bench.service.origin);
    podcasts.add({
      podcastId: "bench",
      bookId: "b",
      title: "bench",
      state: "SUCCESS",
      ready: SEGMENTS,
      segmentMs: Array.from({ length: SEGMENTS }, () => SEGMENT_MS),
    });
    bench.service.mount(podcasts.handle);
  });

  it("ended to the next playing", async () => {
    const origin = bench.service.origin;
    const runs: Record<string, Result[]> = { player: [], baseline: [] };
    for (const kind of ORDER) runs[kind]!.push(await bench.call<Result>(kind, origin, SEGMENTS, SEGMENT_MS));
    const mean = (list: Result[], key: "p50" | "p95") =>
      list.reduce((sum, r) => sum + r[key], 0) / list.length;
    const p = (kind: string, key: "p50" | "p95") => mean(runs[kind]!, key);
    const most = Math.max(...runs.player!.map((r) => r.most ?? 0));
    console.log(
      `[bench] our binary, ${SEGMENTS} segments of ${SEGMENT_MS} ms: player p50 ${p("player", "p50").toFixed(1)} ms, p95 ${p("player", "p95").toFixed(1)} ms; two prepared elements p50 ${p("baseline", "p50").toFixed(1)} ms, p95 ${p("baseline", "p95").toFixed(1)} ms (ratio p50 ${(p("player", "p50") / p("baseline", "p50")).toFixed(2)}, p95 ${(p("player", "p95") / p("baseline", "p95")).toFixed(2)}); at most ${most} audio elements alive`,
    );
  });
});
