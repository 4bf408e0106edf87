import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLogSink, type LogEntry } from "@/log";
import { subtitleBoundary } from "@/tts/media/boundary";
import { updateNowPlaying } from "@/tts/media/native";
import { MEDIA_COMMAND_EVENT, MediaControls } from "@/tts/media/session";
import { MenuSubtitle } from "@/tts/media/subtitle";
import { installNativeFake, type NativeFake } from "../../../support/nativeFake";

let logged: LogEntry[] = [];
let fake: NativeFake | null = null;
beforeEach(() => {
  logged = [];
  setLogSink((entry) => void logged.push(entry));
});
afterEach(() => {
  fake?.uninstall();
  fake = null;
  setLogSink(null);
});
const ok = () => null;
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function fakeSession() {
  const handlers: Record<string, (() => void) | null> = {};
  return {
    handlers,
    metadata: null as MediaMetadata | null,
    playbackState: "none" as MediaSessionPlaybackState,
    setActionHandler(action: string, handler: (() => void) | null) {
      handlers[action] = handler;
    },
  };
}

function controls(playing = true) {
  const state = { playing };
  const toggle = vi.fn(() => void (state.playing = !state.playing));
  const session = fakeSession();
  const media = new MediaControls(
    {
      bookKey: "b1",
      title: () => "A <b>T</b>",
      isPlaying: () => state.playing,
      controllerState: () => (state.playing ? "playing" : "paused"),
      busy: () => false,
      toggle,
    },
    { mediaSession: session as unknown as MediaSession, artworkUrl: "quorvel://app/now-playing-artwork.png" },
  );
  return { media, session, toggle, state };
}

