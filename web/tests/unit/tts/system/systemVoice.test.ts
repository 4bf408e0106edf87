// System voices through a fake speech synthesis that behaves like WebKitGTK's: voices that may come
// late, utterances that end when the test says so, a cancelled utterance's late "end".
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setLogSink } from "@/log";
import {
  NO_VOICE,
  SystemVoiceClient,
  VOICE_GONE,
  filterSystemVoices,
  markAt,
  parsePassage,
  type SystemSpeechEvent,
} from "@/tts/system/client";
import { MAX_EMPTY_PASSAGES, SystemVoiceController, type PassageSegmenter } from "@/tts/system/controller";
import { savedSystemVoice } from "@/tts/system/saved";
import { useVoiceStore, type SystemVoice } from "@/tts/voices/store";

interface FakeUtterance {
  text: string;
  rate: number;
  pitch: number;
  lang: string;
  voice: SpeechSynthesisVoice | null;
  onboundary: ((e: { name: string; charIndex: number; charLength: number }) => void) | null;
  onend: (() => void) | null;
  onerror: ((e: { error: string }) => void) | null;
}

const flite = (name: string) =>
  ({ name, lang: "en-US", voiceURI: "", localService: false, default: false }) as SpeechSynthesisVoice;

class FakeSynth {
  voices: SpeechSynthesisVoice[] = [];
  spoken: FakeUtterance[] = [];
  paused = false;
  private listeners: (() => void)[] = [];
  getVoices = () => this.voices;
  addEventListener = (_: string, listener: () => void) => void this.listeners.push(listener);
  deliver(voices: SpeechSynthesisVoice[]) {
    this.voices = voices;
    for (const listener of this.listeners) listener();
  }
  speak = (u: SpeechSynthesisUtterance) => void this.spoken.push(u as unknown as FakeUtterance);
  /** Like WebKitGTK: the cancelled utterance reports "end" and "canceled" late. */
  cancel = () => {
    const old = this.spoken.at(-1);
    if (old) queueMicrotask(() => (old.onend?.(), old.onerror?.({ error: "canceled" })));
  };
  pause = () => void (this.paused = true);
  resume = () => void (this.paused = false);
  get last() {
    return this.spoken.at(-1)!;
  }
}

const makeUtterance = (text: string) =>
  ({ text, rate: 1, pitch: 1, lang: "", voice: null, onboundary: null, onend: null, onerror: null }) as never;

const until = async (condition: () => boolean) => {
  for (let i = 0; i < 200 && !condition(); i++) await new Promise((r) => setTimeout(r, 0));
  expect(condition()).toBe(true);
};

const ssml = (...sentences: string[]) =>
  `<speak xml:lang="en">${sentences.map((s, i) => `<mark name="${i}"/>${s}`).join("")}</speak>`;

let synth: FakeSynth;
let client: SystemVoiceClient;

beforeEach(() => {
  setLogSink(() => undefined);
  useVoiceStore.setState({ webVoices: [], webLoaded: false });
  synth = new FakeSynth();
  client = new SystemVoiceClient({ synth: synth as never, makeUtterance, wait: () => Promise.resolve() });
});
afterEach(() => setLogSink(null));

async function collect(events: AsyncIterable<SystemSpeechEvent>, into: SystemSpeechEvent[]) {
  for await (const event of events) into.push(event);
}

