// The speech engine in our binary against three speech stand-ins named as the region's endpoints:
// a 10 s sentence (6 pieces, 320,000 bytes of PCM) assembled against `atob` plus one copy of the
// same pieces, and one 4 MB piece (a frame the service should never send) against the long-task
// line of 200 ms; then the time to the next sentence after a handshake that hangs, a stream that
// stays silent and a drop in the middle of a sentence, against the same run's no-fault sentence
// interval and the engine's own budgets (5 s connect time-out, 3 s probes and 500 ms settling;
// 20 s first-sentence watchdog and the candidate's 3 s + 5 s; a continuation's check or its 1 s).
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launcherBinary } from "../tests/support/serviceShell";
import { launchSpeechShell, type SpeechShell } from "../tests/support/speechShell";
import type { SpeechFaults } from "../tests/support/speechService";
import { callPage } from "../tests/support/testBundle";
import { median } from "./benchShell";

const TEXT = "One little word. Two little words. Three little words here. Four of them now. Five is last.";
const RUNS = 7;
describe.skipIf(!existsSync(launcherBinary))("speech engine in our binary", () => {
  let road: SpeechShell;
  const call = <T>(name: string, ...args: unknown[]) =>
    callPage<T>(road.shell.session, "speechBench", name, args, { serialise: true });

  beforeAll(async () => {
    road = await launchSpeechShell("bench/speechPage.ts", "SpeechBench");
  });
  afterAll(() => road?.stop());

  it("assembles a 10 s sentence against atob plus one copy", async () => {
    await call("prepare", 6, 320_000);
    const figures: Record<string, number> = {};
    for (const kind of ["baseline", "assemble", "assembleBase64"]) await call("time", kind, 2, 20);
    // Alternating rounds; each figure is the best round's median.
    for (const kind of ["baseline", "assemble", "assembleBase64", "assembleBase64", "assemble", "baseline"]) {
      figures[kind] = Math.min(figures[kind] ?? Infinity, await call<number>("time", kind, 9, 40));
    }
    await call("prepare", 1, 4 * 1024 * 1024);
    const big = await call<number>("time", "assembleBase64", 5);
    const { baseline, assemble, assembleBase64 } = figures as Record<string, number>;
    console.log(
      `[speech bench] 10 s sentence, 6 pieces, 320,000 bytes: atob + one copy ${baseline!.toFixed(2)} ms; ` +
        `assembled to WAV ${assemble!.toFixed(2)} ms (${(assemble! / baseline!).toFixed(2)}x); ` +
        `assembled and Base64 for playback ${assembleBase64!.toFixed(2)} ms (${(assembleBase64! / baseline!).toFixed(2)}x); ` +
        `one 4 MiB piece assembled and Base64 ${big.toFixed(1)} ms (line 200 ms)`,
    );
    expect(big).toBeLessThan(200);
  });

  it("fails over to the next sentence within the engine's budgets", async () => {
    expect(await call<string[]>("setUp")).toHaveLength(3);
    const clean: number[] = [];
    const firsts: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      const { times } = await call<{ times: number[] }>("timedRead", TEXT);
      firsts.push(times[0]!);
      for (let index = 1; index < times.length; index++) clean.push(times[index]! - times[index - 1]!);
    }
    const interval = median(clean);
    const first = median(firsts);
    const rows: string[] = [];
    const scenario = async (name: string, faults: SpeechFaults, budgetMs: number) => {
      const { endpoint } = await call<{ endpoint: string }>("timedRead", TEXT);
      const active = road.speech.find((service) => service.wsUrl === endpoint)!;
      active.setFaults(faults);
      const { times, endpoint: after } = await call<{ times: number[]; endpoint: string }>("timedRead", TEXT);
      active.setFaults({});
      // The fault costs the time to the first sentence beyond a clean first sentence.
      const cost = times[0]! - first;
      rows.push(
        `${name}: first sentence after ${times[0]!.toFixed(0)} ms, ${cost.toFixed(0)} ms beyond a clean one ` +
          `(${(cost / interval).toFixed(0)}x the clean sentence interval; budget ${budgetMs} ms), ` +
          `${endpoint === after ? "same" : "another"} endpoint, ${times.length} sentences`,
      );
      expect(times).toHaveLength(5);
      expect(cost).toBeLessThan(budgetMs);
    };
    await scenario("handshake hang", { handshakeHang: true, times: 100 }, 5000 + 3000 + 500 + 1000);
    await scenario("silent stream", { stall: true }, 20_000 + 3000 + 5000);
    await scenario("drop mid-sentence", { closeAfterPiece: 0 }, 3000 + 5000);
    console.log(
      `[speech bench] clean: first sentence ${first.toFixed(1)} ms, sentence interval ${interval.toFixed(2)} ms (median of ${clean.length})\n` +
        rows.map((row) => `[speech bench] ${row}`).join("\n"),
    );
  });
});
