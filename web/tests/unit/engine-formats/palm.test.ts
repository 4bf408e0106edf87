import "../../support/nodeBlob";
import { describe, expect, it } from "vitest";
import { FormatError } from "@/engine/formatError";
import { decompressPalmDOC } from "@/engine/palmdoc";
import { makeHuffCdic, MAX_DEPTH } from "@/engine/huffcdic";
import { removeTrailingEntries } from "@/engine/mobiFile";
import { bytesOf, concat, encodePalmDOC, huffCdic, withTrailing } from "../../support/mobiWriter";
import { seeded } from "../../support/seeded";

const text = (bytes: Uint8Array) => new TextDecoder().decode(bytes);

function sample(random: () => number): Uint8Array {
  const length = Math.floor(random() * 3000);
  const words = ["the ", "a ", "quick ", "brown\n", "Fox", " ", "é", "\0", "\x01\x02", "zz"];
  const parts: Uint8Array[] = [];
  let n = 0;
  while (n < length) {
    const part =
      random() < 0.3
        ? Uint8Array.from({ length: 1 + Math.floor(random() * 12) }, () => Math.floor(random() * 256))
        : bytesOf(words[Math.floor(random() * words.length)]!);
    parts.push(part);
    n += part.length;
  }
  return concat(parts);
}

describe("PalmDOC LZ77", () => {
  it("round-trips generated inputs through our encoder", () => {
    const random = seeded(24);
    for (let i = 0; i < 150; i++) {
      const input = sample(random);
      const encoded = encodePalmDOC(input);
      expect(decompressPalmDOC(encoded, input.length)).toEqual(input);
    }
  });

  it("decodes each kind of byte", () => {
    // literal, a run of 2, a space pair, a pair three back of length 4 (overlapping)
    const input = Uint8Array.of(0x41, 0x02, 0xc3, 0xff, 0xe2, 0x80, (3 << 3) | 1);
    expect([...decompressPalmDOC(input, 100)]).toEqual([
      0x41, 0xc3, 0xff, 0x20, 0x62, 0xff, 0x20, 0x62, 0xff,
    ]);
  });

  it.each([
    ["a pair before the output's start", Uint8Array.of(0x41, 0x80, 2 << 3)],
    ["a pair of distance 0", Uint8Array.of(0x41, 0x80, 0)],
    ["a truncated pair", Uint8Array.of(0x41, 0x80)],
    ["a truncated literal run", Uint8Array.of(0x05, 0x41)],
    ["output past the record size", new Uint8Array(11).fill(0x41)],
  ])("rejects %s", (_, input) => {
    expect(() => decompressPalmDOC(input, 10)).toThrow(FormatError);
  });
});

describe("trailing entries", () => {
  const data = bytesOf("text data");
  it.each([
    ["none", 0, data],
    ["one entry", 0b10, withTrailing(data, [bytesOf("xyz")])],
    ["two entries", 0b110, withTrailing(data, [bytesOf("x"), new Uint8Array(200).fill(0x90)])],
    ["multibyte only", 0b1, withTrailing(data, [], Uint8Array.of(0xe2, 0x80))],
    ["multibyte and an entry", 0b11, withTrailing(data, [bytesOf("ab")], Uint8Array.of(0xe2))],
  ])("removes %s", (_, flags, record) => {
    expect(text(removeTrailingEntries(record, flags))).toBe("text data");
  });

  it.each([
    ["a size over the record", 0b10, concat([bytesOf("ab"), Uint8Array.of(0x85)])],
    ["a zero size", 0b10, concat([bytesOf("ab"), Uint8Array.of(0x80)])],
    [
      "sizes adding up over the record",
      0b110,
      concat([Uint8Array.of(0x82), bytesOf("a"), Uint8Array.of(0x83)]),
    ],
    ["multibyte bytes over the record", 0b1, Uint8Array.of(0x03)],
    ["an empty record with multibyte", 0b1, new Uint8Array(0)],
  ])("rejects %s", (_, flags, record) => {
    expect(() => removeTrailingEntries(record, flags)).toThrow(FormatError);
  });
});

describe("HUFF/CDIC", () => {
  const words = ["Hello", ", ", "world", "!", " "].map(bytesOf);

  it.each([
    ["codes past the first table (9 bits)", 9],
    ["terminal codes in the first table (8 bits)", 8],
  ])("decodes %s over several CDIC records", (_, codeLength) => {
    const { huff, cdics, encode } = huffCdic(words, codeLength, 1);
    expect(cdics).toHaveLength(3);
    const decode = makeHuffCdic(huff, cdics);
    expect(text(decode(encode([0, 1, 2, 3, 4, 0]), 4096))).toBe("Hello, world! Hello");
  });

  it("expands a compressed entry on first use and keeps it expanded", () => {
    const { huff, cdics, encode } = huffCdic([...words, [0, 4, 2], [5, 5]]);
    const decode = makeHuffCdic(huff, cdics);
    expect(text(decode(encode([6, 3]), 4096))).toBe("Hello worldHello world!");
    expect(text(decode(encode([5]), 4096))).toBe("Hello world");
  });

  it.each([
    ["a self-referencing entry", [...words, [5]], [5]],
    ["mutually referencing entries", [...words, [6], [5]], [5]],
    [
      "a chain deeper than the limit",
      [...words, ...Array.from({ length: MAX_DEPTH + 2 }, (_, i) => [6 + i]), [0]],
      [5],
    ],
    ["an index past the dictionary", words, [4, 100]],
  ] as const)("rejects %s", (_, entries, sequence) => {
    const { huff, cdics, encode } = huffCdic(entries as never, 9);
    const decode = makeHuffCdic(huff, cdics);
    expect(() => decode(encode([...sequence]), 4096)).toThrow(FormatError);
  });

  it("limits each expansion to the record size", () => {
    // Entry 6 doubles entry 5 and so on: 2^20 copies from a few bytes.
    const doubling = Array.from({ length: 20 }, (_, i) => [5 + i, 5 + i]);
    const { huff, cdics, encode } = huffCdic([...words, bytesOf("ab"), ...doubling]);
    expect(() => makeHuffCdic(huff, cdics)(encode([25]), 4096)).toThrow(FormatError);
  });

  it.each([
    [
      "a wrong HUFF magic",
      (h: Uint8Array) => concat([bytesOf("HUFX"), h.subarray(4)]),
      (c: Uint8Array[]) => c,
    ],
    ["a HUFF table past the record", (h: Uint8Array) => h.subarray(0, 600), (c: Uint8Array[]) => c],
    [
      "a wrong CDIC magic",
      (h: Uint8Array) => h,
      (c: Uint8Array[]) => [concat([bytesOf("CDIX"), c[0]!.subarray(4)]), ...c.slice(1)],
    ],
    [
      "a CDIC entry past the record",
      (h: Uint8Array) => h,
      (c: Uint8Array[]) => [c[0]!.subarray(0, c[0]!.length - 2), ...c.slice(1)],
    ],
    ["a missing CDIC record", (h: Uint8Array) => h, (c: Uint8Array[]) => c.slice(0, 2)],
  ])("rejects %s", (_, huffEdit, cdicEdit) => {
    const { huff, cdics } = huffCdic(words, 9, 1);
    expect(() => makeHuffCdic(huffEdit(huff), cdicEdit(cdics))).toThrow(FormatError);
  });
});
