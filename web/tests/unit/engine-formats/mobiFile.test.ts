import "../../support/nodeBlob";
import { describe, expect, it } from "vitest";
import { unzlibSync, zlibSync } from "fflate";
import { FormatError } from "@/engine/formatError";
import { MobiFile, PalmDatabase, readFont, readIndex } from "@/engine/mobiFile";
import { languageTag } from "@/engine/langid";
import {
  bytesOf,
  encodePalmDOC,
  fontRecord,
  indexRecords,
  palmDatabase,
  record0,
  setU16,
  setU32,
  withTrailing,
} from "../../support/mobiWriter";

const blob = (bytes: Uint8Array) => new Blob([bytes as Uint8Array<ArrayBuffer>]);
const open = async (bytes: Uint8Array) => MobiFile.open(await PalmDatabase.open(blob(bytes)));
const text = (bytes: Uint8Array) => new TextDecoder().decode(bytes);

describe("Palm database and record 0", () => {
  it("reads the headers, EXTH and text records with trailing entries removed", async () => {
    const first = bytesOf("<p>first record</p>");
    const second = bytesOf("<p>second</p>");
    const file = await open(
      palmDatabase([
        record0({
          compression: 2,
          numTextRecords: 2,
          recordSize: 64,
          trailingFlags: 0b11,
          uid: 77,
          title: "Header &amp; Title",
          exth: [
            [100, "Ann Author"],
            [100, "Bob Writer"],
            [503, "EXTH Title"],
            [524, "de"],
            [201, 0],
            [121, 3],
            [999, "ignored"],
          ],
        }),
        withTrailing(encodePalmDOC(first), [bytesOf("index")], Uint8Array.of(0xc3)),
        withTrailing(encodePalmDOC(second), [new Uint8Array(300)], Uint8Array.of()),
      ]),
    );
    expect(file.header).toMatchObject({
      compression: 2,
      numTextRecords: 2,
      recordSize: 64,
      uid: 77,
      version: 6,
    });
    expect(file.header.title).toBe("Header &amp; Title");
    expect(file.exth).toEqual({
      creator: ["Ann Author", "Bob Writer"],
      title: "EXTH Title",
      language: ["de"],
      coverOffset: 0,
      boundary: 3,
    });
    expect(file.language).toBe("de");
    expect(text(await file.loadText(0))).toBe("<p>first record</p>");
    expect(text(await file.loadText(1))).toBe("<p>second</p>");
    await expect(file.loadText(2)).rejects.toThrow(FormatError);
  });

  it.each([
    [9, 1 << 2, "en-US"],
    [4, 2 << 2, "zh-CN"],
    [12, 1 << 2, "fr-FR"],
    [9, 31 << 2, "en"],
    [0x19, 0, "ru"],
    [0x7e, 1 << 2, null],
  ])("gives language %i/%i as %s without an EXTH language", async (localeLanguage, localeRegion, tag) => {
    const file = await open(palmDatabase([record0({ localeLanguage, localeRegion })]));
    expect(file.language).toBe(tag);
    expect(languageTag(localeLanguage, localeRegion >> 2)).toBe(tag);
  });

  const book = palmDatabase([record0({ numTextRecords: 1, exth: [[100, "A"]] }), bytesOf("text")]);
  const record0At = new DataView(book.buffer).getUint32(78);
  it.each([
    ["a file shorter than the database header", book.subarray(0, 40)],
    ["numRecords 65535", setU16(book, 76, 65535)],
    ["no records", setU16(book, 76, 0)],
    ["a record offset past the end", setU32(book, 78 + 8, book.length + 10)],
    ["record offsets going back", setU32(book, 78 + 8, 10)],
    ["a missing MOBI header", setU32(book, record0At + 16, 0x4d4f4258)],
    ["an unknown compression", setU16(book, record0At, 3)],
    ["an EXTH length past the record", setU32(book, record0At + 16 + 248 + 4, 5000)],
    ["an EXTH entry past its header", setU32(book, record0At + 16 + 248 + 16, 900)],
    ["an EXTH count past its entries", setU32(book, record0At + 16 + 248 + 8, 1000)],
  ])("rejects %s", async (_, bytes) => {
    await expect(open(bytes)).rejects.toThrow(FormatError);
    await expect(PalmDatabase.open(blob(bytes), bytes).then((d) => MobiFile.open(d))).rejects.toThrow(
      FormatError,
    );
  });

  it("takes the header, table and records within the bytes already read from them", async () => {
    const records = ["one", "two", "three"].map((t) => bytesOf(`<p>${t}</p>`));
    const bytes = palmDatabase([record0({ compression: 1, numTextRecords: 3, recordSize: 64 }), ...records]);
    const reads: [number, number][] = [];
    const file = blob(bytes);
    const counted = {
      size: file.size,
      slice: (start: number, end: number) => (reads.push([start, end]), file.slice(start, end)),
    } as Blob;
    const read = async (prefix: Uint8Array) => {
      const mobi = await MobiFile.open(await PalmDatabase.open(counted, prefix));
      return (await mobi.loadTexts(0, 3)).map(text);
    };
    const texts = ["<p>one</p>", "<p>two</p>", "<p>three</p>"];
    expect(await read(bytes)).toEqual(texts);
    expect(reads).toEqual([]);
    // The last record runs past the bytes given: the texts are read in one go from the file.
    expect(await read(bytes.subarray(0, bytes.length - 2))).toEqual(texts);
    expect(reads).toHaveLength(1);
    reads.length = 0;
    // Fewer bytes than the header: all is read.
    expect(await read(bytes.subarray(0, 40))).toEqual(texts);
    expect(reads).toHaveLength(4);
  });

  it("rejects a stored text record over the record size", async () => {
    const file = await open(palmDatabase([record0({ numTextRecords: 1, recordSize: 3 }), bytesOf("text")]));
    await expect(file.loadText(0)).rejects.toThrow(FormatError);
  });
});