describe("system voice list", () => {
  it("fills the store when voices arrive late, keyed by name and taken as local", () => {
    client.init();
    expect(useVoiceStore.getState().webVoices).toEqual([]);
    synth.deliver([flite("Kal"), flite("Bad News"), flite("Awb")]);
    expect(useVoiceStore.getState().webVoices).toEqual([
      { name: "Kal", lang: "en-US", voiceURI: "Kal", localService: true },
      { name: "Awb", lang: "en-US", voiceURI: "Awb", localService: true },
    ]);
  });

  it.each([
    ["a remote voice beside local ones", { voiceURI: "net", localService: false }, false],
    ["a novelty voice", { name: "Zarvox", voiceURI: "z" }, false],
    ["an Apple voice that is not compact", { voiceURI: "com.apple.speech.Alex" }, false],
    ["a compact Apple voice", { voiceURI: "com.apple.voice.compact.en-US.Samantha" }, true],
    ["a plain local voice", { voiceURI: "local" }, true],
  ] as [string, Partial<SystemVoice>, boolean][])("%s offered: %s", (_, fields, offered) => {
    const voice: SystemVoice = { name: "V", lang: "en-US", voiceURI: "", localService: true, ...fields };
    expect(filterSystemVoices([voice]).length).toBe(offered ? 1 : 0);
  });

  it.each([
    ["listed late", "Kal", [flite("Awb"), flite("Kal")], "Kal"],
    ["absent from the list once it came", "Kal", [flite("Awb")], null],
    ["a cloud voice's", "en-US-AvaNeural", [flite("Awb")], null],
    ["never listed", "Kal", null, null],
  ] as const)("a book's saved voice %s is found among the system voices: %s", async (_, id, late, found) => {
    useVoiceStore.setState({ edgeVoices: [{ name: "Ava", voiceEngine: "en-US-AvaNeural", lang: "en-US" }] });
    client.init();
    const lookup = savedSystemVoice(id, 50);
    if (late) synth.deliver([...late]);
    expect((await lookup)?.voiceURI ?? null).toBe(found);
    useVoiceStore.setState({ edgeVoices: [] });
  });

  it("fails the default voice with the platform's messages", () => {
    client.init();
    expect(() => client.initDefaultVoice(ssml("Hi."))).toThrow(NO_VOICE);
    synth.deliver([flite("Kal")]);
    client.setVoice("Kal");
    synth.deliver([flite("Awb")]);
    expect(() => client.initDefaultVoice(ssml("Hi."))).toThrow(VOICE_GONE);
  });
});

describe("passage text and marks", () => {
  it.each([
    [ssml("One. ", "Two."), "One. Two.", [0, 5]],
    ['<speak><mark name="0"/>A\r\nb <s>c</s><mark name="1"/>  d</speak>', "A  b cd", [0, 6]],
  ])("%s", (input, text, offsets) => {
    const { plainText, marks } = parsePassage(input);
    expect(plainText).toBe(text);
    expect(marks.map((m) => m.offset)).toEqual(offsets);
    expect([0, offsets[1]! - 1, offsets[1]!, 99].map((i) => markAt(marks, i)?.name)).toEqual([
      "0",
      "0",
      "1",
      "1",
    ]);
  });
});

describe("speaking a passage", () => {
  beforeEach(() => synth.deliver([flite("Kal")]));

  it("marks paced boundaries, applies a new rate at the next one, and ends once", async () => {
    const events: SystemSpeechEvent[] = [];
    const done = collect(client.speak(ssml("One. ", "Two."), new AbortController().signal), events);
    await until(() => synth.spoken.length === 1);
    const u = synth.last;
    expect([u.text, u.lang, u.voice?.name]).toEqual(["One. Two.", "en-US", "Kal"]);
    u.onboundary!({ name: "word", charIndex: 0, charLength: 3 });
    client.setRate(2);
    u.onboundary!({ name: "word", charIndex: 5, charLength: 3 });
    expect(u.rate).toBe(2);
    u.onend!();
    u.onend!();
    await done;
    expect(events.map((e) => (e.code === "boundary" ? e.mark : e.code))).toEqual(["0", "1", "end"]);
  });

  it.each([
    ["interrupted", "end"],
    ["canceled", "end"],
    ["synthesis-failed", "error"],
  ])("an utterance error %s ends with %s", async (error, code) => {
    const events: SystemSpeechEvent[] = [];
    const done = collect(client.speak(ssml("One."), new AbortController().signal), events);
    await until(() => synth.spoken.length === 1);
    synth.last.onerror!({ error });
    await done;
    expect(events.map((e) => e.code)).toEqual([code]);
  });

  it("ignores the late end of the utterance it cancelled", async () => {
    const first: SystemSpeechEvent[] = [];
    const second: SystemSpeechEvent[] = [];
    const abort = new AbortController();
    const a = collect(client.speak(ssml("One."), abort.signal), first);
    await until(() => synth.spoken.length === 1);
    const b = collect(client.speak(ssml("Two."), new AbortController().signal), second);
    await until(() => synth.spoken.length === 2);
    await a;
    for (let i = 0; i < 5; i++) await Promise.resolve();
    expect(second).toEqual([]);
    synth.last.onend!();
    await b;
    expect(second.map((e) => e.code)).toEqual(["end"]);
  });
});

