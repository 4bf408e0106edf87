// Sentence audio assembly: Base64 pieces of 16 kHz mono PCM (or of a whole WAV file) are
// cleaned, decoded and kept as byte chunks; the sentence's bytes are joined once at its end and
// given a WAV header unless they already carry one.
export const SAMPLE_RATE = 16000;
export const EMPTY_ACCUMULATOR = "[PcmAudioAccumulator] No PCM data accumulated, returning null";
const WAV_HEADER_BYTES = 44;
const NOT_BASE64 = /[^A-Za-z0-9+/]/g;
const URL_SAFE = /[-_]/g;

/** The piece in the standard Base64 alphabet, padded to a multiple of 4. */
export function cleanBase64(piece: string): string {
  const standard = piece.replace(URL_SAFE, (char) => (char === "-" ? "+" : "/")).replace(NOT_BASE64, "");
  const rest = standard.length % 4;
  return rest === 0 ? standard : standard + "=".repeat(4 - rest);
}

type Base64Array = typeof Uint8Array & { fromBase64?: (text: string) => Uint8Array };
type Base64Bytes = Uint8Array & { toBase64?: () => string };

export function decodeBase64(text: string): Uint8Array {
  const native = (Uint8Array as Base64Array).fromBase64;
  if (native) return native(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let index = 0; index < binary.length; index += 1) bytes[index] = binary.charCodeAt(index);
  return bytes;
}

const ENCODE_CHUNK = 0x8000;

export function encodeBase64(bytes: Uint8Array): string {
  const native = (bytes as Base64Bytes).toBase64;
  if (native) return native.call(bytes);
  const parts: string[] = [];
  for (let at = 0; at < bytes.length; at += ENCODE_CHUNK) {
    parts.push(String.fromCharCode(...bytes.subarray(at, at + ENCODE_CHUNK)));
  }
  return btoa(parts.join(""));
}

function isWav(bytes: Uint8Array): boolean {
  const tag = (at: number) => String.fromCharCode(...bytes.subarray(at, at + 4));
  return bytes.length >= 12 && tag(0) === "RIFF" && tag(8) === "WAVE";
}

function writeWavHeader(view: DataView, dataLength: number): void {
  const text = (at: number, value: string) => {
    for (let index = 0; index < value.length; index += 1) view.setUint8(at + index, value.charCodeAt(index));
  };
  text(0, "RIFF");
  view.setUint32(4, 36 + dataLength, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, SAMPLE_RATE, true);
  view.setUint32(28, SAMPLE_RATE * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, dataLength, true);
}

export class PcmAudioAccumulator {
  private chunks: Uint8Array[] = [];
  private length = 0;

  append(piece: string): void {
    const bytes = decodeBase64(cleanBase64(piece));
    if (bytes.length === 0) return;
    this.chunks.push(bytes);
    this.length += bytes.length;
  }

  get byteLength(): number {
    return this.length;
  }

  reset(): void {
    this.chunks = [];
    this.length = 0;
  }

  /** The sentence as WAV bytes, or null (with a warning) when nothing was accumulated. */
  finish(): Uint8Array | null {
    if (this.length === 0) {
      console.warn(EMPTY_ACCUMULATOR);
      return null;
    }
    const first = this.chunks[0];
    const wav = first && isWav(first) ? this.length : this.length + WAV_HEADER_BYTES;
    const out = new Uint8Array(wav);
    let at = wav - this.length;
    if (at > 0) writeWavHeader(new DataView(out.buffer), this.length);
    for (const chunk of this.chunks) {
      out.set(chunk, at);
      at += chunk.length;
    }
    this.reset();
    return out;
  }

  /** Base64 of the sentence's WAV file, "" without audio. */
  finishBase64(): string {
    const bytes = this.finish();
    return bytes ? encodeBase64(bytes) : "";
  }
}
