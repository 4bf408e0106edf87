import { describe, expect, it, vi } from "vitest";
import { claimAudioFocus, registerAudioFocus } from "@/tts/controller/audioFocus";
import { LANG_REFUSED_KEY, SAME_VOICE_MS, VoiceChooser } from "@/tts/voices/choose";
import { offeredVoices, type OfferedVoice } from "@/tts/voices/shape";

const [withPreview, plain, french] = offeredVoices(
  [
    { id: 1, name: "A", voiceEngine: "a", lang: "en-US", demoAudio: "https://cdn.test/a.mp3" },
    { id: 2, name: "B", voiceEngine: "b", lang: "en-US", demoAudio: "http://cdn.test/b.mp3" },
  ],
  [{ name: "Fr", lang: "fr-FR", voiceURI: "Fr", localService: true }],
  [],
) as [OfferedVoice, OfferedVoice, OfferedVoice];

function chooser({ active = true } = {}) {
  const clock = { now: 1_000 };
  const log: string[] = [];
  let endPreview: () => void = () => undefined;
  const deps = {
    bookKey: "b1",
    bookLang: () => "en",
    active: () => active,
    restart: vi.fn((v: OfferedVoice) => void log.push(`restart ${v.voiceEngine || v.name}`)),
    apply: vi.fn(
      (v: OfferedVoice, hint: boolean) =>
        void log.push(`apply ${v.voiceEngine || v.name}${hint ? " hint" : ""}`),
    ),
    notify: vi.fn((key: string) => void log.push(`notify ${key}`)),
    playPreview: vi.fn(
      (url: string, _progress: (share: number) => void, signal: AbortSignal) =>
        new Promise<void>((resolve) => {
          log.push(`preview ${url}`);
          endPreview = resolve;
          signal.addEventListener("abort", () => resolve());
        }),
    ),
    now: () => clock.now,
  };
  return { chooser: new VoiceChooser(deps), deps, log, clock, end: () => endPreview() };
}

describe("choosing a voice", () => {
  it("while playing: the preview plays, pausing read-aloud, then read-aloud restarts", async () => {
    const c = chooser();
    const pauseReading = vi.fn();
    const release = registerAudioFocus("book-tts:b1", pauseReading);
    const done = c.chooser.choose(withPreview);
    await vi.waitFor(() => expect(c.log).toEqual(["preview https://cdn.test/a.mp3"]));
    expect(pauseReading).toHaveBeenCalledOnce();
    expect(c.chooser.previewing).toBe("cloud:1");
    c.end();
    expect(await done).toBe("previewed");
    expect(c.log).toEqual(["preview https://cdn.test/a.mp3", "restart a"]);
    release();
  });

  it.each([
    ["the book's reading", true, "restarted", "restart a"],
    ["another sound, the reading paused", false, "applied", "apply a"],
  ] as const)("a preview cut short by %s keeps the chosen voice", async (_name, active, outcome, then) => {
    const c = chooser();
    const release = registerAudioFocus("book-tts:b1", () => undefined);
    const done = c.chooser.choose(withPreview);
    await vi.waitFor(() => expect(c.chooser.previewing).toBe("cloud:1"));
    // Reading when the voice was chosen; whether it plays again once the preview is cut short.
    c.deps.active = () => active;
    claimAudioFocus(active ? "book-tts:b1" : "podcast-player");
    expect(await done).toBe(outcome);
    expect(c.log).toEqual(["preview https://cdn.test/a.mp3", then]);
    release();
  });

  it("a preview over http is never played: read-aloud restarts at once", async () => {
    const c = chooser();
    expect(await c.chooser.choose(plain)).toBe("restarted");
    expect(c.log).toEqual(["restart b"]);
  });

  it("choosing the previewed voice again stops it without restarting", async () => {
    const c = chooser();
    const first = c.chooser.choose(withPreview);
    await vi.waitFor(() => expect(c.chooser.previewing).toBe("cloud:1"));
    c.clock.now += SAME_VOICE_MS;
    expect(await c.chooser.choose(withPreview)).toBe("stopped");
    expect(await first).toBe("stopped");
    expect(c.deps.restart).not.toHaveBeenCalled();
  });

  it("the same voice within 600 ms is ignored", async () => {
    const c = chooser({ active: false });
    expect(await c.chooser.choose(plain)).toBe("applied");
    c.clock.now += SAME_VOICE_MS - 1;
    expect(await c.chooser.choose(plain)).toBe("ignored");
    c.clock.now += 1;
    expect(await c.chooser.choose(plain)).toBe("applied");
  });

  it("not playing, a voice is applied without its preview, picked with the hint flag", async () => {
    const c = chooser({ active: false });
    expect(await c.chooser.choose(withPreview)).toBe("applied");
    expect(c.log).toEqual(["apply a hint"]);
    expect(c.deps.playPreview).not.toHaveBeenCalled();
  });

  it("a system voice of another language than the book's is refused", async () => {
    const c = chooser();
    expect(await c.chooser.choose(french)).toBe("refused");
    expect(c.log).toEqual([`notify ${LANG_REFUSED_KEY}`]);
  });
});
