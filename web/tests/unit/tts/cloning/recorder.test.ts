// The microphone recorder with a fake platform: supported formats, the microphone's failures,
// the 1 s ticks (long enough at 10, stopped at 20), the joined file and the released microphone.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLogSink } from "@/log";
import { initialRecordingLanguage } from "@/tts/cloning/languages";
import { RecordingFailure, VoiceRecorder } from "@/tts/cloning/recorder";
import { fakePlatform } from "./fakeRecorder";

const logs: { event: string; stage?: unknown }[] = [];
beforeEach(() =>
  setLogSink(
    (record) =>
      void logs.push({ event: record.event, stage: (record.metadata as { stage?: unknown })?.stage }),
  ),
);
afterEach(() => {
  setLogSink(null);
  logs.length = 0;
});

describe("recording a reference voice", () => {
  it.each([
    ["no supported format", [], {}, "voice_record_failed", "recorder", false],
    [
      "a refused microphone",
      ["audio/webm"],
      { failOpen: new DOMException("no", "NotAllowedError") },
      "voice_mic_permission",
      "microphone",
      true,
    ],
    [
      "an insecure page",
      ["audio/webm"],
      { failOpen: new DOMException("no", "SecurityError") },
      "voice_mic_permission",
      "microphone",
      true,
    ],
    [
      "no microphone",
      ["audio/webm"],
      { failOpen: new DOMException("no", "NotFoundError") },
      "voice_mic_not_found",
      "microphone",
      true,
    ],
    [
      "a busy microphone",
      ["audio/webm"],
      { failOpen: new DOMException("no", "NotReadableError") },
      "voice_record_failed",
      "microphone",
      true,
    ],
    ["a recorder that throws", ["audio/webm"], { failNew: true }, "voice_record_failed", "recorder", true],
  ] as const)("%s fails with its text", async (_, supported, opts, key, stage, opened) => {
    const platform = fakePlatform([...supported], opts);
    const failure = await new VoiceRecorder(platform.deps).start().catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(RecordingFailure);
    expect(failure).toMatchObject({ key, stage });
    expect(platform.getUserMedia).toHaveBeenCalledTimes(opened ? 1 : 0);
    expect(logs).toContainEqual({ event: "voice.recording.start_failed", stage });
    // A microphone opened for a recorder that failed is released.
    if (opts && "failNew" in opts) expect(platform.tracks[0]!.stop).toHaveBeenCalled();
  });

  it.each([
    [
      ["audio/webm;codecs=opus", "audio/webm", "audio/mp4"],
      "audio/webm;codecs=opus",
      "recording-1234.webm",
      "audio/webm",
    ],
    [["audio/mp4"], "audio/mp4", "recording-1234.m4a", "audio/mp4"],
  ])(
    "records %j as %s; long enough at 10 s, stopped by itself at 20 s",
    async (supported, mimeType, name, type) => {
      const platform = fakePlatform(supported);
      const recorder = new VoiceRecorder(platform.deps);
      await recorder.start();
      const [fake] = platform.recorders;
      expect(fake!.options.mimeType).toBe(mimeType);
      expect(platform.getUserMedia).toHaveBeenCalledWith({ audio: true });
      fake!.ondataavailable?.({ data: new Blob(["head-"]) });
      platform.tick(9);
      expect([recorder.longEnough, recorder.remaining]).toEqual([false, 11]);
      platform.tick();
      expect(recorder.longEnough).toBe(true);
      expect(fake!.stop).not.toHaveBeenCalled();
      platform.tick(10);
      expect(fake!.stop).toHaveBeenCalledTimes(1);
      const file = await recorder.done;
      expect([file.name, file.type, await file.text()]).toEqual([name, type, "head-tail"]);
      expect(platform.tracks[0]!.stop).toHaveBeenCalled();
    },
  );

  it("releases the microphone without a file when the dialog closes, also before the microphone opened", async () => {
    const platform = fakePlatform();
    const recorder = new VoiceRecorder(platform.deps);
    await recorder.start();
    const settled = vi.fn();
    void recorder.done.then(settled);
    recorder.release();
    platform.tick(20);
    await Promise.resolve();
    expect(settled).not.toHaveBeenCalled();
    expect(platform.tracks[0]!.stop).toHaveBeenCalled();

    const early = fakePlatform();
    const late = new VoiceRecorder(early.deps);
    const starting = late.start();
    late.release();
    await starting;
    expect(early.recorders).toHaveLength(0);
    expect(early.tracks[0]!.stop).toHaveBeenCalled();
  });

  it.each([
    [undefined, "en-US"],
    ["CN", "zh-CN"],
    ["en", "en-US"],
    ["zh_TW", "zh-TW"],
    ["ja", "ja-JP"],
    ["fr-CA", "fr-FR"],
    ["sw", "en-US"],
  ])("a recording in %s starts in %s", (value, locale) => {
    expect(initialRecordingLanguage(value)).toBe(locale);
  });
});
