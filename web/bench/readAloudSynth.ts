// A speech engine inside the page for the read-aloud benchmarks that need no network (Chromium,
// long sessions): each sentence of the text (up to its full stop) becomes a WAV of 16 kHz mono
// PCM with a tone per word, 120 ms each, and its word timings, as the speech stand-in sends.
import type { StreamParams, SynthesizedSentence } from "../src/tts/engine/messages";
import type { SpeechEngine } from "../src/tts/playback/client";

const WORD_MS = 120;
const SAMPLE_RATE = 16_000;

/** A WAV of `words` tones as Base64, their pitch set by `n` so that no two sentences are alike. */
function wav(words: number, n: number): string {
  const perWord = (SAMPLE_RATE * WORD_MS) / 1000;
  const samples = perWord * words;
  const bytes = new Uint8Array(44 + samples * 2);
  const view = new DataView(bytes.buffer);
  const text = (at: number, s: string) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF");
  view.setUint32(4, 36 + samples * 2, true);
  text(8, "WAVEfmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, SAMPLE_RATE, true);
  view.setUint32(28, SAMPLE_RATE * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, samples * 2, true);
  for (let i = 0; i < samples; i++) {
    const hz = 300 + ((n * 7 + Math.floor(i / perWord) * 40) % 500);
    view.setInt16(44 + i * 2, Math.round(8000 * Math.sin((2 * Math.PI * hz * i) / SAMPLE_RATE)), true);
  }
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000)
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

export function localSpeechEngine(): SpeechEngine {
  let made = 0;
  return {
    async *createViaWebSocketStream(params: StreamParams): AsyncIterable<SynthesizedSentence> {
      const sentences = params.text.match(/\S[^.]*\./g) ?? [];
      for (const [i, text] of sentences.entries()) {
        await Promise.resolve();
        const words = text.split(/\s+/);
        yield {
          text,
          textSeq: i,
          isLastSentence: i === sentences.length - 1,
          voiceData: wav(words.length, made++),
          voiceTime: words.map((txt, w) => ({ txt, startTime: w * WORD_MS, endTime: (w + 1) * WORD_MS })),
        };
      }
    },
    resetPreloadBatchSequence: () => undefined,
    handleBufferStallFallback: async () => false,
    setTTSReportContext: () => undefined,
  };
}
