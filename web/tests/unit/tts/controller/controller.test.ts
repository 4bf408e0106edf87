import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLogSink } from "@/log";
import type { StreamParams, SynthesizedSentence } from "@/tts/engine/messages";
import { StreamingSpeechClient } from "@/tts/playback/client";
import { useReadAloudStatusStore } from "@/tts/statusStore";
import {
  clampRate,
  PARAGRAPH_COMPLETE,
  PDF_RESEND_LOG,
  PDF_RESEND_MS,
  SPEAK_WAIT_MS,
  WSTTSController,
  type ControllerBook,
} from "@/tts/controller/controller";
import { claimAudioFocus, registerAudioFocus } from "@/tts/controller/audioFocus";
import { fakeSounds } from "../playback/fakeSound";

const VOICES = [
  { id: "a", name: "Ava", voiceEngine: "en-ava", lang: "en-US" },
  { id: "b", name: "Bob", voiceEngine: "en-bob", lang: "en-US" },
];

/** One sentence per "."-ended piece, each one second long; the batch completes after its last. */
function setup(
  texts: (string | null)[] = [""],
  options: {
    complete?: boolean;
    book?: Omit<Partial<ControllerBook>, "nextText">;
    /** Requests (by number) answered without a sentence. */
    silent?: number[];
  } = {},
) {
  const complete = options.complete ?? true;
  const streams: StreamParams[] = [];
  const events: [string, unknown][] = [];
  const listeners = new Map<string, (event: CustomEvent<unknown>) => void>();
  const dispatch = (name: string, detail?: unknown) => void events.push([name, detail]);
  const engine = {
    connected: false,
    isConnected: () => engine.connected,
    ensureConnected: vi.fn(async () => void (engine.connected = true)),
    disconnect: vi.fn(() => void (engine.connected = false)),
    suspendTextSubmission: vi.fn(),
    resumeTextSubmission: vi.fn(),
    setTTSReportContext: vi.fn(),
    resetPreloadBatchSequence: vi.fn(),
    handleBufferStallFallback: vi.fn(async () => false),
    async *createViaWebSocketStream(params: StreamParams): AsyncGenerator<SynthesizedSentence> {
      streams.push(params);
      if (options.silent?.includes(streams.length - 1)) return;
      const pieces = params.text.match(/[^.]+\.?/g)!.map((p) => p.trim());
      for (const [i, text] of pieces.entries()) {
        await Promise.resolve();
        yield {
          text,
          textSeq: i,
          isLastSentence: i === pieces.length - 1,
          voiceData: "d1000",
          voiceTime: [{ txt: text, startTime: 0, endTime: 1000 }],
        } as SynthesizedSentence;
      }
      if (complete)
        listeners.get(PARAGRAPH_COMPLETE)?.(new CustomEvent(PARAGRAPH_COMPLETE, { detail: params }));
    },
  };
  const sounds = fakeSounds();
  const queue = [...texts];
  const book: ControllerBook & { nextText: ReturnType<typeof vi.fn> } = {
    nextText: vi.fn(async () => queue.shift() ?? ""),
    startSection: () => 0,
    neighbour: vi.fn(async () => null),
    showSection: vi.fn(async () => undefined),
    highlight: vi.fn(),
    clearHighlight: vi.fn(),
    ...options.book,
  };
  const ref: { controller?: WSTTSController } = {};
  const client = new StreamingSpeechClient({
    engine,
    sounds,
    dispatch,
    bookKey: "book",
    isPdf: !!options.book?.pdfLocationsFor,
    onFirstSentenceLoaded: (id) => ref.controller?.onFirstSentenceLoaded(id),
    onBufferLow: () => ref.controller?.onBufferLow(),
  });
  const controller = (ref.controller = new WSTTSController({
    bookKey: "book",
    client,
    engine,
    book,
    dispatch,
    listen: (name, listener) => (listeners.set(name, listener), () => listeners.delete(name)),
  }));
  controller.init(VOICES);
  client.setVoice("en-ava");
  const sent = (name: string) => events.filter(([n]) => n === name).map(([, d]) => d);
  return { controller, client, engine, book, sounds, streams, sent };
}

beforeEach(() => {
  vi.useFakeTimers();
  setLogSink(() => undefined);
  useReadAloudStatusStore.setState({ lastTTSBookBatchIds: {}, ttsSentenceLoading: false });
});
afterEach(() => {
  vi.useRealTimers();
  setLogSink(null);
});

