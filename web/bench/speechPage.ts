// The speech engine's benchmark page in our binary: sentence audio assembly against `atob` plus
// one copy, and the time to each sentence of a batch read through the engine.
import { serviceRegion } from "../src/services";
import { PcmAudioAccumulator } from "../src/tts/engine/accumulator";
import { WebSocketTTSManager } from "../src/tts";

let pieces: string[] = [];
let engine: WebSocketTTSManager | null = null;

/** A 10 s sentence of 16 kHz PCM (320,000 bytes) as `count` Base64 pieces. */
function prepare(count: number, totalBytes: number): number {
  const bytes = new Uint8Array(totalBytes);
  for (let index = 0; index < bytes.length; index += 1) bytes[index] = (index * 31) & 0xff;
  const size = Math.ceil(bytes.length / count);
  pieces = [];
  for (let at = 0; at < bytes.length; at += size) {
    let binary = "";
    for (const byte of bytes.subarray(at, at + size)) binary += String.fromCharCode(byte);
    pieces.push(btoa(binary));
  }
  return pieces.reduce((sum, piece) => sum + piece.length, 0);
}

function baseline(): number {
  const decoded = pieces.map((piece) => atob(piece));
  const out = new Uint8Array(decoded.reduce((sum, text) => sum + text.length, 0));
  let at = 0;
  for (const text of decoded)
    for (let index = 0; index < text.length; index += 1) out[at++] = text.charCodeAt(index);
  return out.length;
}

const kinds: Record<string, () => number> = {
  baseline,
  assemble: () => {
    const audio = new PcmAudioAccumulator();
    for (const piece of pieces) audio.append(piece);
    return audio.finish()?.length ?? 0;
  },
  assembleBase64: () => {
    const audio = new PcmAudioAccumulator();
    for (const piece of pieces) audio.append(piece);
    return audio.finishBase64().length;
  },
};

/**
 * Median milliseconds of one run of `kind` over `samples` samples of `inner` runs each (the
 * page's clock counts whole milliseconds).
 */
function time(kind: string, samples: number, inner = 1): number {
  const run = kinds[kind];
  if (!run) throw new Error(`unknown kind ${kind}`);
  const times: number[] = [];
  for (let index = 0; index < samples; index += 1) {
    const started = performance.now();
    for (let round = 0; round < inner; round += 1) run();
    times.push((performance.now() - started) / inner);
  }
  return times.sort((a, b) => a - b)[Math.floor(times.length / 2)] ?? NaN;
}

async function setUp(): Promise<string[]> {
  engine = new WebSocketTTSManager();
  engine.configureServiceRegion(await serviceRegion.getRegion());
  return engine.ttsEndpoints;
}

/** Milliseconds from the start to each sentence, on a fresh session; the endpoint that served it. */
async function timedRead(text: string) {
  if (!engine) throw new Error("set up first");
  engine.disconnect();
  const started = performance.now();
  const times: number[] = [];
  for await (const sentence of engine.createViaWebSocketStream({
    voice: "v",
    text,
    suppressFatalError: true,
  })) {
    void sentence;
    times.push(performance.now() - started);
  }
  return { times, endpoint: engine.activeEndpoint };
}

Object.assign(window, { speechBench: { prepare, time, setUp, timedRead } });