describe("index tables", () => {
  const tags = [
    { tag: 1, numValues: 1, mask: 0x01 },
    { tag: 3, numValues: 1, mask: 0x02 },
    { tag: 6, numValues: 2, mask: 0x0c },
    { tag: 21, numValues: 1, mask: 0x30 },
  ];

  it("reads entries through TAGX masks, group counts, byte counts and CNCX strings", async () => {
    const { records, cncxKeys } = indexRecords(
      tags,
      [
        { name: "0000", tags: { 1: [5], 3: [0] } },
        { name: "0001", tags: { 6: [1, 2, 3, 4], 3: [0] } },
        { name: "0002", tags: { 6: [1, 2, 3, 4, 5, 6], 21: [300, 70000, 2] } },
      ],
      ["Chapter One", "Chäpter Two"],
    );
    const table = await readIndex(async (i) => records[i]!, 0);
    expect(table.entries).toEqual([
      {
        name: "0000",
        tags: new Map([
          [1, [5]],
          [3, [0]],
        ]),
      },
      {
        name: "0001",
        tags: new Map([
          [3, [0]],
          [6, [1, 2, 3, 4]],
        ]),
      },
      {
        name: "0002",
        tags: new Map([
          [6, [1, 2, 3, 4, 5, 6]],
          [21, [300, 70000, 2]],
        ]),
      },
    ]);
    expect([...table.cncx]).toEqual([
      [cncxKeys[0], "Chapter One"],
      [cncxKeys[1], "Chäpter Two"],
    ]);
  });

  it.each([
    ["in one read, the records after the INDX record taken with it", 100, 1],
    ["when they are too large to read with the INDX record, in a second read", 40_000, 2],
  ])("reads a table's records %s", async (_, recordBytes, reads) => {
    const { records } = indexRecords(
      tags,
      Array.from({ length: 40 }, (_, i) => ({ name: String(i).padStart(4, "0"), tags: { 1: [i], 3: [0] } })),
      ["Chapter"],
    );
    const all = [bytesOf("before"), ...records, bytesOf("after")];
    const calls: [number, number][] = [];
    const table = await readIndex(async (i) => all[i]!, 1, {
      loadRecords: async (first, count) => (calls.push([first, count]), all.slice(first, first + count)),
      count: all.length,
      span: (_first, count) => count * recordBytes,
    });
    expect(table).toEqual(await readIndex(async (i) => all[i]!, 1));
    expect(table.entries).toHaveLength(40);
    expect(calls).toHaveLength(reads);
  });

  const { records } = indexRecords(tags, [{ name: "0000", tags: { 1: [5], 6: [1, 2] } }]);
  const [head, body] = records as [Uint8Array, Uint8Array];
  const idxt = new DataView(body.buffer).getUint32(20);
  const lastValueByte = new Uint8Array(body);
  lastValueByte[idxt - 1]! &= 0x7f;
  it.each([
    ["a wrong INDX magic", [setU32(head, 0, 0), body], "Invalid INDX record"],
    ["a wrong TAGX magic", [setU32(head, 192, 0), body], "Invalid TAGX section"],
    ["a TAGX length past the record", [setU32(head, 196, 4000), body], "Invalid TAGX section"],
    ["an IDXT offset past the record", [head, setU32(body, 20, 9000)], "Invalid INDX record"],
    ["an IDXT entry count past the record", [head, setU32(body, 24, 5000)], "Invalid INDX record"],
    ["an entry offset past its end", [head, setU16(body, idxt + 4, idxt + 2)], "Invalid INDX record"],
    ["a value running past its entry", [head, lastValueByte], "Invalid INDX record"],
    ["a missing index record", [setU32(head, 24, 3), body], "Invalid record number"],
  ])("rejects %s", async (_, index, message) => {
    const loadRecord = async (i: number) => {
      if (i >= index.length) throw new FormatError("Invalid record number");
      return index[i]!;
    };
    await expect(readIndex(loadRecord, 0)).rejects.toThrow(message);
  });
});

describe("FONT resources", () => {
  const font = bytesOf("OTTO font data ".repeat(100));
  const warn = () => {};
  it.each([
    ["plain", 0, new Uint8Array(0)],
    ["obfuscated with a 16-byte key", 2, bytesOf("0123456789abcdef")],
    ["obfuscated with another key", 2, bytesOf("key")],
  ])("reads a %s font", (_, flags, key) => {
    expect(text(readFont(fontRecord(font, flags, key), unzlibSync, warn))).toBe(text(font));
  });

  it("inflates a compressed and obfuscated font", () => {
    const key = bytesOf("0123456789abcdef");
    expect(text(readFont(fontRecord(zlibSync(font), 3, key), unzlibSync, warn))).toBe(text(font));
  });

  it("keeps the bytes with a warning when inflation fails", () => {
    const warnings: string[] = [];
    expect(text(readFont(fontRecord(font, 1), unzlibSync, (m) => warnings.push(m)))).toBe(text(font));
    expect(warnings).toEqual(["Failed to decompress font"]);
  });

  it.each([
    ["a data start past the record", (r: Uint8Array) => setU32(r, 12, 99999)],
    ["a key past the record", (r: Uint8Array) => setU32(r, 20, 99999)],
    ["a truncated header", (r: Uint8Array) => r.subarray(0, 10)],
  ])("rejects %s", (_, edit) => {
    expect(() => readFont(edit(fontRecord(font, 2, bytesOf("key"))), unzlibSync, warn)).toThrow(FormatError);
  });
});
