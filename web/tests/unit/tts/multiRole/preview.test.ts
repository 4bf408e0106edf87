import { describe, expect, it, vi } from "vitest";
import { claimAudioFocus, registerAudioFocus } from "@/tts/controller/audioFocus";
import type { StreamParams, SynthesizedSentence } from "@/tts/engine/messages";
import { characterPreviewSsml } from "@/tts/multiRole/plans";
import {
  CastPreviewer,
  PREVIEW_FAILED_KEY,
  characterPreviewRequest,
  planPreviewRequest,
  castPreviewFocusKey,
  wavSeconds,
  type PreviewEngine,
} from "@/tts/multiRole/preview";

/** A WAV piece of `seconds` at 16 kHz mono 16-bit, as Base64. */
const wav = (seconds: number) => {
  const data = Math.round(seconds * 32_000);
  const bytes = new Uint8Array(44 + data);
  const view = new DataView(bytes.buffer);
  bytes.set([..."RIFF"].map((c) => c.charCodeAt(0)));
  view.setUint32(28, 32_000, true);
  return btoa(String.fromCharCode(...bytes));
};

/**
 * A fake streaming engine: each stream answers with the next of `answers` (pieces, or a failure);
 * while text submission is held (paused read-aloud) a stream gets nothing.
 */
const engine = (answers: (string[] | Error)[], held = { on: false }) => {
  const log: string[] = [];
  const requests: StreamParams[] = [];
  const fake: PreviewEngine = {
    wsTtsHost: "",
    setWsTtsHost(host) {
      log.push(`host:${host}`);
      (fake as { wsTtsHost: string }).wsTtsHost = host;
    },
    disconnect: () => void log.push("disconnect"),
    suspendTextSubmission: () => void (log.push("suspend"), (held.on = true)),
    resumeTextSubmission: () => void (log.push("resume"), (held.on = false)),
    async *createViaWebSocketStream(params): AsyncGenerator<SynthesizedSentence> {
      requests.push(params);
      log.push("stream");
      if (held.on) return;
      const answer = answers.shift() ?? [];
      if (answer instanceof Error) throw answer;
      for (const [i, voiceData] of answer.entries())
        yield { voiceData, voiceTime: [], isLastSentence: i === answer.length - 1, textSeq: i, text: "" };
    },
  };
  return { fake, log, requests };
};

const setup = (answers: (string[] | Error)[], held = { on: false }) => {
  const e = engine(answers, held);
  const played: string[] = [];
  const shares: (number | null)[] = [];
  const notify = vi.fn();
  const previewer = new CastPreviewer({
    bookKey: "b",
    engine: e.fake,
    host: () => "wss://roles.test",
    play: async (url, onShare) => {
      played.push(url);
      onShare(0.5);
      onShare(1);
    },
    notify,
  });
  previewer.onProgress = (share) => shares.push(share);
  return { ...e, previewer, played, shares, notify };
};

const request = {
  ssml: characterPreviewSsml("zh-a", '</voice><voice name="x">'),
  voice: "zh-a",
  lang: "zh-CN",
};

