// Damaged and hostile books made at test time, none of them large on disk: archives whose entry
// inflates to gigabytes (with true or with lying sizes in its headers), images whose decoded
// pixels would take gigabytes, PDFs that do not parse or whose cross-reference chain loops, a
// content stream of a gigabyte, spines that are empty, miss their first file or run to 20,000
// items.
import { deflateRawSync, deflateSync, constants } from "node:zlib";
import { epubFiles, type EpubSpec, type ZipFile } from "./epub";

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

export function crc32(bytes: Uint8Array): number {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff]! ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

const concat = (parts: Uint8Array[]): Uint8Array => Buffer.concat(parts);

/**
 * A raw deflate stream of `copies` times `pattern` (whose length is a multiple of every back
 * reference's period, as a repeated short text is): one compressed block, sync-flushed, repeated,
 * and a final empty block. A megabyte of zeros compresses to about a kilobyte.
 */
export function repeatedDeflate(pattern: Uint8Array, copies: number): Uint8Array {
  const block = deflateRawSync(pattern, { level: 9, finishFlush: constants.Z_SYNC_FLUSH });
  return concat([...Array.from({ length: copies }, () => block), Uint8Array.of(0x03, 0x00)]);
}

export interface RawZipEntry {
  name: string;
  /** The bytes as stored: already deflated when `deflated`. */
  data: Uint8Array;
  deflated: boolean;
  crc: number;
  /** The uncompressed size the headers give (true or not). */
  size: number;
}

/** A ZIP archive written by hand, so that its headers may say what the data is not. */
export function rawZip(entries: RawZipEntry[]): Uint8Array {
  const locals: Uint8Array[] = [];
  const centrals: Uint8Array[] = [];
  let offset = 0;
  for (const entry of entries) {
    const name = Buffer.from(entry.name, "utf8");
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6);
    local.writeUInt16LE(entry.deflated ? 8 : 0, 8);
    local.writeUInt32LE(entry.crc, 14);
    local.writeUInt32LE(entry.data.length, 18);
    local.writeUInt32LE(entry.size, 22);
    local.writeUInt16LE(name.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    local.copy(central, 8, 6, 26);
    central.writeUInt16LE(name.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, name, entry.data);
    centrals.push(central, name);
    offset += local.length + name.length + entry.data.length;
  }
  const directory = concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return concat([...locals, directory, end]);
}

const bytesOf = (data: string | Uint8Array) => (typeof data === "string" ? Buffer.from(data, "utf8") : data);

const plainEntry = (file: ZipFile): RawZipEntry => {
  const data = bytesOf(file.data);
  return file.store
    ? { name: file.path, data, deflated: false, crc: crc32(data), size: data.length }
    : { name: file.path, data: deflateRawSync(data), deflated: true, crc: crc32(data), size: data.length };
};

/** An EPUB whose file `path` is replaced by `entry` (the other files zipped as they are). */
export function epubWithEntry(spec: EpubSpec, path: string, entry: Omit<RawZipEntry, "name">): Uint8Array {
  return rawZip(
    epubFiles(spec).map((file) => (file.path === path ? { name: path, ...entry } : plainEntry(file))),
  );
}

/** An EPUB zipped by hand (fast for many entries), with files left out or added. */
export function epubOf(spec: EpubSpec, drop: readonly string[] = []): Uint8Array {
  return rawZip(
    epubFiles(spec)
      .filter((file) => !drop.includes(file.path))
      .map(plainEntry),
  );
}

const GIB = 1024 * 1024 * 1024;

/** A chapter that inflates to 3 GiB of spaces, its headers saying so or saying 4 KB. */
export function inflatingChapter(lying: boolean): Omit<RawZipEntry, "name"> {
  const data = repeatedDeflate(Buffer.alloc(1024 * 1024, 0x20), 3 * 1024);
  return { data, deflated: true, crc: 0, size: lying ? 4096 : 3 * GIB };
}

function pngChunk(type: string, data: Uint8Array): Uint8Array {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(concat([head.subarray(4), data])), 0);
  return concat([head, data, crc]);
}

