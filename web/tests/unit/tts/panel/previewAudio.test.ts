// A voice's preview in the picker ends on its own when its sound stalls, so that read-aloud,
// paused by the preview, restarts with the chosen voice instead of waiting for ever.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PREVIEW_STALL_MS, VoiceChooser, playPreviewAudio } from "@/tts/voices/choose";
import { offeredVoices, type OfferedVoice } from "@/tts/voices/shape";

class FakeAudio extends EventTarget {
  static last: FakeAudio | null = null;
  src = "";
  currentTime = 0;
  duration = 3;
  constructor() {
    super();
    FakeAudio.last = this;
  }
  play = () => Promise.resolve();
  pause = () => undefined;
  load = () => undefined;
  removeAttribute = () => undefined;
  /** The sound moves on by `seconds`. */
  advance(seconds: number) {
    this.currentTime += seconds;
    this.dispatchEvent(new Event("timeupdate"));
  }
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal("Audio", FakeAudio);
  vi.stubGlobal("requestAnimationFrame", () => 0);
  vi.stubGlobal("cancelAnimationFrame", () => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const URL = "https://cdn.test/guy.wav";

describe("playPreviewAudio", () => {
  it.each([
    // sound moves on every 0.25 s for 7.5 s, then stops: ends a full stall span after the last move
    { moves: 30, endsAfterMs: 30 * 250 + PREVIEW_STALL_MS },
    // no sound ever: ends a stall span after the start
    { moves: 0, endsAfterMs: PREVIEW_STALL_MS },
    // time updates that never move on end it as if none came
    { moves: 30, step: 0, endsAfterMs: PREVIEW_STALL_MS },
  ])(
    "a stream that stops after $moves moves ends a stall span later",
    async ({ moves, step = 0.25, endsAfterMs }) => {
      let ended = false;
      void playPreviewAudio(URL, () => undefined, new AbortController().signal).then(() => (ended = true));
      for (let i = 0; i < moves; i++) {
        await vi.advanceTimersByTimeAsync(250);
        FakeAudio.last!.advance(step);
      }
      await vi.advanceTimersByTimeAsync(endsAfterMs - moves * 250 - 1);
      expect(ended).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(ended).toBe(true);
    },
  );

  it("ends at once on the sound's end", async () => {
    let ended = false;
    void playPreviewAudio(URL, () => undefined, new AbortController().signal).then(() => (ended = true));
    await vi.advanceTimersByTimeAsync(100);
    FakeAudio.last!.dispatchEvent(new Event("ended"));
    await vi.advanceTimersByTimeAsync(0);
    expect(ended).toBe(true);
  });
});

it("a stalled preview while reading is followed by the restart with the chosen voice", async () => {
  const [voice] = offeredVoices(
    [{ id: 3, name: "Guy", voiceEngine: "en-US-GuyNeural", lang: "en-US", demoAudio: URL }],
    [],
    [],
  ) as [OfferedVoice];
  const restart = vi.fn();
  const chooser = new VoiceChooser({
    bookKey: "b1",
    bookLang: () => "en",
    active: () => true,
    restart,
    apply: () => undefined,
    notify: () => undefined,
    playPreview: playPreviewAudio,
    now: () => 1_000,
  });
  const outcome = chooser.choose(voice);
  await vi.advanceTimersByTimeAsync(100);
  FakeAudio.last!.advance(0.01);
  await vi.advanceTimersByTimeAsync(PREVIEW_STALL_MS);
  await expect(outcome).resolves.toBe("previewed");
  expect(restart).toHaveBeenCalledWith(voice);
});
