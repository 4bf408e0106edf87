import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLogSink, type LogEntry } from "@/log";
import { StreamingSpeechClient, CLOCK_TICK_EVENT, type PlaybackEvent } from "@/tts/playback/client";
import type { BufferedSentence } from "@/tts/playback/sentenceBuffer";
import { useReadAloudStatusStore } from "@/tts/statusStore";
import { fakeSounds } from "./fakeSound";

const sentence = (
  text: string,
  ms: number,
  words: [string, number, number][],
  extra: Partial<BufferedSentence> = {},
) =>
  ({
    voiceData: `d${ms}`,
    voiceTime: words.map(([txt, startTime, endTime]) => ({ txt, startTime, endTime })),
    isLastSentence: false,
    textSeq: 0,
    text,
    spokenText: text,
    batchId: "1",
    sectionIndex: 0,
    ...extra,
  }) as BufferedSentence;

function setup(...initial: BufferedSentence[]) {
  const sounds = fakeSounds();
  const engine = {
    createViaWebSocketStream: vi.fn(),
    resetPreloadBatchSequence: vi.fn(),
    handleBufferStallFallback: vi.fn(async () => false),
    setTTSReportContext: vi.fn(),
  };
  const dispatch = vi.fn();
  const highlighted: string[] = [];
  const client = new StreamingSpeechClient({
    engine,
    sounds,
    dispatch,
    bookKey: "book",
    highlighter: { highlightSentence: (s) => void highlighted.push(s.text) },
  });
  client.buffer.sentenceArray.push(...initial);
  const events: PlaybackEvent[] = [];
  const controller = new AbortController();
  const run = (async () => {
    for await (const event of client.speak(controller.signal)) events.push(event);
  })();
  return { client, sounds, engine, dispatch, events, controller, run, highlighted };
}

let logged: LogEntry[] = [];
beforeEach(() => {
  vi.useFakeTimers();
  logged = [];
  setLogSink((entry) => void logged.push(entry));
});
afterEach(() => {
  vi.useRealTimers();
  setLogSink(null);
});
const loggedEvents = (event: string) => logged.filter((e) => e.event === event);

const boundaries = (events: PlaybackEvent[]) =>
  events.flatMap((e) => (e.code === "boundary" ? [[e.charIndex, e.charOffset, e.currentChar]] : []));