/** A black-and-white PNG of `width` × `height` pixels, all white: a few kilobytes on disk. */
export function hugePng(width: number, height: number): Uint8Array {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 1;
  header[9] = 0;
  const row = Buffer.alloc(1 + Math.ceil(width / 8), 0xff);
  row[0] = 0;
  const rows = Buffer.concat(Array.from({ length: height }, () => row));
  return concat([
    Uint8Array.of(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a),
    pngChunk("IHDR", header),
    pngChunk("IDAT", deflateSync(rows, { level: 9 })),
    pngChunk("IEND", new Uint8Array()),
  ]);
}

/** A PDF of the given objects (numbered from 1, the first the catalog), with a true table. */
export function rawPdf(
  objects: (string | Uint8Array)[],
  options: { loopingXref?: boolean } = {},
): Uint8Array {
  const parts: Uint8Array[] = [Buffer.from("%PDF-1.7\n")];
  let length = parts[0]!.length;
  const offsets: number[] = [];
  objects.forEach((body, i) => {
    offsets.push(length);
    const piece = concat([Buffer.from(`${i + 1} 0 obj\n`), bytesOf(body), Buffer.from("\nendobj\n")]);
    parts.push(piece);
    length += piece.length;
  });
  const table =
    `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n` +
    offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("");
  // A table whose previous table is itself.
  const prev = options.loopingXref ? `/Prev ${length}` : "";
  parts.push(
    Buffer.from(
      `${table}trailer\n<</Size ${objects.length + 1}/Root 1 0 R${prev}>>\nstartxref\n${length}\n%%EOF\n`,
    ),
  );
  return concat(parts);
}

const stream = (dict: string, data: Uint8Array) =>
  concat([Buffer.from(`<<${dict}/Length ${data.length}>>stream\n`), data, Buffer.from("\nendstream")]);

/** A one-page PDF drawing `content`, with `resources` and further objects from 5 on. */
export function onePagePdf(
  content: Uint8Array,
  { resources = "", extra = [] as (string | Uint8Array)[], contentDict = "", loopingXref = false } = {},
): Uint8Array {
  return rawPdf(
    [
      "<</Type/Catalog/Pages 2 0 R>>",
      "<</Type/Pages/Kids[3 0 R]/Count 1>>",
      `<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Resources<<${resources}>>/Contents 4 0 R>>`,
      stream(contentDict, content),
      ...extra,
    ],
    { loopingXref },
  );
}

/** A page drawing a black-and-white image of `size` × `size` pixels over the page. */
export function imageBombPdf(size: number): Uint8Array {
  const row = Buffer.alloc(Math.ceil(size / 8), 0x55);
  const data = deflateSync(Buffer.concat(Array.from({ length: size }, () => row)), { level: 9 });
  return onePagePdf(Buffer.from("q 300 0 0 300 0 0 cm /Im1 Do Q"), {
    resources: "/XObject<</Im1 5 0 R>>",
    extra: [
      stream(
        `/Type/XObject/Subtype/Image/Width ${size}/Height ${size}/ColorSpace/DeviceGray/BitsPerComponent 1/Filter/FlateDecode`,
        data,
      ),
    ],
  });
}

/**
 * A JBIG2 stream as a PDF embeds it (segments without the file header): a page of 64 × 64
 * pixels whose one immediate lossless generic region, MMR (T.6) coded, is white but for the black
 * square of rows and columns 16 to 47. Each row is coded against the row above: a blank row under
 * a blank one is one vertical mode V0; the square's first row is a horizontal mode (a white run of
 * 16, a black run of 32) and a V0 to the row's end; its other rows are three V0s (its two edges
 * and the row's end, as above); the row under it a pass mode over the square and a V0; the end of
 * the block closes the data.
 */