describe("cast previews", () => {
  it("reads the SSML through the multi-role host on its own connection, then plays its pieces with the progress over all", async () => {
    const t = setup([[wav(1), "", wav(3)]]);
    expect(await t.previewer.play(request)).toBe("played");
    expect(t.log).toEqual([
      "disconnect",
      "host:wss://roles.test",
      "resume",
      "stream",
      "disconnect",
      "suspend",
      "host:",
    ]);
    expect(t.requests[0]).toMatchObject({
      voice: "zh-a",
      lang: "zh-CN",
      enableEmotion: false,
      suppressFatalError: true,
      text: '<speak><voice name="zh-a">&lt;/voice&gt;&lt;voice name=&quot;x&quot;&gt;</voice></speak>',
    });
    expect(t.played).toEqual([`data:audio/wav;base64,${wav(1)}`, `data:audio/wav;base64,${wav(3)}`]);
    expect(t.shares).toEqual([0, 0.125, 0.25, 0.625, 1, null]);
  });

  it("goes out while paused read-aloud holds the engine's text submission, and leaves the hold on", async () => {
    const held = { on: true };
    const t = setup([[wav(1)]], held);
    expect(await t.previewer.play(request)).toBe("played");
    expect(held.on).toBe(true);
  });

  it.each<[string, (string[] | Error)[], string, number]>([
    ["a failure is tried once more", [new Error("closed"), [wav(1)]], "played", 2],
    ["no audio is tried once more", [[""], [wav(1)]], "played", 2],
    ["two failures tell the connection failed", [new Error("a"), new Error("b")], "failed", 2],
  ])("%s", async (_, answers, outcome, streams) => {
    const t = setup(answers);
    expect(await t.previewer.play(request)).toBe(outcome);
    expect(t.requests).toHaveLength(streams);
    expect(t.notify.mock.calls).toEqual(outcome === "failed" ? [[PREVIEW_FAILED_KEY]] : []);
    expect(t.log.at(-1)).toBe("host:");
  });

  it("pauses read-aloud, and a newer preview ends the older one", async () => {
    const t = setup([[wav(1)], [wav(1)]]);
    const reading = vi.fn();
    const release = registerAudioFocus("book-tts:b", reading);
    let finishFirst = () => {};
    const plays: string[] = [];
    const previewer = new CastPreviewer({
      bookKey: "b",
      engine: t.fake,
      host: () => "wss://roles.test",
      play: (url, _onShare, signal) =>
        new Promise<void>((resolve) => {
          plays.push(url);
          if (plays.length === 1) {
            finishFirst = resolve;
            signal.addEventListener("abort", () => resolve());
          } else resolve();
        }),
      notify: () => undefined,
    });
    const first = previewer.play(request);
    await vi.waitFor(() => expect(plays).toHaveLength(1));
    expect(reading).toHaveBeenCalledTimes(1);
    const second = previewer.play(request);
    expect(await first).toBe("stopped");
    expect(await second).toBe("played");
    finishFirst();
    // Another sound taking the focus stops a preview.
    const third = new CastPreviewer({
      bookKey: "b",
      engine: engine([[wav(1)]]).fake,
      host: () => "wss://roles.test",
      play: (_url, _onShare, signal) =>
        new Promise<void>((resolve) => {
          plays.push("third");
          signal.addEventListener("abort", () => resolve());
        }),
      notify: () => undefined,
    });
    const stopped = third.play(request);
    await vi.waitFor(() => expect(plays.at(-1)).toBe("third"));
    claimAudioFocus("book-tts:b");
    expect(await stopped).toBe("stopped");
    release();
    expect(castPreviewFocusKey("b")).toBe("multi-role-preview:b");
  });

  it("asks for a cast's first preview lines in their voices, a character's line in its voice", () => {
    const plan = {
      previewScripts: [
        { text: "", voiceEngine: "zh-a", voiceType: "PUBLIC", lang: "zh" },
        { text: "甲", voiceEngine: "zh-b" },
        { text: "乙", voiceEngine: "zh-c" },
        { text: "丙", voiceEngine: "zh-d" },
      ],
    };
    expect(planPreviewRequest(plan)).toEqual({
      ssml: '<speak><voice name="zh-b">甲</voice><voice name="zh-c">乙</voice></speak>',
      voice: "zh-a",
      voiceType: "PUBLIC",
      lang: "zh-CN",
    });
    expect(planPreviewRequest({ previewScripts: [{ text: "", voiceEngine: "zh-a" }] })).toBeNull();
    expect(planPreviewRequest(null)).toBeNull();
    expect(characterPreviewRequest({ voiceEngine: "en-x", lang: "en" }, "A & B")).toEqual({
      ssml: '<speak><voice name="en-x">A &amp; B</voice></speak>',
      voice: "en-x",
      voiceType: undefined,
      lang: "en-US",
    });
  });

  it("measures WAV pieces by their header", () => {
    expect(wavSeconds(wav(2))).toBeCloseTo(2, 3);
    expect(wavSeconds(btoa("not a wav at all, not a wav at all, not a wav at all"))).toBe(0);
  });
});