describe("system media controls", () => {
  it.each([
    ["play while playing", "play", true, 0],
    ["pause while paused", "pause", false, 0],
    ["pause while playing", "pause", true, 1],
    ["play while paused", "play", false, 1],
    ["toggle while playing", "toggle", true, 1],
  ] as const)("%s acts %i times", async (_name, action, playing, toggles) => {
    const t = controls(playing);
    t.media.activate();
    await t.media.command(action, "webkit");
    expect(t.toggle).toHaveBeenCalledTimes(toggles);
    expect(logged.find((e) => e.event === "tts.media.command_handled")?.metadata).toMatchObject({
      ignored: toggles === 0,
    });
  });

  it("publishes the session and the shell's record, takes this book's commands only, and clears on close", async () => {
    fake = installNativeFake({ update_now_playing: ok });
    const t = controls(true);
    await t.media.command("toggle", "webkit");
    expect(t.toggle).not.toHaveBeenCalled();
    t.media.activate();
    expect(t.session.metadata).toMatchObject({ title: "A <b>T</b>", artist: "Quorvel" });
    expect(t.session.playbackState).toBe("playing");
    await settle();
    for (const payload of [{ bookKey: "other", action: "pause" }, { bookKey: "b1", action: "stop" }, "pause"])
      fake.emit(MEDIA_COMMAND_EVENT, payload);
    expect(t.toggle).not.toHaveBeenCalled();
    fake.emit(MEDIA_COMMAND_EVENT, { bookKey: "b1", action: "pause" });
    await settle();
    expect(t.toggle).toHaveBeenCalledTimes(1);
    t.media.playingChanged();
    t.session.handlers.play!();
    await settle();
    expect(t.toggle).toHaveBeenCalledTimes(2);
    t.media.deactivate();
    await settle();
    expect(t.session).toMatchObject({
      metadata: null,
      playbackState: "none",
      handlers: { play: null, pause: null },
    });
    expect(fake.callsOf("update_now_playing").map((c) => c.args)).toEqual([
      { bookKey: "b1", title: "A <b>T</b>", active: true, playing: true },
      { bookKey: "b1", title: "A <b>T</b>", active: true, playing: false },
      { bookKey: "b1", title: "", active: false, playing: false },
    ]);
  });

  it("keeps each kind's calls in order past a failing one", async () => {
    const order: string[] = [];
    let calls = 0;
    fake = installNativeFake({
      update_now_playing: async (args) => {
        const n = ++calls;
        if (n === 1) {
          await new Promise((resolve) => setTimeout(resolve, 5));
          throw new Error("refused");
        }
        order.push((args as { title: string }).title);
        return null;
      },
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const record = (title: string) => ({ bookKey: "b", title, active: true, playing: true });
    await Promise.all([
      updateNowPlaying(record("1")),
      updateNowPlaying(record("2")),
      updateNowPlaying(record("3")),
    ]);
    expect(order).toEqual(["2", "3"]);
    expect(warn).toHaveBeenCalledWith("[TTS media session]", "update_now_playing", expect.anything());
    warn.mockRestore();
  });

  it("sends no native call outside the shell; the Media Session is still set", async () => {
    const t = controls(true);
    t.media.activate();
    new MenuSubtitle().update("b1", { enabled: true, paused: false, text: "x", rate: 1 });
    t.media.deactivate();
    expect(t.session.playbackState).toBe("none");
    fake = installNativeFake({});
    await settle();
    expect(fake.calls.filter((c) => c.command !== "append_diagnostic_logs")).toEqual([]);
  });
});

describe("tray subtitle", () => {
  it.each([
    [
      "an emoji counts twice",
      { plainText: "a😀bc", charOffset: 3, currentChar: "c" },
      { text: "a😀bc", start: 4, length: 1 },
    ],
    [
      "white space as blanks",
      { plainText: "a\nb\tc", charIndex: 2, charLength: 1 },
      { text: "a b c", start: 2, length: 1 },
    ],
    [
      "length cut at the end",
      { plainText: "abc", charOffset: 1, currentChar: "bcdef" },
      { text: "abc", start: 1, length: 2 },
    ],
    ["offset past the end", { plainText: "abc", charOffset: 3, currentChar: "x" }, null],
    ["negative index", { plainText: "abc", charIndex: -1 }, null],
    ["no offset", { plainText: "abc" }, null],
  ])("%s", (_name, boundary, expected) => {
    expect(subtitleBoundary(boundary)).toEqual(expected);
  });

  it("passes words on only while enabled and playing, and resets on leaving", async () => {
    fake = installNativeFake({ update_menu_subtitle: ok, highlight_menu_subtitle: ok });
    const subtitle = new MenuSubtitle();
    expect([MenuSubtitle.enabled("start", false), MenuSubtitle.enabled("start", undefined)]).toEqual([
      false,
      true,
    ]);
    const word = { bookKey: "b1", plainText: "Hello there", charOffset: 0, currentChar: "Hello" };
    subtitle.update("b1", { enabled: false, paused: false, text: "Hello there", rate: 1 });
    subtitle.boundary(word);
    subtitle.update("b1", { enabled: true, paused: true, text: "Hello there", rate: 1 });
    subtitle.boundary(word);
    subtitle.update("b1", { enabled: true, paused: false, text: "Hello there", rate: 1 });
    subtitle.update("b1", { enabled: true, paused: false, text: "Hello there", rate: 1 });
    subtitle.boundary({ ...word, bookKey: "other" });
    subtitle.boundary(word);
    subtitle.leave();
    await settle();
    expect(fake.callsOf("highlight_menu_subtitle").map((c) => c.args)).toEqual([
      { text: "Hello there", start: 0, length: 5 },
    ]);
    expect(fake.callsOf("update_menu_subtitle").map((c) => c.args)).toEqual([
      { enabled: false, paused: false, text: "Hello there", rate: 1 },
      { enabled: true, paused: true, text: "Hello there", rate: 1 },
      { enabled: true, paused: false, text: "Hello there", rate: 1 },
      { enabled: false, paused: true, text: "", rate: 1 },
    ]);
  });
});