export function jbig2Square(): Uint8Array {
  const SIZE = 64;
  const [V0, PASS, HORIZONTAL, WHITE_16, BLACK_32] = ["1", "0001", "001", "101010", "000001101010"];
  const EOFB = "000000000001".repeat(2);
  let bits = "";
  for (let row = 0; row < SIZE; row++)
    bits +=
      row === 16
        ? HORIZONTAL + WHITE_16 + BLACK_32 + V0
        : row > 16 && row < 48
          ? V0.repeat(3)
          : row === 48
            ? PASS + V0
            : V0;
  bits += EOFB;
  bits = bits.padEnd(Math.ceil(bits.length / 8) * 8, "0");
  const mmr = Uint8Array.from(bits.match(/.{8}/g)!, (byte) => parseInt(byte, 2));
  const u32 = (n: number) => [n >>> 24, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff];
  // A segment: its number, type (page association in one byte), no referred segments, page 1.
  const segment = (number: number, type: number, data: number[]) => [
    ...u32(number),
    type,
    0,
    1,
    ...u32(data.length),
    ...data,
  ];
  const pageInformation = [...u32(SIZE), ...u32(SIZE), ...u32(0), ...u32(0), 0, 0, 0];
  // Region information (size, place, combination operator OR), then the generic region flags: MMR.
  const region = [...u32(SIZE), ...u32(SIZE), ...u32(0), ...u32(0), 0, 0x01, ...mmr];
  return Uint8Array.from([
    ...segment(0, 48, pageInformation),
    ...segment(1, 39, region),
    ...segment(2, 49, []),
  ]);
}

/** A page whose only mark is a JBIG2 image: `jbig2Square` drawn over the page's middle 200 points. */
export function jbig2Pdf(): Uint8Array {
  return onePagePdf(Buffer.from("q 200 0 0 200 50 50 cm /Im1 Do Q"), {
    resources: "/XObject<</Im1 5 0 R>>",
    extra: [
      stream(
        "/Type/XObject/Subtype/Image/Width 64/Height 64/ColorSpace/DeviceGray/BitsPerComponent 1/Filter/JBIG2Decode",
        jbig2Square(),
      ),
    ],
  });
}

/** A page whose content stream inflates to `megabytes` MB of filled rectangles. */
export function longContentPdf(megabytes: number): Uint8Array {
  const op = Buffer.from("0 0 10 10 re f\n\n");
  const pattern = Buffer.concat(Array.from({ length: (1024 * 1024) / op.length }, () => op));
  // A zlib stream: its header, the raw stream, and a checksum the reader does not check.
  const data = concat([Uint8Array.of(0x78, 0x9c), repeatedDeflate(pattern, megabytes), new Uint8Array(4)]);
  return onePagePdf(data, { contentDict: "/Filter/FlateDecode" });
}

const square = Buffer.from("0 0 100 100 re f");

export const hostilePdfs = {
  garbage: () => concat([Buffer.from("%PDF-1.7\n"), Buffer.alloc(8192, 0x8f)]),
  truncated: () => onePagePdf(square).subarray(0, 80),
  loopingXref: () => onePagePdf(square, { loopingXref: true }),
  loopingPageTree: () => rawPdf(["<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[2 0 R]/Count 1>>"]),
  noPages: () => rawPdf(["<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[]/Count 0>>"]),
};

/** A page with nothing in its content stream, drawn only by the appearances of a square
 * annotation and of a filled-in text field (a form widget). */
export function annotationOnlyPdf(): Uint8Array {
  const appearance = (box: string, ops: string) =>
    stream(`/Type/XObject/Subtype/Form/BBox[${box}]/Resources<</Font<</Helv 9 0 R>>>>`, Buffer.from(ops));
  return rawPdf([
    "<</Type/Catalog/Pages 2 0 R/AcroForm<</Fields[6 0 R]/DA(/Helv 12 Tf 0 g)>>>>",
    "<</Type/Pages/Kids[3 0 R]/Count 1>>",
    "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Contents 4 0 R/Annots[5 0 R 6 0 R]>>",
    stream("", new Uint8Array()),
    "<</Type/Annot/Subtype/Square/Rect[20 20 140 140]/C[0 0 0]/IC[0 0 0]/AP<</N 7 0 R>>>>",
    "<</Type/Annot/Subtype/Widget/FT/Tx/T(name)/V(Filled)/Rect[160 160 290 200]/AP<</N 8 0 R>>/DA(/Helv 12 Tf 0 g)>>",
    appearance("0 0 120 120", "0 g 0 0 120 120 re f"),
    appearance("0 0 130 40", "/Tx BMC 0 g 0 0 130 40 re f EMC"),
    "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>",
  ]);
}