describe("read-aloud controller", () => {
  it("collapses two quick starts into the later one and ends nothing when killed in the wait", async () => {
    const t = setup();
    void t.controller.speak("First.");
    await vi.advanceTimersByTimeAsync(SPEAK_WAIT_MS - 100);
    void t.controller.speak("Second.");
    await vi.advanceTimersByTimeAsync(SPEAK_WAIT_MS + 10);
    expect(t.streams.map((s) => s.text)).toEqual(["Second"]);
    expect(t.engine.ensureConnected).toHaveBeenCalledTimes(1);
    expect(t.controller.state).toBe("playing");

    const k = setup();
    void k.controller.speak("Never.");
    await vi.advanceTimersByTimeAsync(SPEAK_WAIT_MS / 2);
    k.controller.kill();
    await vi.advanceTimersByTimeAsync(SPEAK_WAIT_MS * 2);
    expect([k.streams.length, k.engine.ensureConnected.mock.calls.length, k.controller.state]).toEqual([
      0,
      0,
      "stopped",
    ]);
  });

  it("sends no text as the book's lack of read-aloud", async () => {
    const t = setup();
    await t.controller.speak("  . ");
    expect(t.sent("tts-stop-no-text")).toEqual([{ bookKey: "book", msgKey: "reader_tts_not_text" }]);
    expect(t.streams).toHaveLength(0);
  });

  it.each([
    ["both conditions", true, 1],
    ["the first sentence only", false, 0],
  ])("chains the next batch on %s", async (_name, complete, expected) => {
    const t = setup(["Two. Three."], { complete });
    void t.controller.speak("One. Uno.");
    await vi.advanceTimersByTimeAsync(SPEAK_WAIT_MS + 50);
    expect(t.book.nextText).toHaveBeenCalledTimes(expected);
  });

  it.each([
    ["fewer than 8 paragraphs ahead", true, 1],
    ["enough paragraphs ahead", false, 0],
  ])("chains a PDF batch, its sentences placed on their paragraphs, with %s", async (_n, more, expected) => {
    const first = "Page one. Still one";
    const place = (blockIndex: number, textStart: number, textEnd: number) => ({
      sectionIndex: 4,
      blockIndex,
      isHeading: false,
      textStart,
      textEnd,
      startTextOffset: 0,
    });
    const t = setup(["Page two."], {
      book: {
        startSection: () => 4,
        pdfLocationsFor: (text) => (text === first ? [place(0, 0, 9), place(1, 10, 19)] : undefined),
        wantsMore: () => more,
      },
    });
    void t.controller.speak(first);
    await vi.advanceTimersByTimeAsync(SPEAK_WAIT_MS + 50);
    const placed = t.client.buffer
      .getSentenceArray()
      .slice(0, 2)
      .map((s) => [s.text, s.pdfParagraphKey, s.textOffset]);
    expect(placed).toEqual([
      ["Page one.", "4:0", 0],
      ["Still one", "4:1", 0],
    ]);
    expect(t.book.nextText).toHaveBeenCalledTimes(expected);
  });

  it.each([
    ["until its sentences come", false, 4],
    ["until the session is killed", true, 2],
  ])("sends a PDF batch that brought no sentence again every second, %s", async (_n, kill, expected) => {
    const logs: string[] = [];
    setLogSink((entry) => void logs.push(String(entry.metadata.message)));
    const place = { sectionIndex: 0, blockIndex: 0, isHeading: false, textStart: 0, textEnd: 9 };
    const t = setup(["Page two."], {
      book: { pdfLocationsFor: () => [{ ...place, startTextOffset: 0 }], wantsMore: () => true },
      silent: [1, 2],
    });
    void t.controller.speak("Page one.");
    await vi.advanceTimersByTimeAsync(SPEAK_WAIT_MS + 50);
    expect(t.streams.map((s) => s.text)).toEqual(["Page one", "Page two"]);
    if (kill) t.controller.kill();
    await vi.advanceTimersByTimeAsync(PDF_RESEND_MS * 2 + 50);
    await vi.advanceTimersByTimeAsync(PDF_RESEND_MS * 3);
    expect(t.streams).toHaveLength(expected);
    expect(new Set(t.streams.slice(1).map((s) => s.batchId)).size).toBe(1);
    expect(logs.filter((e) => e === PDF_RESEND_LOG)).toHaveLength(kill ? 0 : 1);
    if (!kill) expect(t.client.buffer.getSentenceArray().map((s) => s.text)).toContain("Page two");
  });

  it("places a chained batch's sentences from the section where that batch starts, skipped pieces put back", async () => {
    const t = setup(["Two. Three."]);
    const starts = [0, 3];
    t.book.startSection = () => starts[Math.min(1, t.book.nextText.mock.calls.length)]!;
    const skipped = {
      sectionIndex: 0,
      originalStartOffset: 3,
      originalEndOffset: 7,
      ruleName: "parentheses",
    };
    t.book.segmentsFor = (text) =>
      text === "Two. Three."
        ? [{ ...skipped, source: "pattern", id: "s1", text: " (2)", filteredInsertOffset: 3 }]
        : undefined;
    void t.controller.speak("One.");
    await vi.advanceTimersByTimeAsync(SPEAK_WAIT_MS + 50);
    expect(t.client.buffer.getSentenceArray().map((s) => [s.text, s.sectionIndex])).toEqual([
      ["One", 0],
      ["Two (2).", 3],
      ["Three", 3],
    ]);
  });

  it.each([
    ["by the chaining conditions", true],
    ["when playback runs low at the batch's last sentence", false],
  ])("fetches %s, then ends at the book's end", async (_name, complete) => {
    const t = setup(["Two."], { complete });
    void t.controller.speak("One.");
    await vi.advanceTimersByTimeAsync(SPEAK_WAIT_MS + 1_100);
    expect(t.streams.map((s) => s.text)).toEqual(["One", "Two"]);
    await vi.advanceTimersByTimeAsync(1_500);
    expect(t.book.nextText).toHaveBeenCalledTimes(2);
    expect(t.sent("ws-tts-book-finished")).toEqual([{ bookKey: "book", isEnd: true }]);
    expect(t.controller.state).toBe("stopped");
    expect(useReadAloudStatusStore.getState().lastTTSBookBatchIds.book).toBe(t.controller.currentBatchId);
  });

  it("pauses keeping the sound and resumes with the sentence from its start", async () => {
    const t = setup([""]);
    void t.controller.speak("Long one. Next one.");
    await vi.advanceTimersByTimeAsync(SPEAK_WAIT_MS + 500);
    await t.controller.pause();
    const first = t.sounds.created[0]!;
    expect([t.controller.state, first.paused, first.unloaded]).toEqual(["paused", true, false]);
    const made = t.sounds.created.length;
    await vi.advanceTimersByTimeAsync(2_000);
    // Nothing plays or is made while paused.
    expect(t.sounds.created).toHaveLength(made);
    expect(t.sounds.created.filter((s) => !s.paused)).toEqual([]);
    await t.controller.play();
    await vi.advanceTimersByTimeAsync(10);
    expect(t.controller.state).toBe("playing");
    const playing = t.sounds.created.filter((s) => !s.paused && !s.unloaded);
    expect(playing).toHaveLength(1);
    expect(playing[0]).not.toBe(first);
    expect(playing[0]!.currentTime).toBeLessThan(0.1);
    expect(t.client.getCurrentSentenceText()).toBe("Long one.");
  });

  it.each([
    ["in the wait", SPEAK_WAIT_MS / 2],
    ["while the batch is sent", SPEAK_WAIT_MS],
  ])("plays a paused start resumed %s once its first sentence is in", async (_, at) => {
    const t = setup([""]);
    // A fresh session's voice leaves it paused until its start.
    t.controller.setVoice("en-bob");
    const starting = t.controller.speak("One. Two.", true);
    await vi.advanceTimersByTimeAsync(at);
    expect(t.controller.canResume()).toBe(true);
    await t.controller.resume();
    await vi.advanceTimersByTimeAsync(SPEAK_WAIT_MS + 100);
    expect(t.controller.state).toBe("playing");
    expect(t.sounds.created.filter((s) => !s.paused)).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2_500);
    await starting;
    expect(t.controller.state).not.toBe("paused");
  });

  it("a paused start resumed in its wait shows as playing while it connects, and a claimed focus pauses it", async () => {
    for (const claimed of [false, true]) {
      const t = setup([""]);
      t.controller.setVoice("en-bob");
      let connect = () => {};
      // The connection is held until the test lets it come up.
      t.engine.ensureConnected.mockImplementationOnce(
        () =>
          new Promise<undefined>((resolve) => {
            connect = () => {
              t.engine.connected = true;
              resolve(undefined);
            };
          }),
      );
      const starting = t.controller.speak("One. Two.", true);
      await vi.advanceTimersByTimeAsync(SPEAK_WAIT_MS / 2);
      await t.controller.resume();
      await vi.advanceTimersByTimeAsync(SPEAK_WAIT_MS);
      expect(t.controller.state).toBe("playing");
      // A voice preview, say, takes the focus while the session connects.
      if (claimed) claimAudioFocus("book-voice-preview:book");
      connect();
      await vi.advanceTimersByTimeAsync(100);
      expect(t.controller.state).toBe(claimed ? "paused" : "playing");
      expect(t.sounds.created.filter((s) => !s.paused)).toHaveLength(claimed ? 0 : 1);
      await vi.advanceTimersByTimeAsync(2_500);
      await starting;
      t.controller.stop();
    }
  });

  it("pauses with a message at the first sentence when moving back, and moves within the buffer", async () => {
    const t = setup([""]);
    void t.controller.speak("One. Two.");
    await vi.advanceTimersByTimeAsync(SPEAK_WAIT_MS + 100);
    await t.controller.forwardSentence();
    await vi.advanceTimersByTimeAsync(10);
    expect([t.controller.state, t.client.getCurrentSentenceText()]).toEqual(["playing", "Two"]);
    await t.controller.backwardSentence();
    await t.controller.backwardSentence();
    expect(t.controller.state).toBe("paused");
    expect(t.sent("tts-prev-not-found")).toEqual([{ bookKey: "book", msgKey: "reader_tts_prev_not_found" }]);
  });

  it.each([
    [5, 3],
    [0.1, 0.5],
    [Number.NaN, 1],
    [Infinity, 1],
    [1.5, 1.5],
  ])("clamps rate %s to %s", (rate, expected) => {
    expect(clampRate(rate)).toBe(expected);
    const t = setup();
    t.controller.setRate(rate);
    expect(t.client.rate).toBe(expected);
  });

  it("keeps the session for the voice in use and starts over for another", async () => {
    const t = setup([""]);
    void t.controller.speak("One. Two.");
    await vi.advanceTimersByTimeAsync(SPEAK_WAIT_MS + 100);
    t.controller.setVoice("Ava");
    expect([t.controller.state, t.client.buffer.getSentenceArray().length]).toEqual(["playing", 2]);
    t.controller.setVoice("en-bob");
    expect(t.controller.state).toBe("setvoice-paused");
    expect(t.client.buffer.getSentenceArray()).toHaveLength(0);
    expect([
      t.engine.disconnect.mock.calls.length,
      t.client.getVoiceId(),
      t.controller.resetConnection,
    ]).toEqual([1, "en-bob", true]);
  });
});

