// The read-aloud start in our binary against the speech stand-ins: 20 presses of the controller
// (its 300 ms wait inside) against 20 runs of a direct script on the same engine and request, with
// the stand-in's first frame at once and 300 ms late; p50 and p95 of each, the controller's figure
// also without its wait, and the frames from the sentence highlight to the sound.
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launcherBinary } from "../tests/support/serviceShell";
import { launchSpeechShell, type SpeechShell } from "../tests/support/speechShell";
import { callPage } from "../tests/support/testBundle";

const PRESSES = 20;
const quantile = (values: number[], q: number) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)]!;
};

describe.skipIf(!existsSync(launcherBinary))("read-aloud start in our binary", () => {
  let road: SpeechShell;
  const call = <T>(name: string, ...args: unknown[]) =>
    callPage<T>(road.shell.session, "readAloudStartBench", name, args, { serialise: true });

  beforeAll(async () => {
    road = await launchSpeechShell("bench/readAloudStartPage.ts", "ReadAloudStartBench");
  });
  afterAll(() => road?.stop());

  it("measures press to the first sentence playing against the direct script", async () => {
    expect(await call<number>("setUp")).toBeGreaterThan(0);
    const rows: string[] = [];
    for (const delay of [0, 300]) {
      for (const service of road.speech)
        service.setFaults(delay ? { firstFrameDelayMs: delay, times: 1_000 } : {});
      await call("direct");
      await call("press");
      const direct: number[] = [];
      const press: number[] = [];
      const highlight: number[] = [];
      let frames = 0;
      for (let run = 0; run < PRESSES; run++) {
        direct.push(await call<number>("direct"));
        const p = await call<{ playing: number; highlight: number; frames: number }>("press");
        press.push(p.playing);
        highlight.push(p.playing - p.highlight);
        frames = Math.max(frames, p.frames);
      }
      const d50 = quantile(direct, 0.5);
      const d95 = quantile(direct, 0.95);
      const p50 = quantile(press, 0.5);
      const p95 = quantile(press, 0.95);
      rows.push(
        `first frame +${delay} ms: direct p50 ${d50.toFixed(0)} / p95 ${d95.toFixed(0)} ms; ` +
          `press p50 ${p50.toFixed(0)} / p95 ${p95.toFixed(0)} ms (${(p50 / d50).toFixed(2)}x / ${(p95 / d95).toFixed(2)}x), ` +
          `without the 300 ms wait p50 ${(p50 - 300).toFixed(0)} ms (${((p50 - 300) / d50).toFixed(2)}x); ` +
          `highlight before the sound by p50 ${quantile(highlight, 0.5).toFixed(1)} ms, at most ${frames} frames after it`,
      );
      expect(p50).toBeGreaterThanOrEqual(300);
    }
    for (const service of road.speech) service.setFaults({});
    console.log(`[read-aloud bench] ${PRESSES} presses each\n${rows.join("\n")}`);
  });
});
