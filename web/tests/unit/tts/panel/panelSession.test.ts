import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLogSink } from "@/log";
import { createEventBus } from "@/services";
import { useReadAloudStatusStore } from "@/tts/statusStore";
import {
  EMOTION_CHANGE_EVENT,
  ReadAloudPanelSession,
  type PanelDeps,
  type PickedVoice,
  type SessionMode,
  type TtsBookConfig,
} from "@/tts/panel/panelSession";
import type { ListeningReport } from "@/tts/panel/listeningTime";
import { VoiceHint } from "@/tts/voices/hint";

function fakeController() {
  const c = {
    state: "stopped" as string,
    init: vi.fn(),
    setRate: vi.fn(),
    setVoice: vi.fn(),
    kill: vi.fn(() => void (c.state = "stopped")),
    speak: vi.fn(async (_text: string, paused: boolean) => void (c.state = paused ? "paused" : "playing")),
    pause: vi.fn(async () => void (c.state = "paused")),
    resume: vi.fn(async () => void (c.state = "playing")),
    canResume: () => true,
    forwardSentence: vi.fn(async () => undefined),
    backwardSentence: vi.fn(async () => undefined),
    getTTSReportContext: () => ({ speed: 1, model: "m", ssml: false }),
  };
  return c;
}

/** A window session's storage of its own. */
function sessionStore() {
  const items = new Map<string, string>();
  return {
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => void items.set(key, value),
  };
}

function setup(
  config: TtsBookConfig = {},
  {
    lang = true,
    voicesReady,
    deps = {},
    cloudVoices = true,
  }: {
    lang?: boolean;
    voicesReady?: () => Promise<unknown>;
    deps?: Partial<PanelDeps>;
    /** Without cloud voices every session speaks with the system's voices. */
    cloudVoices?: boolean;
  } = {},
) {
  const bus = createEventBus();
  const controllers: ReturnType<typeof fakeController>[] = [];
  const modes: (SessionMode | undefined)[] = [];
  const systemSessions: boolean[] = [];
  const notes: string[] = [];
  let release!: () => void;
  let hold = false;
  const store: TtsBookConfig = { ...config };
  // What the book's configuration holds once written (all a reloaded page finds).
  const saved: { config: TtsBookConfig | null; writes: number } = { config: null, writes: 0 };
  let clock = 0;
  const backToSentence = vi.fn(async () => undefined);
  const ranges: (Range | null | undefined)[] = [];
  const panel = new ReadAloudPanelSession({
    bookKey: "b1",
    bus,
    createController: (mode, systemVoice) => {
      modes.push(mode);
      const system = !!systemVoice || !cloudVoices;
      systemSessions.push(system);
      const controller = fakeController();
      controllers.push(controller);
      return {
        systemVoice: system,
        controller: controller as never,
        voices: () => [{ id: "1", name: "Ava", voiceEngine: "en-ava", lang: "en-US" }],
        firstText: (range) => {
          ranges.push(range);
          return hold ? new Promise<string>((r) => (release = () => r("Text."))) : Promise.resolve("Text.");
        },
        disconnect: vi.fn(),
        backToSentence,
      };
    },
    notify: (key) => void notes.push(key),
    showError: (key) => void notes.push(`dialog:${key}`),
    title: () => "Book",
    config: {
      get: () => store,
      patch: (patch) => Object.assign(store, patch),
      save: () => void ((saved.config = structuredClone(store)), saved.writes++),
    },
    menuSubtitleSetting: () => true,
    now: () => clock,
    forgetProgress: vi.fn(),
    sessionStorage: sessionStore(),
    ...(voicesReady ? { voicesReady } : {}),
    ...deps,
  });
  if (lang) useReadAloudStatusStore.getState().setBookLang("b1", "en", false);
  const detach = panel.attach();
  return {
    panel,
    bus,
    controllers,
    modes,
    systemSessions,
    notes,
    store,
    saved,
    detach,
    backToSentence,
    ranges,
    holdFirstText: () => (hold = true),
    release: () => release(),
    at: (ms: number) => (clock = ms),
    speak: (detail: object = {}) => bus.dispatch("ws-tts-speak", { bookKey: "b1", ...detail }),
  };
}

