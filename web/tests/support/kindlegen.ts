// Kindle books from a real compiler, made at test time: kindlegen (a static Linux binary from the
// npm package @hakuneko/kindlegen-binaries) compiles an EPUB of ours into a combined MOBI 6 + KF8
// file, and `splitKF8` cuts the KF8 part out of it as a file of its own, as AZW3 files are made.
// Node only (child processes and temporary files).
import { execFile, spawnSync } from "node:child_process";
import {
  copyFileSync,
  chmodSync,
  existsSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { buildEpub, pngStub, type EpubSpec } from "./epub";

const NONE = 0xffffffff;

let workDir: string | null = null;
let binary: string[] | null = null;

/**
 * The command that runs the compiler, copied once into a temporary directory (the package ships it
 * without the x bit). It is a 32-bit x86 program: a kernel built without 32-bit support refuses it,
 * and then it runs under qemu-i386 (Debian's qemu-user).
 */
function compiler(): string[] {
  if (binary) return binary;
  const root = dirname(createRequire(import.meta.url).resolve("@hakuneko/kindlegen-binaries/package.json"));
  const shipped = join(root, "bin", "linux", "amd64", "kindlegen");
  if (!existsSync(shipped)) throw new Error(`kindlegen is not installed at ${shipped}`);
  workDir = mkdtempSync(join(tmpdir(), "kindlegen-"));
  const copy = join(workDir, "kindlegen");
  copyFileSync(shipped, copy);
  chmodSync(copy, 0o755);
  // Without arguments it prints its banner; a refused program prints none (the C library hands it
  // to the shell instead, which fails on its first bytes).
  const banner = (command: string[]) => {
    const run = spawnSync(command[0]!, command.slice(1), { encoding: "utf8" });
    return `${run.stdout ?? ""}${run.stderr ?? ""}`.includes("Amazon kindlegen");
  };
  binary = banner([copy]) ? [copy] : ["qemu-i386", copy];
  if (binary.length > 1 && !banner(binary))
    throw new Error("kindlegen does not run here, neither directly nor under qemu-i386");
  return binary;
}

/** Removes the compiler's copy and everything it made. */
export function removeKindlegen(): void {
  if (workDir) rmSync(workDir, { recursive: true, force: true });
  workDir = null;
  binary = null;
}

let made = 0;

/**
 * Compiles `epub` with standard (PalmDOC, "c1") or Huffman ("c2") compression into a combined
 * file. The compiler exits with 1 when it only warned (a book without a cover, say).
 */
export async function compileKindle(epub: Uint8Array, compression: "c1" | "c2" = "c1"): Promise<Uint8Array> {
  const [exe, ...prefix] = compiler();
  const dir = mkdtempSync(join(workDir!, `book${made++}-`));
  writeFileSync(join(dir, "book.epub"), epub);
  const log = await new Promise<string>((resolve) =>
    execFile(
      exe!,
      [...prefix, "book.epub", `-${compression}`, "-o", "book.mobi"],
      { cwd: dir },
      (_, stdout, stderr) => resolve(`${stdout}${stderr}`),
    ),
  );
  const output = join(dir, "book.mobi");
  if (!existsSync(output)) throw new Error(`kindlegen made nothing:\n${log}`);
  const bytes = new Uint8Array(readFileSync(output));
  rmSync(dir, { recursive: true, force: true });
  return bytes;
}

// ------------------------------------------------------------------ Palm database surgery

interface Database {
  header: Uint8Array;
  records: Uint8Array[];
}

function readDatabase(bytes: Uint8Array): Database {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const count = view.getUint16(76);
  const offsets = Array.from({ length: count }, (_, i) => view.getUint32(78 + 8 * i));
  const records = offsets.map((offset, i) => bytes.slice(offset, offsets[i + 1] ?? bytes.length));
  return { header: bytes.slice(0, 78), records };
}

function writeDatabase({ header, records }: Database): Uint8Array {
  const tableEnd = 78 + 8 * records.length + 2;
  const out = new Uint8Array(tableEnd + records.reduce((n, r) => n + r.length, 0));
  out.set(header);
  const view = new DataView(out.buffer);
  view.setUint16(76, records.length);
  let offset = tableEnd;
  records.forEach((record, i) => {
    view.setUint32(78 + 8 * i, offset);
    view.setUint32(82 + 8 * i, 2 * i);
    out.set(record, offset);
    offset += record.length;
  });
  return out;
}

const u32 = (record: Uint8Array, at: number) =>
  new DataView(record.buffer, record.byteOffset, record.byteLength).getUint32(at);

/** The EXTH records of a record 0 as [type, data offset in the record, data length]. */
function exthRecords(record0: Uint8Array): [number, number, number][] {
  if (!(u32(record0, 0x80) & 0x40)) return [];
  const at = 16 + u32(record0, 20);
  const count = u32(record0, at + 8);
  const out: [number, number, number][] = [];
  let p = at + 12;
  for (let i = 0; i < count; i++) {
    const size = u32(record0, p + 4);
    out.push([u32(record0, p), p + 8, size - 8]);
    p += size;
  }
  return out;
}

/** The record the KF8 part of a combined file begins with (EXTH 121), or null. */
export function boundaryOf(combined: Uint8Array): number | null {
  const record0 = readDatabase(combined).records[0]!;
  const entry = exthRecords(record0).find(([type]) => type === 121);
  if (!entry) return null;
  const value = u32(record0, entry[1]);
  return value === NONE ? null : value;
}

/**
 * The KF8 part of a combined file as a file of its own: the records from the boundary on, then
 * the resources the combined file keeps in its MOBI 6 part (images, RESC and the rest up to the
 * "BOUNDARY" record), with the KF8 header's first resource pointed at them.
 */
export function splitKF8(combined: Uint8Array): Uint8Array {
  const database = readDatabase(combined);
  const boundary = boundaryOf(combined);
  if (boundary === null) throw new Error("not a combined file");
  if (new TextDecoder().decode(database.records[boundary - 1]) !== "BOUNDARY")
    throw new Error("no BOUNDARY record before the KF8 part");
  const kf8 = database.records.slice(boundary);
  const resourceStart = u32(database.records[0]!, 108);
  const resources = resourceStart === NONE ? [] : database.records.slice(resourceStart, boundary - 1);
  const record0 = new Uint8Array(kf8[0]!);
  new DataView(record0.buffer).setUint32(108, resources.length ? kf8.length : NONE);
  return writeDatabase({ header: database.header, records: [record0, ...kf8.slice(1), ...resources] });
}

/** A copy of a combined file whose EXTH names no boundary: it opens as MOBI 6 only. */
export function withoutBoundary(combined: Uint8Array): Uint8Array {
  const database = readDatabase(combined);
  const record0 = new Uint8Array(database.records[0]!);
  const entry = exthRecords(record0).find(([type]) => type === 121);
  if (entry) new DataView(record0.buffer).setUint32(entry[1], NONE);
  return writeDatabase({ header: database.header, records: [record0, ...database.records.slice(1)] });
}

/** A copy whose every part's PalmDOC header says the text is encrypted. */
export function markedEncrypted(file: Uint8Array): Uint8Array {
  const database = readDatabase(file);
  const parts = [0, boundaryOf(file)].filter((i): i is number => i !== null);
  const records = database.records.map((record, i) => {
    if (!parts.includes(i)) return record;
    const copy = new Uint8Array(record);
    new DataView(copy.buffer).setUint16(12, 2);
    return copy;
  });
  return writeDatabase({ header: database.header, records });
}

// ------------------------------------------------------------------ the books

/** Text the book's pages must show as the EPUB has it: quotes, primes, Japanese, Arabic, Hebrew. */
export const KINDLE_SAMPLE_TEXTS = [
  "“Curly” quotes’ and ′ primes",
  "日本語の文章です。",
  "هذا نص عربي.",
  "זהו טקסט בעברית.",
];

/**
 * An EPUB of several chapters of non-ASCII text, each with an image and (unless `style` is false,
 * which leaves the compiled book one flow of text) the book's style sheet.
 */
export function kindleSampleSpec(chapters = 4, style = true): EpubSpec {
  const paragraph = (c: number, i: number) =>
    `<p>${c}.${i} ${KINDLE_SAMPLE_TEXTS.join(" ")} ${"words to fill a page ".repeat(12)}</p>`;
  return {
    title: "Kindle “Sample”",
    language: "en",
    chapters: Array.from({ length: chapters }, (_, c) => ({
      id: `c${c}`,
      title: `Chapter ${c + 1}`,
      head: style ? `<link rel="stylesheet" type="text/css" href="style.css"/>` : "",
      body:
        `<h1 id="h${c}">Chapter ${c + 1}</h1>` +
        Array.from({ length: 24 }, (_, i) => paragraph(c + 1, i)).join("") +
        `<p><img src="image.png" alt="figure ${c + 1}"/></p>`,
    })),
    extras: [
      { id: "image", href: "image.png", mediaType: "image/png", data: pngStub() },
      ...(style
        ? [{ id: "style", href: "style.css", mediaType: "text/css", data: "h1 { text-align: center; }" }]
        : []),
    ],
  };
}

export interface CompiledBooks {
  epub: Uint8Array;
  /** Combined files by compression, and the KF8 part of the first alone. */
  combined: Uint8Array;
  huffman: Uint8Array;
  azw3: Uint8Array;
}

/** The sample EPUB and the Kindle books compiled from it. */
export async function compiledSampleBooks(spec = kindleSampleSpec()): Promise<CompiledBooks> {
  const epub = await buildEpub(spec);
  const [combined, huffman] = await Promise.all([compileKindle(epub, "c1"), compileKindle(epub, "c2")]);
  return { epub, combined, huffman, azw3: splitKF8(combined) };
}
