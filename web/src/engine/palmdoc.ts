// PalmDOC LZ77, the compression of most Mobipocket text records. Each record decompresses to at
// most the header's record size; the output buffer is that size, so a record that would grow past
// it, or a pair that reaches back before the output's start, is a format error.
import { check } from "./formatError";

export const INVALID_PALMDOC = "Invalid PalmDOC record";

export function decompressPalmDOC(input: Uint8Array, limit: number): Uint8Array {
  const out = new Uint8Array(limit);
  let o = 0;
  let i = 0;
  const put = (byte: number) => {
    check(o < limit, INVALID_PALMDOC);
    out[o++] = byte;
  };
  while (i < input.length) {
    const c = input[i++]!;
    if (c >= 1 && c <= 8) {
      check(i + c <= input.length, INVALID_PALMDOC);
      for (let k = 0; k < c; k++) put(input[i++]!);
    } else if (c < 128) put(c);
    else if (c >= 192) {
      put(0x20);
      put(c ^ 0x80);
    } else {
      check(i < input.length, INVALID_PALMDOC);
      const pair = (c << 8) | input[i++]!;
      const distance = (pair >> 3) & 0x7ff;
      const length = (pair & 7) + 3;
      check(distance > 0 && distance <= o, INVALID_PALMDOC);
      // Byte by byte: a pair may overlap the bytes it writes.
      for (let k = 0; k < length; k++) put(out[o - distance]!);
    }
  }
  return out.subarray(0, o);
}
