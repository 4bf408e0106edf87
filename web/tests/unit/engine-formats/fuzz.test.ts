// A seeded, bounded fuzz run: fixed mutations of generated MOBI 6, KF8, combined, CBZ and FBZ
// files. Every case must end, in time, with a book whose sections all load or with an error.
import "../../support/nodeBlob";
import { describe, expect, it } from "vitest";
import { makeBook } from "@/engine/book";
import { combinedFile, kf8File, mobi6File } from "../../support/mobiWriter";
import { cbzFile, fbzFile } from "../../support/formatFixtures";
import { seeded } from "../../support/seeded";

const CASES_PER_FILE = 60;
const silent = { debug() {}, info() {}, warn() {}, error() {} };

function mutate(bytes: Uint8Array, random: () => number): Uint8Array {
  const out = new Uint8Array(bytes);
  const kind = Math.floor(random() * 4);
  const count = 1 + Math.floor(random() * 8);
  for (let i = 0; i < count; i++) {
    const at = Math.floor(random() * out.length);
    if (kind === 0) out[at] = Math.floor(random() * 256);
    else if (kind === 1) out[at] = 0xff;
    else if (kind === 2) out[at] = 0;
    // Header fields are where most offsets and counts live.
    else out[Math.floor(random() * Math.min(out.length, 400))] = Math.floor(random() * 256);
  }
  return random() < 0.1 ? out.subarray(0, Math.floor(random() * out.length)) : out;
}

async function openAll(bytes: Uint8Array, name: string): Promise<string> {
  try {
    const book = await makeBook(new File([bytes as Uint8Array<ArrayBuffer>], name), { logger: silent });
    for (const section of book.sections) await section.createDocument?.();
    await book.getCover();
    book.destroy();
    return "book";
  } catch (error) {
    // A format error, never a fault of our own code (a read past the data, a stack overflow).
    expect(error).toBeInstanceOf(Error);
    expect(["TypeError", "RangeError", "InternalError"]).not.toContain((error as Error).name);
    return (error as Error).name;
  }
}

describe("fuzzed format files", () => {
  const html = "<html><body><p>one</p><mbp:pagebreak/><p><a filepos=0000000010>two</a></p></body></html>";
  const kf8 = {
    sections: [{ head: "<html><body>", fragments: ["<p id='a'>x</p>", "<p>y</p>"], tail: "</body></html>" }],
    ncx: [{ label: "A", level: 0, fid: 0, off: 0 }],
    recordSize: 32,
  };
  const files: [string, () => Promise<Uint8Array> | Uint8Array][] = [
    ["book.mobi", () => mobi6File(html, { recordSize: 32, trailingFlags: 0b11 })],
    ["huff.mobi", () => mobi6File(html, { compression: 17480, recordSize: 64 })],
    ["book.azw3", () => kf8File(kf8)],
    ["combined.mobi", () => combinedFile(html, kf8)],
    ["book.cbz", () => cbzFile(["a.png", "B.JPG"], '{"ComicBookInfo/1.0":{"title":"t"}}')],
    ["book.fbz", () => fbzFile({ body: "<section><title><p>T</p></title><p>text</p></section>" })],
  ];

  it.each(files)("opens or rejects every mutation of %s", async (name, build) => {
    const original = await build();
    expect(await openAll(original, name)).toBe("book");
    const random = seeded(name.length * 7919);
    const outcomes = new Set<string>();
    for (let i = 0; i < CASES_PER_FILE; i++) outcomes.add(await openAll(mutate(original, random), name));
    // The mutations reach past the first check: several kinds of error, and some books still open.
    expect(outcomes.size).toBeGreaterThan(2);
  });
});
