// The Mobipocket HUFF/CDIC Huffman scheme. Dictionary entries may themselves be compressed and
// are expanded on first use; an entry reached again while it is being expanded (a self- or
// mutually referencing entry) and a chain deeper than MAX_DEPTH are format errors, and no
// expansion may grow past the output limit of the record being decoded.
import { check } from "./formatError";

export const INVALID_HUFF = "Invalid HUFF record";
export const INVALID_CDIC = "Invalid CDIC record";
export const MAX_DEPTH = 32;

interface Entry {
  bytes: Uint8Array;
  expanded: boolean;
  busy: boolean;
}

const ascii = (bytes: Uint8Array, at: number, length: number) =>
  String.fromCharCode(...bytes.subarray(at, at + length));

const view = (bytes: Uint8Array) => new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);

function readTables(huff: Uint8Array) {
  check(huff.length >= 16 && ascii(huff, 0, 4) === "HUFF", INVALID_HUFF);
  const dv = view(huff);
  const offset1 = dv.getUint32(8);
  const offset2 = dv.getUint32(12);
  check(offset1 + 256 * 4 <= huff.length && offset2 + 64 * 4 <= huff.length, INVALID_HUFF);
  const table1 = Array.from({ length: 256 }, (_, i) => dv.getUint32(offset1 + 4 * i));
  // Indexed by code length 1 to 32; index 0 unused.
  const minCodes = [0];
  const maxCodes = [0];
  for (let i = 0; i < 32; i++) {
    minCodes.push(dv.getUint32(offset2 + 8 * i));
    maxCodes.push(dv.getUint32(offset2 + 8 * i + 4));
  }
  return { table1, minCodes, maxCodes };
}

function readDictionary(cdics: Uint8Array[]): Entry[] {
  const entries: Entry[] = [];
  let total = -1;
  for (const cdic of cdics) {
    check(cdic.length >= 16 && ascii(cdic, 0, 4) === "CDIC", INVALID_CDIC);
    const dv = view(cdic);
    const headerLength = dv.getUint32(4);
    const numEntries = dv.getUint32(8);
    const codeLength = dv.getUint32(12);
    check(headerLength >= 16 && headerLength <= cdic.length && codeLength <= 16, INVALID_CDIC);
    if (total < 0) total = numEntries;
    const count = Math.min(2 ** codeLength, total - entries.length);
    check(count >= 0 && headerLength + 2 * count <= cdic.length, INVALID_CDIC);
    for (let i = 0; i < count; i++) {
      const start = headerLength + dv.getUint16(headerLength + 2 * i);
      check(start + 2 <= cdic.length, INVALID_CDIC);
      const word = dv.getUint16(start);
      const length = word & 0x7fff;
      check(start + 2 + length <= cdic.length, INVALID_CDIC);
      entries.push({
        bytes: cdic.subarray(start + 2, start + 2 + length),
        expanded: (word & 0x8000) !== 0,
        busy: false,
      });
    }
  }
  check(entries.length === Math.max(total, 0), INVALID_CDIC);
  return entries;
}

/** A decompressor for text records from the HUFF record and the CDIC records after it. */
export function makeHuffCdic(
  huff: Uint8Array,
  cdics: Uint8Array[],
): (input: Uint8Array, limit: number) => Uint8Array {
  const { table1, minCodes, maxCodes } = readTables(huff);
  const dictionary = readDictionary(cdics);

  const decode = (input: Uint8Array, limit: number, depth: number): Uint8Array => {
    check(depth <= MAX_DEPTH, INVALID_CDIC);
    const out = new Uint8Array(limit);
    let o = 0;
    const bitLength = input.length * 8;
    const at = (i: number) => input[i] ?? 0;
    for (let position = 0; ;) {
      const b = position >> 3;
      const shift = position & 7;
      const word = ((at(b) << 24) | (at(b + 1) << 16) | (at(b + 2) << 8) | at(b + 3)) >>> 0;
      const window = shift ? ((word << shift) | (at(b + 4) >>> (8 - shift))) >>> 0 : word;
      const first = table1[window >>> 24]!;
      let codeLength = first & 0x1f;
      check(codeLength > 0, INVALID_HUFF);
      let maxCode = first >>> 8;
      const top = (length: number) => window >>> (32 - length);
      if (!(first & 0x80)) {
        while (top(codeLength) < minCodes[codeLength]!) {
          codeLength++;
          check(codeLength <= 32, INVALID_HUFF);
        }
        maxCode = maxCodes[codeLength]!;
      }
      position += codeLength;
      if (position > bitLength) break;
      const index = maxCode - top(codeLength);
      check(index >= 0 && index < dictionary.length, INVALID_CDIC);
      const entry = dictionary[index]!;
      if (!entry.expanded) {
        check(!entry.busy, INVALID_CDIC);
        entry.busy = true;
        entry.bytes = decode(entry.bytes, limit, depth + 1).slice();
        entry.busy = false;
        entry.expanded = true;
      }
      check(o + entry.bytes.length <= limit, INVALID_CDIC);
      out.set(entry.bytes, o);
      o += entry.bytes.length;
    }
    return out.subarray(0, o);
  };
  return (input, limit) => decode(input, limit, 0);
}