/** A segmenter over sections of passages; each passage is a list of sentences. */
function segmenter(sections: string[][][], highlights: string[]) {
  let section = 0;
  let block = -1;
  let mark: string | null = null;
  const doc = () => ({ section }) as unknown as Document;
  const passage = () => sections[section]?.[block];
  const tts: PassageSegmenter & { doc: Document } = {
    get doc() {
      return doc();
    },
    start: () => ((block = 0), (mark = null), passage() && ssml(...passage()!)),
    next: () => (block++, (mark = null), passage() && ssml(...passage()!)),
    resume: () => passage() && ssml(...passage()!),
    nextSentence: () => undefined,
    prevSentence: () => undefined,
    from: () => undefined,
    setMark: (name) => {
      if (mark === name) return undefined;
      mark = name;
      highlights.push(passage()![Number(name)]!);
      return undefined;
    },
    getCurrentRange: () => undefined,
  };
  return {
    tts,
    view: {
      get tts() {
        return tts;
      },
      initTTS: async () => void (mark = null),
      sectionIndexOf: (d: Document) => (d as unknown as { section: number }).section,
      goToSection: async (index: number) => void ((section = index), (block = 0)),
      sectionCount: () => sections.length,
    },
  };
}

describe("the system-voice session", () => {
  beforeEach(() => synth.deliver([flite("Kal")]));

  const run = async (sections: string[][][], finish?: (u: FakeUtterance) => void) => {
    const highlights: string[] = [];
    const sent: string[] = [];
    const { tts, view } = segmenter(sections, highlights);
    const controller = new SystemVoiceController({
      bookKey: "b",
      view,
      client,
      highlight: () => undefined,
      dispatch: (name) => void sent.push(name),
    });
    const speaking = controller.speak(tts.start() ?? "");
    let ended = 0;
    while (controller.state === "playing") {
      await until(() => synth.spoken.length > ended || controller.state !== "playing");
      if (synth.spoken.length > ended) (finish ?? ((u) => u.onend!()))(synth.spoken[ended++]!);
      await new Promise((r) => setTimeout(r, 0));
    }
    await speaking;
    return { highlights, sent, controller, spoken: synth.spoken.map((u) => u.text) };
  };

  it("reads passage after passage across sections, the highlight moving by passage", async () => {
    const { highlights, sent, spoken } = await run([[["A1. ", "A2."], ["B."]], [], [["C."]]]);
    expect(spoken).toEqual(["A1. A2.", "B.", "C."]);
    expect(highlights).toEqual(["A1. ", "B.", "C."]);
    expect(sent).toContain("ws-tts-book-finished");
  });

  it("ends the session after ten sections in a row without text", async () => {
    const sections = [[["A."]], ...Array.from({ length: MAX_EMPTY_PASSAGES + 2 }, () => []), [["Z."]]];
    const { spoken, sent, controller } = await run(sections);
    expect(spoken).toEqual(["A."]);
    expect(sent).toContain("ws-tts-book-finished");
    expect(controller.state).toBe("stopped");
  });

  it("keeps reading on a rate change, pauses, and resumes the passage without waiting for the reading", async () => {
    const highlights: string[] = [];
    const { tts, view } = segmenter([[["A."], ["B."], ["C."]]], highlights);
    const controller = new SystemVoiceController({ bookKey: "b", view, client, highlight: () => undefined });
    void controller.speak(tts.start() ?? "");
    await until(() => synth.spoken.length === 1);
    synth.last.onend!();
    await until(() => synth.spoken.length === 2);
    controller.setRate(1.5);
    expect([controller.state, synth.spoken.length]).toEqual(["playing", 2]);
    await controller.pause();
    expect(controller.state).toBe("paused");
    await controller.resume();
    expect(controller.state).toBe("playing");
    await until(() => synth.spoken.length === 3);
    synth.last.onend!();
    await until(() => synth.spoken.length === 4);
    expect(synth.spoken.map((u) => [u.text, u.rate])).toEqual([
      ["A.", 1],
      ["B.", 1],
      ["B.", 1.5],
      ["C.", 1.5],
    ]);
    controller.kill();
  });

  it("moves past the section's end while paused, and reads from there on resume", async () => {
    const { tts, view } = segmenter([[["A."]], [["B."]]], []);
    const controller = new SystemVoiceController({ bookKey: "b", view, client, highlight: () => undefined });
    await controller.speak(tts.start() ?? "", true);
    await controller.forwardSentence();
    expect(controller.state).toBe("forward-paused");
    expect(synth.spoken).toEqual([]);
    await controller.resume();
    await until(() => synth.spoken.length === 1);
    expect(synth.last.text).toBe("B.");
    controller.kill();
  });

  it("stops on a synthesis error", async () => {
    const { spoken, sent, controller } = await run([[["A."], ["B."]]], (u) =>
      u.onerror!({ error: "synthesis-failed" }),
    );
    expect(spoken).toEqual(["A."]);
    expect(sent).not.toContain("ws-tts-book-finished");
    expect(controller.state).toBe("stopped");
  });
});
