// Sentence playback in our binary against the speech stand-in: the gap from one sentence's
// "ended" to the next one's "playing" over 200 sentences played by the streaming client (a fresh
// media element from each sentence's data URL), against two media elements built beforehand and
// played back to back in the same page and run; and how late words are reported against an
// animation-frame loop reading the same element's position.
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, it } from "vitest";
import { launcherBinary } from "../tests/support/serviceShell";
import { launchSpeechShell, type SpeechShell } from "../tests/support/speechShell";
import { callPage } from "../tests/support/testBundle";

interface Gaps {
  p50: number;
  p95: number;
  count: number;
  /** p50 of "ended" to the next play call, and of that call to "playing". */
  toPlay?: number;
  toPlaying?: number;
}
const COUNT = 200;
const RATE = 3;

describe.skipIf(!existsSync(launcherBinary))("sentence playback in our binary", () => {
  let road: SpeechShell;
  const call = <T>(name: string, ...args: unknown[]) =>
    callPage<T>(road.shell.session, "readAloudBench", name, args, { serialise: true });
  beforeAll(async () => {
    road = await launchSpeechShell("bench/readAloudPage.ts", "ReadAloudBench");
  });
  afterAll(() => road?.stop());

  it("ended → playing", async () => {
    const fresh = await call<Gaps>("fresh", COUNT, RATE);
    const prebuilt = await call<Gaps>("prebuilt", COUNT, RATE);
    const swapped = await call<Gaps>("swapped", COUNT, RATE);
    const ms = (g: Gaps) =>
      `p50 ${g.p50.toFixed(1)} ms (to play() ${g.toPlay?.toFixed(1)}, play() to "playing" ${g.toPlaying?.toFixed(1)}), p95 ${g.p95.toFixed(1)} ms over ${g.count}`;
    console.log(
      `[bench] our binary, ${COUNT} stand-in sentences at rate ${RATE}: client (fresh element per sentence) ${ms(fresh)}; two pre-built elements back to back ${ms(prebuilt)}; two elements given each next data URL ${ms(swapped)}; p50 ratio ${(fresh.p50 / prebuilt.p50).toFixed(2)}`,
    );
  });

  it("word-highlight lag", async () => {
    const lag = await call<{ client: Gaps; frames: Gaps }>("wordLag", 40);
    const ms = (g: Gaps) => `p50 ${g.p50.toFixed(1)} ms, p95 ${g.p95.toFixed(1)} ms over ${g.count} words`;
    console.log(
      `[bench] our binary, word reported past its start (media time, rate 1): client ticker ${ms(lag.client)}; animation-frame loop on the same element ${ms(lag.frames)}; p50 ratio ${(lag.client.p50 / lag.frames.p50).toFixed(2)}`,
    );
  });
});
