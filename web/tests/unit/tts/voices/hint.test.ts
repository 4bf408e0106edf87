import { describe, expect, it, vi } from "vitest";
import { bookFocusKey, claimAudioFocus, registerAudioFocus } from "@/tts/controller/audioFocus";
import { eventBus } from "@/services";
import {
  HINT_STATUS_EVENT,
  VoiceHint,
  SYSTEM_HINT_DELAY_MS,
  voiceHint,
  type HintDeps,
} from "@/tts/voices/hint";
import { VOICE_HINTS, hintFor } from "@/tts/voices/hintTexts";
import type { OfferedVoice } from "@/tts/voices/shape";

const voice = (over: Partial<OfferedVoice>): OfferedVoice => ({
  kind: "cloud",
  name: "Ava",
  voiceEngine: "en-ava",
  id: "2",
  voiceType: "PUBLIC",
  lang: "en-US",
  textures: [],
  scenes: [],
  ...over,
});

function world() {
  const said: { text: string; lang: string; voice: unknown; utterance: SpeechSynthesisUtterance }[] = [];
  const order: string[] = [];
  const platformVoice = { name: "Thomas", voiceURI: "", lang: "fr-FR" };
  const synth = {
    cancel: vi.fn(() => order.push("cancel")),
    speak: vi.fn((u: SpeechSynthesisUtterance) => {
      order.push("speak");
      said.push({ text: u.text, lang: u.lang, voice: u.voice, utterance: u });
    }),
    getVoices: () => [platformVoice as unknown as SpeechSynthesisVoice],
  };
  const waits: number[] = [];
  const deps: HintDeps = {
    playAudio: vi.fn(async () => undefined),
    synth: () => synth,
    makeUtterance: (text) => ({ text, lang: "", voice: null }) as unknown as SpeechSynthesisUtterance,
    announce: (status) => void order.push(status),
    wait: async (ms) => void waits.push(ms),
  };
  return { deps, synth, said, order, waits, platformVoice };
}

describe("voice hints", () => {
  it("a cloud voice plays its demo once under the hint's focus, announced play then stop", async () => {
    const w = world();
    const reading = vi.fn();
    const release = registerAudioFocus(bookFocusKey("b"), reading);
    await new VoiceHint(w.deps).play(voice({ previewUrl: "https://x.test/a.wav" }));
    release();
    expect(w.deps.playAudio).toHaveBeenCalledWith("https://x.test/a.wav", expect.any(AbortSignal));
    expect(reading).toHaveBeenCalledTimes(1);
    expect(w.order).toEqual(["play", "stop"]);
  });

  it("the page's hint announces play and stop on the page bus", async () => {
    const statuses: unknown[] = [];
    const listener = (event: CustomEvent<unknown>) =>
      void statuses.push((event.detail as { status: string }).status);
    eventBus.on(HINT_STATUS_EVENT, listener);
    const playAudio = vi.fn(async () => undefined);
    await voiceHint(playAudio).play(voice({ previewUrl: "data:audio/wav;base64,UklGRg==" }));
    eventBus.off(HINT_STATUS_EVENT, listener);
    expect(playAudio).toHaveBeenCalledWith("data:audio/wav;base64,UklGRg==", expect.any(AbortSignal));
    await vi.waitFor(() => expect(statuses).toEqual(["play", "stop"]));
  });

  it("a voice without a playable demo gives no hint", async () => {
    const w = world();
    await new VoiceHint(w.deps).play(voice({ previewUrl: "http://x.test/a.wav" }));
    expect(w.order).toEqual([]);
  });

  it("a system voice speaks its locale's sentence 100 ms after a cancel; only the first end counts", async () => {
    const w = world();
    const hint = new VoiceHint(w.deps);
    const done = hint.play(voice({ kind: "system", name: "Thomas", voiceURI: "Thomas", lang: "fr-FR" }));
    await vi.waitFor(() => expect(w.said).toHaveLength(1));
    expect(w.waits).toEqual([SYSTEM_HINT_DELAY_MS]);
    expect(w.order).toEqual(["play", "cancel", "speak"]);
    expect(w.said[0]).toMatchObject({ text: hintFor("fr-FR")!.text, lang: "fr-FR", voice: w.platformVoice });
    const { utterance } = w.said[0]!;
    utterance.onend!({} as SpeechSynthesisEvent);
    utterance.onend!({} as SpeechSynthesisEvent);
    await done;
    expect(w.order).toEqual(["play", "cancel", "speak", "stop"]);
    expect(hint.playing).toBe(false);
  });

  it("read-aloud taking the focus stops a system hint", async () => {
    const w = world();
    const hint = new VoiceHint(w.deps);
    const done = hint.play(voice({ kind: "system", name: "Thomas", voiceURI: "Thomas", lang: "fr" }));
    await vi.waitFor(() => expect(w.said).toHaveLength(1));
    claimAudioFocus(bookFocusKey("b"));
    await done;
    expect(w.synth.cancel).toHaveBeenCalledTimes(2);
    expect(w.order.at(-1)).toBe("stop");
  });

  it("has 53 locales; a bare code widens, an unknown region takes its language's first", () => {
    expect(new Set(VOICE_HINTS.map((h) => h.locale)).size).toBe(53);
    expect(hintFor("zh")?.text).toBe("你好，很高兴为你朗读接下来的内容");
    expect(hintFor("en_US")?.text).toBe("Hello, it's my pleasure to read you the following");
    expect(hintFor("de-AT")?.locale).toBe("de-DE");
    expect(hintFor("xx-YY")).toBeUndefined();
  });
});
