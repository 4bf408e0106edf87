// The read-aloud start's benchmark page in our binary: from a press to the first sentence's
// media element's play() resolving, through the controller (its 300 ms wait, the client, the sentence buffer
// and the highlighter's call), against a direct script on the same engine: the same request, the
// first sentence's WAV in a media element, play. Each run has its own engine: a token, a connection.
import { serviceRegion } from "../src/services";
import { WebSocketTTSManager } from "../src/tts";
import { WSTTSController, SPEAK_WAIT_MS } from "../src/tts/controller/controller";
import { StreamingSpeechClient } from "../src/tts/playback/client";
import { mediaElementSounds, WAV_DATA_URL, type SoundFactory } from "../src/tts/playback/sound";

const TEXT = "One little word. Two little words. Three little words here.";
let region: Awaited<ReturnType<typeof serviceRegion.getRegion>> | null = null;

async function setUp(): Promise<number> {
  region = await serviceRegion.getRegion();
  return freshEngine().ttsEndpoints.length;
}

/** Each run has an engine of its own: its token, its connection. */
function freshEngine(): WebSocketTTSManager {
  const engine = new WebSocketTTSManager();
  engine.configureServiceRegion(region!);
  return engine;
}

/** The direct script: request, first sentence, WAV, play; ms to "playing". */
async function direct(): Promise<number> {
  const started = performance.now();
  const e = freshEngine();
  const controller = new AbortController();
  for await (const sentence of e.createViaWebSocketStream({
    voice: "v",
    text: TEXT,
    lang: "en",
    signal: controller.signal,
    suppressFatalError: true,
  })) {
    const audio = new Audio(WAV_DATA_URL + sentence.voiceData);
    await audio.play();
    const ms = performance.now() - started;
    audio.pause();
    controller.abort();
    e.disconnect();
    return ms;
  }
  throw new Error("no sentence");
}

/** The controller's start: ms to "playing", and to the highlighter's call of the first sentence. */
async function press(): Promise<{ playing: number; highlight: number; frames: number }> {
  const e = freshEngine();
  let resolvePlaying!: (at: number) => void;
  const played = new Promise<number>((resolve) => (resolvePlaying = resolve));
  let highlightAt = NaN;
  const sounds: SoundFactory = {
    create(src) {
      const sound = mediaElementSounds.create(src);
      const play = sound.play.bind(sound);
      sound.play = () => play().then(() => resolvePlaying(performance.now()));
      return sound;
    },
  };
  const ref: { c?: WSTTSController } = {};
  const client = new StreamingSpeechClient({
    engine: e,
    sounds,
    bookKey: "bench",
    highlighter: { highlightSentence: () => void (highlightAt = performance.now()) },
    onFirstSentenceLoaded: (id) => ref.c?.onFirstSentenceLoaded(id),
    onBufferLow: () => ref.c?.onBufferLow(),
  });
  client.voice = { id: "v", name: "v", voiceEngine: "v", lang: "en" };
  const c = (ref.c = new WSTTSController({
    bookKey: "bench",
    client,
    engine: e,
    book: { nextText: async () => "", startSection: () => 0 },
  }));
  const started = performance.now();
  void c.speak(TEXT);
  const at = await Promise.race([played, new Promise<number>((r) => setTimeout(() => r(NaN), 8_000))]);
  if (Number.isNaN(at))
    throw new Error(
      `no sound: state ${c.state}, buffered ${client.buffer.getSentenceArray().length}, highlight ${highlightAt}, connected ${e.isConnected()}`,
    );
  // Frames from the highlighter's call to "playing" (negative: the highlight came first).
  const frames = await new Promise<number>((resolve) => {
    let count = 0;
    const step = () =>
      performance.now() >= highlightAt ? resolve(count) : (count++, requestAnimationFrame(step));
    requestAnimationFrame(step);
  });
  c.kill();
  return { playing: at - started, highlight: highlightAt - started, frames: highlightAt <= at ? 0 : frames };
}

Object.assign(window, { readAloudStartBench: { setUp, direct, press, wait: SPEAK_WAIT_MS } });
