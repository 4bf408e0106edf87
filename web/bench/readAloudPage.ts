// Sentence playback in the page: 200 sentences from the speech stand-in played by the streaming
// client (a fresh media element per sentence, from its data URL) against two media elements
// built beforehand and played back to back, both timed from one element's "ended" to the next
// one's "playing". With `local`, the sentences come from the synthesiser inside the page (for
// Chromium, which has no shell to reach the stand-in through) instead of the stand-in.
import { installLogForwarder } from "../src/log";
import { serviceRegion } from "../src/services";
import { WebSocketTTSManager } from "../src/tts";
import { StreamingSpeechClient } from "../src/tts/playback/client";
import { WAV_DATA_URL } from "../src/tts/playback/sound";
import { median, percentile } from "./benchPageTools";
import { localSpeechEngine } from "./readAloudSynth";

const marks: { playing: number[]; ended: number[]; play: number[] } = { playing: [], ended: [], play: [] };
let playingElement: HTMLAudioElement | null = null;
const Original = window.Audio;
window.Audio = function (src?: string) {
  const audio = new Original(src);
  audio.addEventListener("playing", () => {
    marks.playing.push(performance.now());
    playingElement = audio;
  });
  audio.addEventListener("ended", () => marks.ended.push(performance.now()));
  const play = audio.play.bind(audio);
  audio.play = () => (marks.play.push(performance.now()), play());
  return audio;
} as unknown as typeof Audio;

// Each "ended" is paired with the first "playing" at or after it: an element that stalls under
// load fires "playing" again when it goes on, so the marks cannot be paired by their order.
const gaps = (ended: number[], playing: number[]) =>
  ended
    .slice(0, -1)
    .map((end) => (playing.find((start) => start >= end) ?? NaN) - end)
    .filter(Number.isFinite);
const summary = (values: number[]) => ({
  p50: median(values),
  p95: percentile(values, 0.95),
  count: values.length,
});
/** The gaps, and their two parts: "ended" to the next play call, that call to "playing". */
const split = () => ({
  ...summary(gaps(marks.ended, marks.playing)),
  toPlay: median(gaps(marks.ended, marks.play)),
  toPlaying: median(gaps(marks.play, marks.playing)),
});

let client: StreamingSpeechClient | null = null;

async function load(count: number, rate: number, local: boolean) {
  let engine;
  if (local) engine = localSpeechEngine();
  else {
    installLogForwarder();
    engine = new WebSocketTTSManager();
    engine.configureServiceRegion(await serviceRegion.getRegion());
  }
  client = new StreamingSpeechClient({ engine, bookKey: "bench" });
  client.voice = { id: "v", name: "v", voiceEngine: "v", lang: "en" };
  client.setRate(rate);
  const text = Array.from({ length: count }, (_, i) => `Sentence number ${i + 1} here.`).join(" ");
  await client.preload(text, true, "1", { lang: "en" });
  while (client.buffer.getSentenceArray().length < count) await new Promise((r) => setTimeout(r, 50));
  return client;
}

/**
 * How late each word is reported, in media milliseconds past its start: the client's boundary
 * events against an animation-frame loop reading the same element's position in the same run.
 */
async function wordLag(count: number, local = false) {
  const c = await load(count, 1, local);
  const reported: number[] = [];
  const framed: number[] = [];
  let seen = new Set<number>();
  let seenFor: unknown = null;
  let watching = true;
  const frame = () => {
    const sentence = c.buffer.getCurrentSentence();
    const audio = playingElement;
    if (sentence && audio && !audio.paused) {
      if (seenFor !== sentence) {
        seen = new Set();
        seenFor = sentence;
      }
      const position = audio.currentTime * 1000;
      sentence.voiceTime.forEach((word, i) => {
        if (word.startTime <= position && position <= word.endTime && !seen.has(i)) {
          seen.add(i);
          if (i > 0) framed.push(position - word.startTime);
        }
      });
    }
    if (watching) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  const controller = new AbortController();
  let ends = 0;
  for await (const event of c.speak(controller.signal)) {
    if (event.code === "boundary" && event.charIndex > 0 && playingElement) {
      const word = c.buffer.getCurrentSentence()?.voiceTime[event.charIndex];
      if (word) reported.push(playingElement.currentTime * 1000 - word.startTime);
    }
    if (event.code === "end" && ++ends >= count) controller.abort();
    if (event.code === "error") break;
  }
  watching = false;
  return { client: summary(reported), frames: summary(framed) };
}

async function fresh(count: number, rate: number, local = false) {
  const c = await load(count, rate, local);
  marks.playing = [];
  marks.ended = [];
  marks.play = [];
  const controller = new AbortController();
  let ends = 0;
  for await (const event of c.speak(controller.signal)) {
    if (event.code === "end" && ++ends >= count) controller.abort();
    if (event.code === "error") break;
  }
  return split();
}

async function prebuilt(count: number, rate: number) {
  const sentences = client!.buffer.getSentenceArray();
  const elements = [0, 1].map((i) => {
    const audio = new Audio(WAV_DATA_URL + sentences[i]!.voiceData);
    audio.playbackRate = rate;
    return audio;
  });
  marks.playing = [];
  marks.ended = [];
  marks.play = [];
  for (let i = 0; i < count; i++) {
    const audio = elements[i % 2]!;
    audio.currentTime = 0;
    await new Promise<void>((resolve, reject) => {
      audio.onended = () => resolve();
      audio.play().catch(reject);
    });
  }
  return split();
}

/**
 * Two elements taking turns, each given the next sentence's data URL while the other plays: where
 * a new element's first start costs, this shows what a reused one costs instead.
 */
async function swapped(count: number, rate: number) {
  const sentences = client!.buffer.getSentenceArray();
  const elements = [0, 1].map(() => new Audio());
  const load = (audio: HTMLAudioElement, i: number) =>
    new Promise<void>((resolve) => {
      audio.onloadeddata = () => resolve();
      audio.src = WAV_DATA_URL + sentences[i % sentences.length]!.voiceData;
      audio.playbackRate = rate;
    });
  marks.playing = [];
  marks.ended = [];
  marks.play = [];
  await load(elements[0]!, 0);
  for (let i = 0; i < count; i++) {
    const audio = elements[i % 2]!;
    const next = load(elements[(i + 1) % 2]!, i + 1);
    await new Promise<void>((resolve, reject) => {
      audio.onended = () => resolve();
      audio.play().catch(reject);
    });
    await next;
  }
  return split();
}

Object.assign(window, { readAloudBench: { fresh, prebuilt, swapped, wordLag } });