let cleanup: (() => void) | null = null;
beforeEach(() => {
  setLogSink(() => undefined);
  useReadAloudStatusStore.setState({
    bookLangs: {},
    bookLangFallbacks: {},
    ttsPreload: false,
    speakStatus: "stop",
    emotionEnhanceEnabled: false,
  });
});
afterEach(() => {
  cleanup?.();
  cleanup = null;
  setLogSink(null);
});

describe("read-aloud panel", () => {
  it("drops a second start while the first prepares, and parks one until the language is known", async () => {
    const t = setup();
    cleanup = t.detach;
    t.holdFirstText();
    const first = t.speak();
    await t.speak();
    expect(t.controllers).toHaveLength(1);
    t.release();
    await first;
    expect(t.controllers[0]!.speak).toHaveBeenCalledWith("Text.", false);
    expect(useReadAloudStatusStore.getState().speakStatus).toBe("start");

    t.detach();
    useReadAloudStatusStore.setState({ bookLangs: {} });
    const p = setup({}, { lang: false });
    cleanup = p.detach;
    await p.speak();
    expect(p.controllers).toHaveLength(0);
    useReadAloudStatusStore.getState().setBookLang("b1", "en", false);
    await vi.waitFor(() => expect(p.controllers).toHaveLength(1));
  });

  it.each([
    [{ kind: "cloud", name: "Guy", voiceEngine: "en-guy", lang: "en-US" }, ["en-guy"]],
    [
      { kind: "clone", name: "Mine", voiceEngine: "t7", lang: "en-US" },
      ["t7", { lang: "en-US", name: "Mine", voiceType: "CLONE" }],
    ],
    [
      {
        kind: "system",
        name: "Flite",
        voiceEngine: "",
        lang: "en-US",
        voiceURI: "Flite",
        localService: true,
      },
      ["Flite", undefined, true],
    ],
  ] as const)("a picked %j voice: silent while paused, a restart with it when asked", async (voice, call) => {
    // A system voice is taken by a session of the system's voices (here: no cloud voices listed).
    const t = setup({}, { cloudVoices: voice.kind !== "system" });
    cleanup = t.detach;
    await t.speak({ paused: true });
    expect(t.controllers[0]!.setVoice).toHaveBeenLastCalledWith("en-ava");
    await t.panel.pickVoice(voice, false);
    expect(t.controllers).toHaveLength(1);
    expect(t.controllers[0]!.setVoice).toHaveBeenLastCalledWith(...call);
    await t.panel.pickVoice(voice, true);
    expect(t.controllers).toHaveLength(2);
    expect(t.controllers[0]!.kill).toHaveBeenCalled();
    expect(t.controllers[1]!.setVoice).toHaveBeenLastCalledWith(...call);
    expect(t.controllers[1]!.speak).toHaveBeenCalledWith("Text.", false);
    expect(t.panel.view.voice).toEqual({
      kind: voice.kind,
      id: voice.kind === "system" ? "Flite" : voice.voiceEngine,
    });
  });

  it.each([
    ["a system voice", "Flite", [true], ["Flite", undefined, true], { kind: "system", id: "Flite" }],
    ["a cloud voice", "en-ava", [false], ["en-ava"], { kind: "cloud", id: "en-ava" }],
  ] as const)(
    "a book that kept %s starts its session with it after a reload",
    async (_, id, kinds, call, shown) => {
      const flite: PickedVoice = {
        kind: "system",
        name: "Flite",
        voiceEngine: "",
        lang: "en-US",
        voiceURI: "Flite",
      };
      const savedSystemVoice = vi.fn(async (wanted: string) => (wanted === "Flite" ? flite : null));
      // The voice picked in the page before is written with the book's configuration at once.
      const before = setup(
        {},
        { deps: { saveVoice: (v) => void (before.store.ttsVoiceId = v.voiceURI || v.voiceEngine) } },
      );
      await before.speak({ paused: true });
      await before.panel.pickVoice(
        id === "Flite" ? flite : { kind: "cloud", name: "Ava", voiceEngine: id, lang: "en-US" },
        false,
      );
      before.detach();
      // The reloaded page reopens the panel left open, paused.
      const t = setup({ ...before.saved.config }, { deps: { savedSystemVoice } });
      cleanup = t.detach;
      await vi.waitFor(() => expect(t.controllers[0]?.speak).toHaveBeenCalledWith("Text.", true));
      expect(t.systemSessions).toEqual(kinds);
      expect(t.controllers[0]!.setVoice).toHaveBeenLastCalledWith(...call);
      expect(t.panel.view.voice).toEqual(shown);
      await t.speak();
      expect(t.systemSessions).toEqual([...kinds, ...kinds]);
      expect(savedSystemVoice).toHaveBeenCalledTimes(1);
    },
  );

  it("leaves multi-role reading for a single voice, a paused session reading on paused in normal mode", async () => {
    let on = true;
    const leaveMultiRole = vi.fn(() => void (on = false));
    const t = setup(
      {},
      {
        deps: {
          leaveMultiRole,
          multiRole: () =>
            on
              ? {
                  host: "wss://roles.test",
                  voice: { voiceEngine: "en-ava", lang: "en-US", name: "Ava" },
                  transformer: () => async (text: string) => text,
                }
              : null,
        },
      },
    );
    cleanup = t.detach;
    await t.speak({ paused: true });
    expect(t.panel.mode).toBe("multiRole");
    await t.panel.pickVoice({ kind: "cloud", name: "Guy", voiceEngine: "en-guy", lang: "en-US" }, false);
    expect(leaveMultiRole).toHaveBeenCalledTimes(1);
    expect([t.panel.mode, t.modes.at(-1), t.controllers.length]).toEqual(["normal", undefined, 2]);
    expect(t.controllers[1]!.speak).toHaveBeenCalledWith("Text.", true);
    expect(t.controllers[1]!.setVoice).toHaveBeenLastCalledWith("en-guy");
  });

  it.each([
    [
      "playing: the cast's preview plays first, then reading restarts with the cast",
      false,
      ["preview", "start"],
    ],
    ["paused: the cast is taken paused without a preview", true, ["start"]],
  ])("a cast chosen while %s", async (_, paused, order) => {
    const calls: string[] = [];
    const t = setup(
      {},
      {
        deps: {
          multiRole: () => ({
            host: "wss://roles.test",
            voice: { voiceEngine: "zh-a", lang: "zh-CN", name: "A" },
            transformer: () => async (text: string) => text,
          }),
        },
      },
    );
    cleanup = t.detach;
    await t.speak({ paused });
    const before = t.controllers.length;
    await t.panel.pickCast(async () => {
      calls.push("preview");
      // The new session is built only after the preview.
      expect(t.controllers).toHaveLength(before);
    });
    calls.push("start");
    expect(calls).toEqual(order);
    expect(t.controllers).toHaveLength(before + 1);
    expect(t.controllers.at(-1)!.speak).toHaveBeenCalledWith("Text.", paused);
  });

  it("a system voice picked among cloud voices reads in a system session from the sentence read, a cloud one again streams; each gives its hint", async () => {
    const order: string[] = [];
    const hint = new VoiceHint({
      playAudio: (url, signal) =>
        new Promise((resolve) => {
          order.push(`demo ${url}`);
          signal.addEventListener("abort", () => resolve());
        }),
      synth: () => ({
        cancel: () => void order.push("cancel"),
        speak: () => void order.push("speak"),
        getVoices: () => [],
      }),
      makeUtterance: (text) => ({ text }) as unknown as SpeechSynthesisUtterance,
      announce: (status) => void order.push(status),
      wait: async () => undefined,
    });
    const playHint = vi.fn((voice: PickedVoice) => {
      order.push(`hint ${voice.name}`);
      void hint.play(voice);
    });
    const t = setup({}, { deps: { playHint } });
    cleanup = t.detach;
    await t.speak({ paused: true });
    document.body.textContent = "The sentence read.";
    const range = document.createRange();
    range.selectNodeContents(document.body.firstChild!);
    await t.bus.dispatch("ws-tts-native-ssml-change", { bookKey: "b1", range });

    const flite: PickedVoice = {
      kind: "system",
      name: "Flite",
      voiceEngine: "",
      lang: "en-US",
      voiceURI: "Flite",
      localService: true,
    };
    await t.panel.pickVoice(flite, false, true);
    expect(t.systemSessions).toEqual([false, true]);
    expect(t.controllers[0]!.kill).toHaveBeenCalled();
    expect(t.controllers[1]!.setVoice).toHaveBeenLastCalledWith("Flite", undefined, true);
    expect(t.controllers[1]!.speak).toHaveBeenCalledWith("Text.", true);
    expect(t.ranges.at(-1)).toBe(range);
    expect(t.panel.view.voice).toEqual({ kind: "system", id: "Flite" });
    await vi.waitFor(() => expect(order).toEqual(["hint Flite", "play", "cancel", "speak"]));

    // Starting read-aloud stops the hint; the new session speaks with the system voice again.
    await t.speak();
    await vi.waitFor(() => expect(order.slice(4)).toEqual(["cancel", "stop"]));
    expect(hint.playing).toBe(false);
    expect(t.systemSessions).toEqual([false, true, true]);
    await t.panel.togglePlay();

    const guy: PickedVoice = {
      kind: "cloud",
      name: "Guy",
      voiceEngine: "en-guy",
      lang: "en-US",
      previewUrl: "https://cdn.test/guy.mp3",
    };
    await t.panel.pickVoice(guy, false, true);
    expect(t.systemSessions).toEqual([false, true, true, false]);
    expect(t.controllers[3]!.setVoice).toHaveBeenLastCalledWith("en-guy");
    expect(t.controllers[3]!.speak).toHaveBeenCalledWith("Text.", true);
    await vi.waitFor(() =>
      expect(order.slice(6)).toEqual(["hint Guy", "play", "demo https://cdn.test/guy.mp3"]),
    );
    // A voice of the session's kind is taken by the session itself, without a hint unless asked.
    await t.panel.pickVoice({ ...guy, name: "Ava", voiceEngine: "en-ava" }, false);
    expect(t.controllers).toHaveLength(4);
    expect(t.controllers[3]!.setVoice).toHaveBeenLastCalledWith("en-ava");
    expect(playHint).toHaveBeenCalledTimes(2);
    hint.stop();
  });

  it("builds the session only once the voice lists have loaded", async () => {
    let loaded!: () => void;
    const t = setup({}, { voicesReady: () => new Promise<void>((r) => (loaded = r)) });
    cleanup = t.detach;
    const started = t.speak();
    await vi.waitFor(() => expect(loaded).toBeDefined());
    expect(t.controllers).toHaveLength(0);
    loaded();
    await started;
    expect(t.controllers[0]!.speak).toHaveBeenCalledWith("Text.", false);
  });

  it.each([
    [{}, false, false],
    [{ paused: true }, true, true],
    [{ paused: true, autoPlay: true }, false, false],
    [{ paused: true, autoPlayAfterReady: true }, true, false],
  ])("a request %j starts paused: %s (with a cast: %s)", async (request, paused, castPaused) => {
    const t = setup();
    cleanup = t.detach;
    await t.speak(request);
    expect(t.controllers[0]!.speak).toHaveBeenCalledWith("Text.", paused);
    expect(t.panel.view).toMatchObject({ shown: true, playing: !paused });
    expect(t.modes).toEqual([undefined]);

    t.detach();
    const hosts: string[] = [];
    const transform = vi.fn(async (text: string) => text);
    const transformer = vi.fn(() => transform);
    const cast = setup(
      { ttsLocation: { location: "cfi", mark: 12 } },
      {
        deps: {
          setEngineHost: (host) => void hosts.push(host),
          multiRole: () => ({
            host: "wss://roles.test",
            voice: { voiceEngine: "zh-yun", lang: "zh-CN", name: "Yun" },
            transformer,
          }),
        },
      },
    );
    cleanup = cast.detach;
    await cast.speak(request);
    const [controller] = cast.controllers;
    expect(controller!.speak).toHaveBeenCalledWith("Text.", castPaused);
    expect(hosts).toEqual(["wss://roles.test"]);
    expect(cast.panel.mode).toBe("multiRole");
    expect(cast.modes[0]?.transform).toBe(transform);
    expect(transformer).toHaveBeenCalledWith(expect.any(Function), 12);
    // The cast's voice is not a known cloud voice: it goes with its language and kind.
    expect(controller!.setVoice).toHaveBeenCalledWith("zh-yun", {
      lang: "zh-CN",
      name: "Yun",
      voiceType: "PUBLIC",
    });
  });

  it.each([
    ["ws-tts-fatal-error", { messageKey: "" }, "reader_tts_service_error", false],
    ["ws-tts-book-finished", { bookKey: "b1", isEnd: true }, "reader_tts_book_finished", false],
    ["ws-tts-book-finished", { bookKey: "b1", isEnd: false }, "reader_tts_loading_too_long_retry", true],
    ["tts-stop-no-text", { bookKey: "b1", msgKey: "reader_tts_not_text" }, "reader_tts_not_text", false],
    ["tts-prev-not-found", { bookKey: "b1" }, "reader_tts_prev_not_found", true],
  ])("%s %j shows %s", async (event, detail, message, stillShown) => {
    const t = setup();
    cleanup = t.detach;
    await t.speak();
    await t.bus.dispatch(event, detail);
    expect(t.notes).toEqual([message]);
    expect(t.panel.view.shown).toBe(stillShown);
    expect(useReadAloudStatusStore.getState().speakStatus).toBe(stillShown ? "start" : "stop");
  });

  it("pauses and resumes through the play button; controls are refused while the first batch loads", async () => {
    const t = setup();
    cleanup = t.detach;
    await t.speak();
    await t.bus.dispatch("tts-toggle-play", { bookKey: "b1" });
    expect([t.controllers[0]!.state, t.panel.view.playing]).toEqual(["paused", false]);
    await t.bus.dispatch("tts-toggle-play", { bookKey: "b1" });
    expect([t.controllers[0]!.state, t.panel.view.playing]).toEqual(["playing", true]);
    useReadAloudStatusStore.getState().setTtsPreload(true);
    await t.panel.pressPlay();
    await t.panel.move("forward");
    expect(t.notes).toEqual(["reader_tts_loading_retry", "reader_tts_loading_retry"]);
    expect(t.controllers[0]!.state).toBe("playing");
  });

  it.each([
    ["playing", false],
    ["paused", true],
  ] as const)(
    "ends loading once the controller is %s, though its speak lasts the reading",
    async (state, paused) => {
      const t = setup();
      cleanup = t.detach;
      let finish!: () => void;
      const reading = new Promise<void>((resolve) => (finish = resolve));
      t.holdFirstText();
      const speaking = t.speak(paused ? { paused: true } : {});
      await vi.waitFor(() => expect(t.controllers).toHaveLength(1));
      const controller = t.controllers[0]!;
      controller.speak.mockImplementation(async () => {
        controller.state = state;
        await reading;
      });
      t.release();
      await vi.waitFor(() => expect(controller.speak).toHaveBeenCalled());
      await vi.waitFor(() => expect(t.panel.view.loading).toBe(false));
      expect([t.panel.view.shown, t.panel.view.playing]).toEqual([true, !paused]);
      finish();
      await speaking;
    },
  );

  it.each([
    [[0, 100, 350], 1],
    [[0, 300, 600], 3],
    [[0, 400, 450], 2],
  ])("moves on the first press of a burst only: presses at %j move %i times", async (times, moves) => {
    const t = setup();
    cleanup = t.detach;
    await t.speak();
    for (const ms of times) {
      t.at(ms);
      await t.panel.move("forward");
    }
    expect(t.controllers[0]!.forwardSentence).toHaveBeenCalledTimes(moves);
  });

  it("offers the way back while the user browses away from the sentence, until back, a move or the end", async () => {
    const t = setup();
    cleanup = t.detach;
    const away = (inView: boolean, bookKey = "b1") =>
      t.bus.dispatch("tts-sentence-in-view", { bookKey, inView, ...(inView ? {} : { dir: "before" }) });
    await away(false);
    expect(t.panel.view.away).toBeNull();
    await t.speak();
    await away(false, "other");
    expect(t.panel.view.away).toBeNull();
    await away(false);
    expect(t.panel.view.away).toBe("before");
    await t.panel.back();
    expect([t.backToSentence.mock.calls.length, t.panel.view.away]).toEqual([1, null]);
    await away(false);
    await t.panel.move("forward");
    expect(t.panel.view.away).toBeNull();
    await away(false);
    t.panel.endSession();
    expect(t.panel.view.away).toBeNull();
  });

  it("restarts a playing session from the sentence read when the expressive switch changes", async () => {
    const t = setup();
    cleanup = t.detach;
    await t.speak();
    const sentence = document.createRange();
    await t.bus.dispatch("ws-tts-native-ssml-change", { bookKey: "b1", range: sentence });
    await t.bus.dispatch(EMOTION_CHANGE_EVENT, { bookKey: "other", enabled: true });
    expect(t.controllers).toHaveLength(1);
    await t.bus.dispatch(EMOTION_CHANGE_EVENT, { bookKey: "b1", enabled: true });
    expect(t.controllers).toHaveLength(2);
    expect(t.controllers[0]!.kill).toHaveBeenCalled();
    expect(t.ranges.at(-1)).toBe(sentence);
    expect(t.controllers[1]!.speak).toHaveBeenCalledWith("Text.", false);
    expect(useReadAloudStatusStore.getState().emotionEnhanceEnabled).toBe(true);
    // Paused: the setting is kept for the next start, the session stays.
    await t.bus.dispatch("tts-toggle-play", { bookKey: "b1" });
    await t.bus.dispatch(EMOTION_CHANGE_EVENT, { bookKey: "b1", enabled: false });
    expect(t.controllers).toHaveLength(2);
    expect(useReadAloudStatusStore.getState().emotionEnhanceEnabled).toBe(false);
  });

  it("starts a new session where the reading position has text", async () => {
    const found = document.createRange();
    const t = setup({}, { deps: { readingRange: async () => found } });
    cleanup = t.detach;
    await t.panel.pressPlay();
    expect(t.ranges).toEqual([found]);
  });

  it.each([
    ["a text book is started without asking", false, "none", 1],
    ["a PDF with nobody listening starts", true, "none", 1],
    ["a PDF starts once its listener is ready", true, "ready", 1],
    ["a PDF whose listener refuses does not start", true, "refuse", 0],
    ["a PDF whose listener fails does not start", true, "throw", 0],
  ] as const)("before a session: %s", async (_name, pdf, listener, sessions) => {
    const t = setup({}, { deps: { isPdf: () => pdf } });
    cleanup = t.detach;
    const prepares: { bookKey: string; pageIndex?: number; ready: boolean }[] = [];
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    let mode: string = listener;
    t.bus.on("pdf-reading-prepare", (event: CustomEvent<(typeof prepares)[number]>) => {
      const detail = event.detail;
      prepares.push({ ...detail });
      if (mode === "none") return;
      detail.ready = false;
      return gate.then(() => {
        if (mode === "throw") throw new Error("not ready");
        detail.ready = mode === "ready";
      });
    });
    const started = t.speak({ pdfCursor: { sectionIndex: 2, textOffset: 7 } });
    await vi.waitFor(() => expect(prepares).toHaveLength(pdf ? 1 : 0));
    if (listener !== "none") expect(t.controllers).toHaveLength(0);
    release();
    await started;
    expect(t.controllers).toHaveLength(sessions);
    if (pdf) expect(prepares[0]).toEqual({ bookKey: "b1", pageIndex: 2, ready: true });
    expect([t.panel.view.loading, useReadAloudStatusStore.getState().ttsPreload]).toEqual([false, false]);
    // A refused start leaves the next one free.
    mode = "none";
    await t.speak();
    expect(t.controllers).toHaveLength(sessions + 1);
  });

  it.each([
    ["on a PDF", true, false, 1],
    ["on a text book", false, false, 0],
    ["refused while loading", true, true, 0],
  ] as const)("the play button tells a listening intent %s", async (_name, pdf, loading, intents) => {
    const t = setup({}, { deps: { isPdf: () => pdf } });
    cleanup = t.detach;
    const order: string[] = [];
    t.bus.on("pdf-listening-intent", (event: CustomEvent<{ bookKey: string }>) => {
      order.push(`intent ${event.detail.bookKey}`);
    });
    t.bus.on("pdf-reading-prepare", () => void order.push("prepare"));
    useReadAloudStatusStore.getState().setTtsPreload(loading);
    await t.panel.pressPlay();
    expect(order.filter((e) => e.startsWith("intent"))).toEqual(Array(intents).fill("intent b1"));
    if (pdf && !loading) expect(order).toEqual(["intent b1", "prepare"]);
  });

  it("reports the time listened at every pause and stop, named by the expressive switch", async () => {
    vi.useFakeTimers();
    const reports: ListeningReport[] = [];
    window.localStorage.setItem(
      "tts_listening_b1",
      JSON.stringify({
        startedAt: 0,
        playedMs: 60_000,
        lastStartedAt: 0,
        lastHeartbeatAt: 60_000,
        dateTime: "20261216",
        type: "standSingle",
        subName: "",
      }),
    );
    const t = setup({}, { deps: { now: Date.now, reportListening: (r) => void reports.push(r) } });
    cleanup = t.detach;
    expect(reports.map((r) => r.minutes)).toEqual([1]);
    await t.speak();
    await vi.advanceTimersByTimeAsync(30_000);
    await t.bus.dispatch("tts-toggle-play", { bookKey: "b1" });
    useReadAloudStatusStore.getState().setEmotionEnhanceEnabled(true);
    await t.bus.dispatch("tts-toggle-play", { bookKey: "b1" });
    await vi.advanceTimersByTimeAsync(6_000);
    t.panel.endSession();
    expect(reports.slice(1).map((r) => [r.minutes, r.type, r.subName])).toEqual([
      [0.5, "standSingle", "m"],
      [0.1, "emoSingle", "m"],
    ]);
    expect(window.localStorage.getItem("tts_listening_b1")).toBeNull();
    vi.useRealTimers();
  });

  it("saves the rate 500 ms after the last change, clamped to one decimal", async () => {
    vi.useFakeTimers();
    const t = setup();
    cleanup = t.detach;
    await t.speak();
    t.panel.setRate(2.04);
    t.panel.setRate(7);
    await vi.advanceTimersByTimeAsync(499);
    expect(t.store.ttsRate).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect([t.store.ttsRate, t.panel.view.rate]).toEqual([3, 3]);
    expect(t.controllers[0]!.setRate).toHaveBeenLastCalledWith(3);
    vi.useRealTimers();
  });

  it("closing forgets the place and does not come back; a panel left open reopens paused", async () => {
    const t = setup({ ttsLocation: { location: "cfi", mark: 3 } });
    await t.speak();
    // Whether the panel is open is written at once: a reload brings no save of its own.
    expect(t.saved).toMatchObject({ config: { ttsClosed: false }, writes: 1 });
    await t.speak();
    expect(t.saved.writes).toBe(1);
    const leftOpen = t.saved.config!;
    t.panel.close();
    expect(t.saved.config).toMatchObject({ ttsClosed: true, ttsLocation: null });
    expect(useReadAloudStatusStore.getState().speakStatus).toBe("stop");
    t.detach();
    const again = setup(t.saved.config!);
    again.detach();
    expect(again.controllers).toHaveLength(0);
    const open = setup(leftOpen);
    cleanup = open.detach;
    await vi.waitFor(() => expect(open.controllers[0]?.speak).toHaveBeenCalledWith("Text.", true));
    expect([open.panel.view.shown, open.panel.view.playing]).toEqual([true, false]);
  });

  it.each([
    ["a panel shown: it reopens", "show", { ttsClosed: true }, 1],
    ["a panel closed: it stays closed", "close", { ttsClosed: false }, 0],
  ] as const)(
    "a reload before the configuration is written: %s",
    async (_, last, stored: TtsBookConfig, sessions) => {
      // The window session keeps the panel's last state; the configuration the reload finds is older.
      const session = sessionStore();
      const t = setup({}, { deps: { sessionStorage: session } });
      await t.speak();
      if (last === "close") t.panel.close();
      t.detach();
      const reloaded = setup(stored, { deps: { sessionStorage: session } });
      cleanup = reloaded.detach;
      // A reopening starts at once, while the page attaches the panel.
      expect(useReadAloudStatusStore.getState().ttsPreload).toBe(sessions === 1);
      if (sessions)
        await vi.waitFor(() => expect(reloaded.controllers[0]?.speak).toHaveBeenCalledWith("Text.", true));
      expect(reloaded.controllers).toHaveLength(sessions);
      expect(reloaded.panel.view.shown).toBe(sessions === 1);
    },
  );

  it.each([
    ["paused: the controller takes it", { paused: true }, 1],
    ["playing: the session restarts with it", {}, 2],
  ])("a book without a voice reads with a recently used clone; %s", async (_, request, sessions) => {
    const mine = { kind: "clone", name: "Mine", voiceEngine: "t7", lang: "en-US" } as const;
    let answer!: () => void;
    const answered = new Promise<void>((resolve) => (answer = resolve));
    const facts = async () => (await answered, { clones: [], recent: [mine as never] });
    const t = setup({}, { deps: { defaultVoiceFacts: facts } });
    cleanup = t.detach;
    await t.speak(request);
    answer();
    await vi.waitFor(() => expect(t.panel.view.voice).toEqual({ kind: "clone", id: "t7" }));
    expect(t.controllers).toHaveLength(sessions);
    const last = t.controllers[sessions - 1]!;
    expect(last.setVoice).toHaveBeenLastCalledWith("t7", { lang: "en-US", name: "Mine", voiceType: "CLONE" });
    expect(t.controllers[0]!.setVoice).toHaveBeenNthCalledWith(1, "en-ava");
    // The page session keeps it for its next start.
    await t.speak(request);
    expect(t.controllers.at(-1)!.setVoice).toHaveBeenCalledTimes(1);
    expect(t.controllers.at(-1)!.setVoice).toHaveBeenCalledWith("t7", expect.anything());
  });
});