describe("the language sent with a batch", () => {
  it.each([
    // a found book language wins over a cloned voice's own
    [{ lang: "zh", fallback: false }, "zh"],
    // a guessed one gives way to the voice's
    [{ lang: "de", fallback: true }, "en"],
    [undefined, "en"],
  ])("book %j sends %s, the first batch and the next", async (book, lan) => {
    useReadAloudStatusStore.setState({
      bookLangs: book ? { book: book.lang } : {},
      bookLangFallbacks: book ? { book: book.fallback } : {},
    });
    const t = setup(["Three. Four."]);
    t.controller.setVoice("clone-7", { lang: "en-US", name: "Mine", voiceType: "CLONE" });
    void t.controller.speak("One. Two.");
    await vi.advanceTimersByTimeAsync(SPEAK_WAIT_MS + 3_000);
    expect(t.streams.length).toBeGreaterThanOrEqual(2);
    expect(t.streams.map((s) => [s.voice, s.voiceType, s.lang])).toEqual(
      t.streams.map(() => ["clone-7", "CLONE", lan]),
    );
  });
});

describe("audio focus", () => {
  it("pauses every other owner, not the claimer, and survives an owner that throws", () => {
    const calls: string[] = [];
    const off = [
      registerAudioFocus("book-tts:a", () => void calls.push("a")),
      registerAudioFocus("book-voice-hint", () => {
        throw new Error("gone");
      }),
      registerAudioFocus("book-tts:b", () => void calls.push("b")),
    ];
    claimAudioFocus("book-tts:a");
    expect(calls).toEqual(["b"]);
    off.forEach((remove) => remove());
    claimAudioFocus("x");
    expect(calls).toEqual(["b"]);
  });

  it("pauses a playing session when another owner claims focus", async () => {
    const t = setup([""]);
    void t.controller.speak("One.");
    await vi.advanceTimersByTimeAsync(SPEAK_WAIT_MS + 100);
    claimAudioFocus("book-voice-hint");
    expect(t.controller.state).toBe("paused");
    t.controller.kill();
  });
});