describe("sentence playback", () => {
  it("a buffer emptied between the wait and the read (a restart clears it) waits again, then plays", async () => {
    const t = setup(sentence("Gone.", 100, [["Gone", 0, 100]]));
    // The wait found a sentence; it is gone before playback reads it.
    t.client.buffer.sentenceArray.length = 0;
    await vi.advanceTimersByTimeAsync(150);
    expect(t.events).toEqual([]);
    t.client.buffer.sentenceArray.push(sentence("Next.", 100, [["Next", 0, 100]], { isLastSentence: true }));
    await vi.advanceTimersByTimeAsync(400);
    expect(t.highlighted).toEqual(["Next."]);
    expect(t.events.filter((e) => e.code === "end")).toHaveLength(1);
    t.controller.abort();
    await vi.advanceTimersByTimeAsync(100);
    await t.run;
  });

  it("plays sentences in turn, reporting words on the ticker at the rate and ending each", async () => {
    const t = setup();
    t.client.setRate(2);
    t.client.buffer.sentenceArray.push(
      sentence("Hello wörld.", 1_000, [
        ["Hello", 0, 400],
        ["wörld", 400, 900],
      ]),
      sentence("", 0, []),
      sentence("Again.", 200, [["Again", 0, 200]], { voiceData: "d200", isLastSentence: true, textSeq: 1 }),
    );
    t.client.buffer.sentenceArray[1]!.voiceData = "";
    await vi.advanceTimersByTimeAsync(150);
    expect(boundaries(t.events)).toEqual([[0, 0, "Hello"]]);
    await vi.advanceTimersByTimeAsync(600);
    expect(boundaries(t.events)).toEqual([
      [0, 0, "Hello"],
      [1, 5, "wörld"],
      [0, 0, "Again"],
    ]);
    expect(t.events.filter((e) => e.code === "end")).toEqual([
      { code: "end", message: "Chunk finished", isLastSentence: false },
      { code: "end", message: "Chunk finished", isLastSentence: true },
    ]);
    expect(t.highlighted).toEqual(["Hello wörld.", "Again."]);
    expect(t.sounds.created.map((s) => [s.src, s.playbackRate, s.unloaded])).toEqual([
      ["data:audio/wav;base64,d1000", 2, true],
      ["data:audio/wav;base64,d200", 2, true],
    ]);
    expect(t.dispatch).toHaveBeenCalledWith("ws-tts-sentence-audio-loaded", {
      bookKey: "book",
      text: "Hello wörld.",
    });
    t.controller.abort();
    await vi.advanceTimersByTimeAsync(100);
    await t.run;
    expect(t.events.at(-1)).toEqual({ code: "error", message: "Aborted" });
  });

  it.each([
    ["long before the end: the next sentence starts at once", 200, 1_001, false],
    ["just before the end: the next waits two frames from it", 980, 1_001, true],
  ])("the last word shown %s", async (_, lastStart, at, waiting) => {
    vi.stubGlobal("requestAnimationFrame", (frame: () => void) => setTimeout(frame, 16));
    const t = setup(
      sentence("A b.", 1_000, [
        ["A", 0, lastStart],
        ["b", lastStart, 1_000],
      ]),
      sentence("C.", 500, [["C", 0, 500]]),
    );
    await vi.advanceTimersByTimeAsync(at);
    const next = t.sounds.created.find((s) => s.src.endsWith("d500"))!;
    expect(next.paused).toBe(waiting);
    await vi.advanceTimersByTimeAsync(40);
    expect(next.paused).toBe(false);
    t.controller.abort();
    await t.run;
    vi.unstubAllGlobals();
  });

  it("also moves the word on the native clock's tick", async () => {
    const t = setup(
      sentence("A b.", 1_000, [
        ["A", 0, 500],
        ["b", 500, 1_000],
      ]),
    );
    await vi.advanceTimersByTimeAsync(34);
    vi.setSystemTime(Date.now() + 520);
    window.dispatchEvent(new Event(CLOCK_TICK_EVENT));
    await vi.advanceTimersByTimeAsync(1);
    expect(boundaries(t.events)).toEqual([
      [0, 0, "A"],
      [1, 1, "b"],
    ]);
    t.controller.abort();
    await t.run;
  });

  it("waits for a late sentence: one stall entry and one reliability check at 10 s", async () => {
    const t = setup();
    await vi.advanceTimersByTimeAsync(12_000);
    t.client.buffer.sentenceArray.push(sentence("Late.", 100, [["Late", 0, 100]]));
    await vi.advanceTimersByTimeAsync(300);
    expect(loggedEvents("tts.buffer.stalled")).toHaveLength(1);
    expect(loggedEvents("tts.buffer.recovered")).toHaveLength(1);
    expect(t.engine.handleBufferStallFallback).toHaveBeenCalledTimes(1);
    expect(t.events.map((e) => e.code)).toEqual(["boundary", "end"]);
    t.controller.abort();
    await t.run;
  });

  it("gives up after 32 s without a sentence", async () => {
    const t = setup();
    await vi.advanceTimersByTimeAsync(32_200);
    await t.run;
    expect(t.dispatch).toHaveBeenCalledWith("ws-tts-book-finished", { bookKey: "book", isEnd: false });
    expect(t.events).toEqual([{ code: "end", message: "Book finished", isLastSentence: true }]);
  });

  it("ends a sentence whose audio will not play with an error", async () => {
    const t = setup(sentence("X.", 100, [], { voiceData: "fail" }));
    await vi.advanceTimersByTimeAsync(10);
    await t.run;
    expect(t.events).toEqual([{ code: "error", message: "Aborted" }]);
    expect(loggedEvents("tts.audio.play_failed")).toHaveLength(1);
  });

  it("fades out on pause, resumes where it was, and keeps the sound when stopping for the media session", async () => {
    const t = setup(sentence("Long.", 2_000, [["Long", 0, 2_000]]));
    await vi.advanceTimersByTimeAsync(500);
    const pausing = t.client.pause();
    await vi.advanceTimersByTimeAsync(60);
    await pausing;
    const sound = t.sounds.created[0]!;
    expect([sound.volume, sound.paused]).toEqual([0, true]);
    const at = sound.currentTime;
    await vi.advanceTimersByTimeAsync(1_000);
    expect(sound.currentTime).toBe(at);
    await t.client.resume();
    expect([sound.volume, sound.paused, t.client.playing]).toEqual([1, false, true]);
    t.client.stop({ preserveMediaSession: true });
    expect([sound.paused, sound.unloaded]).toEqual([true, false]);
    t.client.stop();
    expect(sound.unloaded).toBe(true);
    t.controller.abort();
    await t.run;
  });
});

describe("preloading", () => {
  it("sends the batch with the voice and language, and stop(true) ends a preload still streaming", async () => {
    vi.useRealTimers();
    const t = setup();
    t.controller.abort();
    await t.run.catch(() => undefined);
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    let seenSignal: AbortSignal | undefined;
    t.engine.createViaWebSocketStream.mockImplementation(async function* (params: { signal?: AbortSignal }) {
      seenSignal = params.signal;
      yield { voiceData: "d1", voiceTime: [], isLastSentence: false, textSeq: 0, text: "One." };
      await held;
      yield { voiceData: "d1", voiceTime: [], isLastSentence: true, textSeq: 1, text: "Two." };
    });
    t.client.voice = {
      id: "v1",
      name: "Voice",
      voiceEngine: "engine-v1",
      lang: "en-US",
      voiceType: "STANDARD",
    };
    await t.client.preload("One. Two.", true, "7", { lang: "de" });
    expect(t.engine.resetPreloadBatchSequence).toHaveBeenCalledTimes(1);
    expect(t.engine.createViaWebSocketStream).toHaveBeenCalledWith(
      expect.objectContaining({
        text: "One. Two.",
        voice: "engine-v1",
        voiceType: "STANDARD",
        lang: "de",
        batchId: "7",
        enableEmotion: false,
      }),
    );
    expect(t.client.buffer.getSentenceArray().map((s) => [s.text, s.batchId])).toEqual([["One.", "7"]]);
    t.client.stop(true);
    expect(seenSignal?.aborted).toBe(true);
    release();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(t.client.buffer.getSentenceArray()).toHaveLength(1);
    // The expressive switch is read for every batch.
    useReadAloudStatusStore.getState().setEmotionEnhanceEnabled(true);
    await t.client.preload("Three.", false, "8");
    useReadAloudStatusStore.getState().setEmotionEnhanceEnabled(false);
    expect(t.engine.createViaWebSocketStream).toHaveBeenLastCalledWith(
      expect.objectContaining({ batchId: "8", enableEmotion: true }),
    );
  });
});
