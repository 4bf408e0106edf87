// Read-aloud in our binary against the speech stand-in: with the parentheses and brackets rules
// on, the stand-in receives the batch without those pieces; the first sentence plays through a
// media element and is highlighted whole, the skipped pieces included, one overlay piece per text
// node; the words move; the second section follows. The media element's facts the playback rests
// on: a data-URL WAV autoplays to "ended" in real time, its position follows the clock at rates
// 0.5 to 2, and a 1.3 MB data URL plays.
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launcherBinary } from "../support/serviceShell";
import { launchSpeechShell, type SpeechShell } from "../support/speechShell";
import { callPage } from "../support/testBundle";

interface Played {
  batch: string;
  ended: { text: string; section: number }[];
  boundaries: number;
  drawn: [string, string][];
  bodyImages: number;
}
interface Media {
  bytes: number;
  wallMs: number;
  mediaMs: number;
  deviation: number;
  samples: number;
}

describe.skipIf(!existsSync(launcherBinary))("read-aloud in our binary", () => {
  let road: SpeechShell;
  const call = <T>(name: string, ...args: unknown[]) =>
    callPage<T>(road.shell.session, "readAloudShell", name, args, { serialise: true });

  beforeAll(async () => {
    road = await launchSpeechShell("tests/support/readAloudShellPage.ts", "ReadAloudShell");
  });
  afterAll(() => road?.stop());

  it("sends the batch without the skipped pieces and plays it highlighted whole, into the second section", async () => {
    await call("setUp");
    const played = await call<Played>("play", 12);
    const sent = road.speech.flatMap((s) => s.log.requests.map((r) => r.text));
    expect(sent).toHaveLength(1);
    expect(sent[0]).not.toMatch(/see figure 3|\[12\]/);
    expect(sent[0]).toContain("The chart grows");
    expect(played.ended[0]!.text).toContain("The chart grows (see figure 3) every year [12].");
    const first = played.drawn.filter(([key]) => key.startsWith("tts-highlight")).slice(0, 4);
    expect(first).toEqual([
      ["tts-highlight", "One"],
      ["tts-highlight-1", "The chart grows "],
      ["tts-highlight-2", "(see figure 3)"],
      ["tts-highlight-3", " every year [12]."],
    ]);
    expect(played.boundaries).toBeGreaterThan(3);
    expect(played.ended.at(-1)).toMatchObject({ section: 1 });
    expect(played.bodyImages).toBe(0);
  });

  it("plays data-URL audio to its end in real time, its clock following at rates 0.5 to 2", async () => {
    for (const rate of [0.5, 1, 2]) {
      const media = await call<Media>("media", 0.8, rate);
      expect(media.wallMs).toBeGreaterThan(media.mediaMs * 0.8);
      expect(media.wallMs).toBeLessThan(media.mediaMs + 1_500);
      expect(media.samples).toBeGreaterThan(3);
      expect(media.deviation).toBeLessThan(25);
      console.info(
        `rate ${rate}: ended after ${Math.round(media.wallMs)} ms for ${media.mediaMs} ms, position off by at most ${media.deviation.toFixed(1)} ms`,
      );
    }
    // A large one plays from the start as well (its first second).
    const large = await call<Media>("media", 41, 1, 1_000);
    expect(large.bytes).toBeGreaterThan(1_300_000);
    expect(large.wallMs).toBeGreaterThan(large.mediaMs * 0.8);
    expect(large.deviation).toBeLessThan(20);
  });
});
