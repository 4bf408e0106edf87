// Read-aloud's page side in our binary: two sections shown in the page, a batch taken with the
// parentheses and brackets rules, sentences from the speech stand-in played through media
// elements with the sentence highlighted over the section's overlay, and the media element's
// own facts (autoplay of a data URL to "ended", its clock, a large data URL).
import { Overlayer } from "../../src/engine";
import { installLogForwarder } from "../../src/log";
import { serviceRegion } from "../../src/services";
import { WebSocketTTSManager } from "../../src/tts";
import { takeBatch } from "../../src/tts/feed/batch";
import { rulesInForce } from "../../src/tts/feed/rules";
import { buildSectionText, type SectionText } from "../../src/tts/feed/sectionText";
import { StreamingSpeechClient, type PlaybackEvent } from "../../src/tts/playback/client";
import { SentenceHighlighter } from "../../src/tts/playback/highlighter";

const SECTIONS = [
  `<h1>One</h1><p>The chart grows <i>(see figure 3)</i> every year [12]. Read more at <a href="https://example.org/x">example.org</a> later.</p>
   <table><tr><td>cell one</td><td>cell two</td></tr></table>`,
  `<h1>Two</h1><p>The second section follows here.</p>`,
];

let client: StreamingSpeechClient | null = null;
const containers: HTMLElement[] = [];
const drawn: [string, string][] = [];

async function setUp() {
  installLogForwarder();
  const engine = new WebSocketTTSManager();
  engine.configureServiceRegion(await serviceRegion.getRegion());
  const overlayers = SECTIONS.map((html) => {
    const container = document.createElement("section");
    container.innerHTML = html;
    container.style.position = "relative";
    document.body.append(container);
    containers.push(container);
    const overlayer = new Overlayer();
    container.append(overlayer.element);
    const add = overlayer.add.bind(overlayer);
    overlayer.add = (key, range, draw, options) => {
      drawn.push([key, (range as Range).toString()]);
      add(key, range, draw, options);
    };
    return overlayer;
  });
  const asDoc = (container: HTMLElement) => ({ body: container }) as unknown as Document;
  const c = new StreamingSpeechClient({ engine, bookKey: "book" });
  c.voice = { id: "v", name: "v", voiceEngine: "v", lang: "en" };
  const highlighter = new SentenceHighlighter(
    {
      displayed: (i) => (containers[i] ? { doc: asDoc(containers[i]!), overlayer: overlayers[i]! } : null),
      goToSection: async () => undefined,
    },
    c.buffer,
  );
  c["deps"].highlighter = highlighter;
  client = c;
  const rules = rulesInForce(["parentheses", "brackets"]);
  const texts: SectionText[] = containers.map((container, i) => buildSectionText(asDoc(container), i, rules));
  return texts.map((t) => t.text);
}

/** Takes the first batch, sends it and plays until `sentences` sentences have ended. */
async function play(sentences: number) {
  const c = client!;
  const rules = rulesInForce(["parentheses", "brackets"]);
  const asDoc = (container: HTMLElement) => ({ body: container }) as unknown as Document;
  const texts = containers.map((container, i) => buildSectionText(asDoc(container), i, rules));
  const batch = (await takeBatch(
    { sectionCount: texts.length, getSection: (i) => texts[i]! },
    { sectionIndex: 0, textOffset: 0 },
    200,
    "en",
  ))!;
  await c.preload(batch.text, true, "1", { segments: batch.segments, startSection: 0, lang: "en" });
  const controller = new AbortController();
  const events: PlaybackEvent[] = [];
  const ended: { text: string; section: number }[] = [];
  for await (const event of c.speak(controller.signal)) {
    events.push(event);
    if (event.code === "end") {
      const current = c.buffer.getCurrentSentence()!;
      ended.push({ text: current.text, section: current.sectionIndex });
      if (ended.length >= sentences || current.sectionIndex > 0) controller.abort();
    }
    if (event.code === "error") break;
  }
  return {
    batch: batch.text,
    ended,
    boundaries: events.filter((e) => e.code === "boundary").length,
    drawn,
    bodyImages: document.querySelectorAll("img").length,
  };
}

/** A WAV data URL of `seconds` of a quiet tone at 16 kHz. */
function wavUrl(seconds: number): string {
  const samples = Math.round(16_000 * seconds);
  const bytes = new Uint8Array(44 + samples * 2);
  const view = new DataView(bytes.buffer);
  const text = (at: number, s: string) => [...s].forEach((ch, i) => view.setUint8(at + i, ch.charCodeAt(0)));
  text(0, "RIFF");
  view.setUint32(4, 36 + samples * 2, true);
  text(8, "WAVEfmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, 16_000, true);
  view.setUint32(28, 32_000, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, samples * 2, true);
  for (let i = 0; i < samples; i++) view.setInt16(44 + i * 2, Math.round(800 * Math.sin(i / 8)), true);
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000)
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return "data:audio/wav;base64," + btoa(binary);
}

/** Plays a data URL at a rate: wall time to "ended", and how far `currentTime` strays from the clock. */
async function media(seconds: number, rate: number, stopAtMs = Infinity) {
  const url = wavUrl(seconds);
  const audio = new Audio(url);
  audio.playbackRate = rate;
  const samples: [number, number][] = [];
  let started = 0;
  let stop: (at: number) => void = () => undefined;
  const timer = setInterval(() => {
    if (started && !audio.paused && audio.currentTime > 0)
      samples.push([performance.now(), audio.currentTime * 1000]);
    if (audio.currentTime * 1000 >= stopAtMs) stop(performance.now());
  }, 33);
  const ended = new Promise<number>((resolve, reject) => {
    stop = (at) => {
      audio.pause();
      resolve(at);
    };
    audio.onended = () => resolve(performance.now());
    audio.onerror = () => reject(new Error(`media error ${audio.error?.code}`));
  });
  audio.onplaying = () => (started = performance.now());
  await audio.play();
  const end = await ended;
  clearInterval(timer);
  // Clock drift: the position against wall time from the first sample, both scaled to media time.
  const [t0, p0] = samples[0] ?? [0, 0];
  const deviation = Math.max(0, ...samples.map(([t, p]) => Math.abs(p - p0 - (t - t0) * rate)));
  const mediaMs = Math.min(seconds * 1000, stopAtMs) / rate;
  return { bytes: url.length, wallMs: end - started, mediaMs, deviation, samples: samples.length };
}

Object.assign(window, { readAloudShell: { setUp, play, media } });
