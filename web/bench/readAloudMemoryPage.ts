// A long read-aloud session in the page: short sentences in batches of 50, each a one-word WAV
// from the synthesiser inside the page (no network), played by the streaming client through media
// elements; the feed sends the next batch when fewer than a batch's sentences are left ahead.
// `trim: false` is the control run: the buffer keeps every sentence it was given.
import { StreamingSpeechClient } from "../src/tts/playback/client";
import { localSpeechEngine } from "./readAloudSynth";

const BATCH = 50;
const engine = localSpeechEngine();

// Every element the page makes, weakly held: those still alive with a source count as live.
const elements: WeakRef<HTMLAudioElement>[] = [];
const Original = window.Audio;
window.Audio = function (src?: string) {
  const audio = new Original(src);
  elements.push(new WeakRef(audio));
  return audio;
} as unknown as typeof Audio;
const liveAudioElements = () => elements.filter((r) => r.deref()?.hasAttribute("src")).length;

interface Session {
  client: StreamingSpeechClient;
  events: AsyncIterator<{ code: string }>;
  controller: AbortController;
  ends: number;
  sent: number;
  total: number;
}
let session: Session | null = null;

function feed(s: Session) {
  const buffer = s.client.buffer;
  const reading = buffer.getReadWindowStartIndex() + buffer.getReadIndex();
  if (s.sent >= s.total || s.sent - reading >= BATCH) return;
  const from = s.sent;
  s.sent = Math.min(s.total, s.sent + BATCH);
  const text = Array.from({ length: s.sent - from }, (_, i) => `Word${from + i + 1}.`).join(" ");
  void s.client.preload(text, from === 0, `b${from / BATCH}`, { lang: "en" });
}

function stats(s: Session) {
  const all = s.client.buffer.getSentenceArray();
  return {
    ends: s.ends,
    buffered: all.length,
    bufferedAudioChars: all.reduce((n, x) => n + x.voiceData.length, 0),
    liveAudioElements: liveAudioElements(),
    elementsMade: elements.length,
  };
}

/** Starts a session of `total` sentences at `rate`, the buffer trimmed or (control) not. */
function start(total: number, rate: number, trim: boolean) {
  const client = new StreamingSpeechClient({ engine, bookKey: "bench" });
  client.voice = { id: "v", name: "v", voiceEngine: "v", lang: "en" };
  client.setRate(rate);
  if (!trim)
    client.buffer.advanceReadCursor = function () {
      this.currentReadIndex++;
    };
  const controller = new AbortController();
  session = { client, controller, events: client.speak(controller.signal), ends: 0, sent: 0, total };
  feed(session);
}

/** Plays on until `count` sentences have ended, then holds; the buffer's and elements' figures. */
async function playUntil(count: number) {
  const s = session!;
  while (s.ends < count) {
    feed(s);
    const { value, done } = await s.events.next();
    if (done || value.code === "error") throw new Error(`playback stopped after ${s.ends}`);
    if (value.code === "end") s.ends++;
  }
  return stats(s);
}

async function stop() {
  const s = session!;
  s.controller.abort();
  await s.events.return?.(undefined);
  s.client.stop(true);
  session = null;
}

Object.assign(window, { readAloudMemory: { start, playUntil, stop } });
