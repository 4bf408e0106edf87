// The Mobipocket container: a Palm database whose record 0 carries the PalmDOC, MOBI (and KF8)
// and EXTH headers, text records with trailing entries, index tables and resources. Every offset,
// length and count read from the file is checked against its record and the file before it is
// used; a breach is a FormatError.
import { ProtectedBookError } from "./errors";
import { check } from "./formatError";
import { decompressPalmDOC } from "./palmdoc";
import { makeHuffCdic } from "./huffcdic";
import { languageTag } from "./langid";

export const NONE = 0xffffffff;
export const INVALID_DATABASE = "Invalid Palm database";
export const MISSING_MOBI_HEADER = "Missing MOBI header";
export const UNKNOWN_COMPRESSION = "Unknown compression type";
export const INVALID_EXTH = "Invalid EXTH header";
export const INVALID_TRAILING_ENTRY = "Invalid trailing entry";
export const INVALID_RECORD = "Invalid record number";
export const INVALID_INDX = "Invalid INDX record";
export const INVALID_TAGX = "Invalid TAGX section";
export const INVALID_FONT = "Invalid FONT resource";
export const FONT_DECOMPRESSION_FAILED = "Failed to decompress font";

const DATABASE_HEADER = 78;
// What an index table's first read takes beyond its INDX record.
const INDEX_READ_AHEAD = 64 * 1024;
const INDEX_READ_AHEAD_RECORDS = 16;

export const ascii = (bytes: Uint8Array, at = 0, length = bytes.length - at) =>
  String.fromCharCode(...bytes.subarray(at, at + length));

const dataView = (bytes: Uint8Array) => new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);

/** Big-endian unsigned reads that fail instead of reading past the bytes. */
class Reader {
  private readonly view: DataView;
  constructor(
    readonly bytes: Uint8Array,
    private readonly message: string,
  ) {
    this.view = dataView(bytes);
  }
  fits(at: number, length: number): boolean {
    return at >= 0 && length >= 0 && at + length <= this.bytes.length;
  }
  u8(at: number): number {
    check(this.fits(at, 1), this.message);
    return this.bytes[at]!;
  }
  u16(at: number): number {
    check(this.fits(at, 2), this.message);
    return this.view.getUint16(at);
  }
  u32(at: number): number {
    check(this.fits(at, 4), this.message);
    return this.view.getUint32(at);
  }
  slice(at: number, length: number): Uint8Array {
    check(this.fits(at, length), this.message);
    return this.bytes.subarray(at, at + length);
  }
}

export const ENCODINGS: Record<number, string> = { 1252: "windows-1252", 65001: "utf-8" };

export interface MobiHeader {
  name: string;
  type: string;
  creator: string;
  compression: number;
  textLength: number;
  numTextRecords: number;
  recordSize: number;
  encryption: number;
  magic: string;
  length: number;
  mobiType: number;
  encoding: string;
  uid: number;
  version: number;
  title: string;
  localeRegion: number;
  localeLanguage: number;
  resourceStart: number;
  huffcdic: number;
  numHuffcdic: number;
  exthFlag: number;
  trailingFlags: number;
  indx: number;
  fdst: number;
  numFdst: number;
  frag: number;
  skel: number;
  guide: number;
}

type ExthKind = "string" | "list" | "number";
const EXTH_RECORDS: Record<number, [string, ExthKind]> = {
  100: ["creator", "list"],
  101: ["publisher", "string"],
  103: ["description", "string"],
  104: ["isbn", "string"],
  105: ["subject", "list"],
  106: ["date", "string"],
  108: ["contributor", "list"],
  109: ["rights", "string"],
  110: ["subjectCode", "list"],
  112: ["source", "list"],
  113: ["asin", "string"],
  121: ["boundary", "number"],
  122: ["fixedLayout", "string"],
  125: ["numResources", "number"],
  126: ["originalResolution", "string"],
  127: ["zeroGutter", "string"],
  128: ["zeroMargin", "string"],
  129: ["coverURI", "string"],
  132: ["regionMagnification", "string"],
  201: ["coverOffset", "number"],
  202: ["thumbnailOffset", "number"],
  503: ["title", "string"],
  524: ["language", "list"],
  527: ["pageProgressionDirection", "string"],
};

export type Exth = Record<string, string | number | string[] | undefined> & {
  creator?: string[];
  subject?: string[];
  contributor?: string[];
  language?: string[];
  boundary?: number;
  coverOffset?: number;
  thumbnailOffset?: number;
  title?: string;
};

/** The EXTH records of record 0 from `at` (right after the MOBI header). */
export function readExth(record0: Uint8Array, at: number, encoding: string): Exth {
  const reader = new Reader(record0, INVALID_EXTH);
  check(ascii(reader.slice(at, 4)) === "EXTH", INVALID_EXTH);
  const length = reader.u32(at + 4);
  const count = reader.u32(at + 8);
  check(length >= 12 && reader.fits(at, length), INVALID_EXTH);
  const end = at + length;
  const decoder = new TextDecoder(encoding);
  const exth: Exth = {};
  let position = at + 12;
  for (let i = 0; i < count; i++) {
    check(position + 8 <= end, INVALID_EXTH);
    const type = reader.u32(position);
    const size = reader.u32(position + 4);
    check(size >= 8 && position + size <= end, INVALID_EXTH);
    const data = reader.slice(position + 8, size - 8);
    position += size;
    const known = EXTH_RECORDS[type];
    if (!known) continue;
    const [name, kind] = known;
    if (kind === "number") {
      if (data.length >= 4) exth[name] = dataView(data).getUint32(0);
    } else if (kind === "list")
      ((exth[name] as string[] | undefined) ?? (exth[name] = [])).push(decoder.decode(data));
    else exth[name] = decoder.decode(data);
  }
  return exth;
}

/** The header of record 0; fields past the record or the declared MOBI header read as absent. */
export function readHeader(database: Uint8Array, record0: Uint8Array): MobiHeader {
  check(record0.length >= 16, MISSING_MOBI_HEADER);
  const reader = new Reader(record0, MISSING_MOBI_HEADER);
  check(record0.length >= 24 && ascii(record0, 16, 4) === "MOBI", MISSING_MOBI_HEADER);
  const length = reader.u32(20);
  const headerEnd = Math.min(record0.length, 16 + length);
  const field = (at: number, fallback: number) => (16 + at + 4 <= headerEnd ? reader.u32(16 + at) : fallback);
  const byte = (at: number) => (16 + at < headerEnd ? reader.u8(16 + at) : 0);
  const db = new Reader(database, INVALID_DATABASE);
  const version = field(20, 0);
  const encoding = ENCODINGS[field(12, 1252)] ?? "windows-1252";
  const titleOffset = field(68, 0);
  const titleLength = field(72, 0);
  const title =
    titleLength > 0 && reader.fits(titleOffset, titleLength)
      ? new TextDecoder(encoding).decode(reader.slice(titleOffset, titleLength))
      : "";
  const kf8 = version >= 8;
  return {
    name: ascii(db.slice(0, 32)).replace(/\0.*$/s, ""),
    type: ascii(db.slice(60, 4)),
    creator: ascii(db.slice(64, 4)),
    compression: reader.u16(0),
    textLength: reader.u32(4),
    numTextRecords: reader.u16(8),
    recordSize: reader.u16(10),
    encryption: reader.u16(12),
    magic: "MOBI",
    length,
    mobiType: field(8, 0),
    encoding,
    uid: field(16, 0),
    version,
    title,
    localeRegion: byte(78),
    localeLanguage: byte(79),
    resourceStart: field(92, NONE),
    huffcdic: field(96, NONE),
    numHuffcdic: field(100, 0),
    exthFlag: field(112, 0),
    trailingFlags: field(224, 0),
    indx: field(228, NONE),
    fdst: kf8 ? field(176, NONE) : NONE,
    numFdst: kf8 ? field(180, 0) : 0,
    frag: kf8 ? field(232, NONE) : NONE,
    skel: kf8 ? field(236, NONE) : NONE,
    guide: kf8 ? field(244, NONE) : NONE,
  };
}

/** Removes the trailing entries that `flags` says follow a text record's data. */
export function removeTrailingEntries(record: Uint8Array, flags: number): Uint8Array {
  let end = record.length;
  for (let bit = 1; bit < 32; bit++) {
    if (!((flags >>> bit) & 1)) continue;
    // The size (which counts its own bytes) is the variable-length number ending at the last byte.
    let size = 0;
    for (let i = Math.max(0, end - 4); i < end; i++) {
      const byte = record[i]!;
      if (byte & 0x80) size = 0;
      size = (size << 7) | (byte & 0x7f);
    }
    check(size >= 1 && size <= end, INVALID_TRAILING_ENTRY);
    end -= size;
  }
  if (flags & 1) {
    check(end >= 1, INVALID_TRAILING_ENTRY);
    const size = (record[end - 1]! & 3) + 1;
    check(size <= end, INVALID_TRAILING_ENTRY);
    end -= size;
  }
  return record.subarray(0, end);
}

export interface IndexTag {
  tag: number;
  numValues: number;
  mask: number;
  end: number;
}

export interface IndexEntry {
  name: string;
  tags: Map<number, number[]>;
}

export interface IndexTable {
  entries: IndexEntry[];
  cncx: Map<number, string>;
}

export type RecordLoader = (index: number) => Promise<Uint8Array>;

const trailingZeros = (mask: number) => 31 - Math.clz32(mask & -mask);
const bitCount = (mask: number) => {
  let n = 0;
  for (let m = mask; m; m &= m - 1) n++;
  return n;
};

function readTagx(reader: Reader, at: number) {
  check(reader.fits(at, 12) && ascii(reader.slice(at, 4)) === "TAGX", INVALID_TAGX);
  const length = reader.u32(at + 4);
  const numControlBytes = reader.u32(at + 8);
  check(length >= 12 && reader.fits(at, length) && numControlBytes <= 64, INVALID_TAGX);
  const tags: IndexTag[] = [];
  for (let p = at + 12; p + 4 <= at + length; p += 4)
    tags.push({
      tag: reader.u8(p),
      numValues: reader.u8(p + 1),
      mask: reader.u8(p + 2),
      end: reader.u8(p + 3),
    });
  return { tags, numControlBytes };
}

// Entries are read in bulk (a fragment table holds one per fragment): the values are decoded in
// place, and a group's count or byte length is kept in two parallel arrays.
function readEntry(
  record: Uint8Array,
  start: number,
  end: number,
  tags: IndexTag[],
  numControlBytes: number,
): IndexEntry {
  check(start < end && end <= record.length, INVALID_INDX);
  const nameLength = record[start]!;
  let p = start + 1 + nameLength;
  check(p + numControlBytes <= end, INVALID_INDX);
  let name = "";
  for (let i = start + 1; i < p; i++) name += String.fromCharCode(record[i]!);
  const controlStart = p;
  p += numControlBytes;
  const groupTags: IndexTag[] = [];
  // A value count for a masked group, or the negated byte length of a group that spells it.
  const groupSizes: number[] = [];
  let control = 0;
  for (const tag of tags) {
    if (tag.end & 1) {
      control++;
      continue;
    }
    check(control < numControlBytes, INVALID_INDX);
    const { mask } = tag;
    const masked = record[controlStart + control]! & mask;
    if (masked === 0) continue;
    groupTags.push(tag);
    if (masked === mask && bitCount(mask) > 1) {
      const bytes = readVarLen(record, p, end);
      p = varLenEnd;
      groupSizes.push(-bytes);
    } else groupSizes.push((masked === mask ? 1 : masked >>> trailingZeros(mask)) * tag.numValues);
  }
  const result = new Map<number, number[]>();
  for (let g = 0; g < groupTags.length; g++) {
    const size = groupSizes[g]!;
    const values: number[] = [];
    if (size > 0) {
      for (let i = 0; i < size; i++) {
        values.push(readVarLen(record, p, end));
        p = varLenEnd;
      }
    } else {
      const stop = p - size;
      check(stop <= end, INVALID_INDX);
      while (p < stop) {
        values.push(readVarLen(record, p, stop));
        p = varLenEnd;
      }
    }
    result.set(groupTags[g]!.tag, values);
  }
  return { name, tags: result };
}

// Where the last number `readVarLen` read ended.
let varLenEnd = 0;

// A forward variable-length number: 7 bits a byte, the byte with the high bit ends it.
function readVarLen(bytes: Uint8Array, at: number, end: number): number {
  let value = 0;
  for (let i = at; i < end && i - at < 5; i++) {
    const byte = bytes[i]!;
    value = value * 128 + (byte & 0x7f);
    if (byte & 0x80) {
      varLenEnd = i + 1;
      return value;
    }
  }
  return check(false, INVALID_INDX) as never;
}

// CNCX strings are mostly ASCII (selectors, labels), which every encoding here spells as is;
// others go through the decoder.
function cncxString(bytes: Uint8Array, decoder: TextDecoder): string {
  let text = "";
  for (let i = 0; i < bytes.length; i++) {
    const byte = bytes[i]!;
    if (byte >= 0x80) return decoder.decode(bytes);
    text += String.fromCharCode(byte);
  }
  return text;
}

/** Whether the bytes from `at` to the record's end are the zeros that pad it. */
function isPadding(record: Uint8Array, at: number): boolean {
  for (let i = at; i < record.length; i++) if (record[i] !== 0) return false;
  return true;
}

/** Records read one after another, from the first; each is a record of a loader. */
export type RecordsLoader = (first: number, count: number) => Promise<Uint8Array[]>;

/**
 * An index table (NCX, skeleton, fragment, guide) from its first INDX record. With `bulk`, the
 * records after it that the header names (as many as the part's `count` holds) are read in one go;
 * its `span` (the bytes of records one after another) lets the first read take the records that
 * follow the INDX record too, as far as `INDEX_READ_AHEAD` bytes, most tables' whole.
 */
export async function readIndex(
  loadRecord: RecordLoader,
  first: number,
  bulk?: { loadRecords: RecordsLoader; count: number; span?: (first: number, count: number) => number },
): Promise<IndexTable> {
  let ahead: Uint8Array[] = [];
  if (bulk?.span && first >= 0 && first < bulk.count) {
    let count = 1;
    const most = Math.min(INDEX_READ_AHEAD_RECORDS, bulk.count - first);
    while (count < most && bulk.span(first, count + 1) <= INDEX_READ_AHEAD) count++;
    ahead = await bulk.loadRecords(first, count);
  }
  const head = new Reader(ahead[0] ?? (await loadRecord(first)), INVALID_INDX);
  check(head.fits(0, 56) && ascii(head.slice(0, 4)) === "INDX", INVALID_INDX);
  const headerLength = head.u32(4);
  const numRecords = head.u32(24);
  const encoding = ENCODINGS[head.u32(28)] ?? "windows-1252";
  const numCncx = head.u32(52);
  const { tags, numControlBytes } = readTagx(head, headerLength);
  const decoder = new TextDecoder(encoding);
  let read = ahead.slice(1);
  if (bulk) {
    const count = Math.min(numRecords + numCncx, bulk.count - first - 1) - read.length;
    if (count > 0) read = read.concat(await bulk.loadRecords(first + 1 + read.length, count));
  }
  const recordAt = (index: number) => read[index - first - 1] ?? loadRecord(index);
  const cncx = new Map<number, string>();
  for (let i = 0; i < numCncx; i++) {
    const record = await recordAt(first + numRecords + 1 + i);
    for (let p = 0; p < record.length && !isPadding(record, p);) {
      const length = readVarLen(record, p, record.length);
      const at = varLenEnd;
      check(at + length <= record.length, INVALID_INDX);
      cncx.set(p + 0x10000 * i, cncxString(record.subarray(at, at + length), decoder));
      p = at + length;
    }
  }
  const entries: IndexEntry[] = [];
  for (let i = 0; i < numRecords; i++) {
    const record = await recordAt(first + 1 + i);
    const reader = new Reader(record, INVALID_INDX);
    check(reader.fits(0, 28) && ascii(reader.slice(0, 4)) === "INDX", INVALID_INDX);
    const idxt = reader.u32(20);
    const count = reader.u32(24);
    check(reader.fits(idxt, 4 + 2 * count) && ascii(reader.slice(idxt, 4)) === "IDXT", INVALID_INDX);
    for (let j = 0; j < count; j++) {
      const start = reader.u16(idxt + 4 + 2 * j);
      const end = j + 1 < count ? reader.u16(idxt + 6 + 2 * j) : idxt;
      entries.push(readEntry(record, start, end, tags, numControlBytes));
    }
  }
  return { entries, cncx };
}

/**
 * Reads Palm database records from a file on demand, each checked against the record table.
 * Records that lie within the file's first bytes, when those were read already, come from them.
 */
export class PalmDatabase {
  private constructor(
    private readonly file: Blob,
    readonly header: Uint8Array,
    private readonly offsets: number[],
    private readonly prefix: Uint8Array,
  ) {}

  /** Opens `file`; `prefix`, its first bytes if already read, spares reading them again. */
  static async open(file: Blob, prefix: Uint8Array = new Uint8Array(0)): Promise<PalmDatabase> {
    check(file.size >= DATABASE_HEADER, INVALID_DATABASE);
    prefix = prefix.subarray(0, file.size);
    const read = async (start: number, end: number) =>
      end <= prefix.length
        ? prefix.subarray(start, end)
        : new Uint8Array(await file.slice(start, end).arrayBuffer());
    const head = await read(0, DATABASE_HEADER);
    const numRecords = dataView(head).getUint16(76);
    const tableEnd = DATABASE_HEADER + 8 * numRecords;
    check(numRecords > 0 && tableEnd <= file.size, INVALID_DATABASE);
    const table = dataView(await read(DATABASE_HEADER, tableEnd));
    const offsets: number[] = [];
    for (let i = 0; i < numRecords; i++) {
      const offset = table.getUint32(8 * i);
      check(offset >= tableEnd && offset <= file.size && offset >= (offsets.at(-1) ?? 0), INVALID_DATABASE);
      offsets.push(offset);
    }
    return new PalmDatabase(file, head, offsets, prefix);
  }

  get numRecords(): number {
    return this.offsets.length;
  }

  async record(index: number): Promise<Uint8Array> {
    return (await this.records(index, 1))[0]!;
  }

  /** The bytes records `first` to `first + count - 1` take in the file. */
  span(first: number, count: number): number {
    check(first >= 0 && count >= 1 && first + count <= this.offsets.length, INVALID_RECORD);
    return (this.offsets[first + count] ?? this.file.size) - this.offsets[first]!;
  }

  /** Records `first` to `first + count - 1`, which lie one after another in the file, in one read. */
  async records(first: number, count: number): Promise<Uint8Array[]> {
    check(
      Number.isInteger(first) &&
        Number.isInteger(count) &&
        first >= 0 &&
        count >= 1 &&
        first + count <= this.offsets.length,
      INVALID_RECORD,
    );
    const start = this.offsets[first]!;
    const end = this.offsets[first + count] ?? this.file.size;
    const bytes =
      end <= this.prefix.length
        ? this.prefix.subarray(start, end)
        : new Uint8Array(await this.file.slice(start, end).arrayBuffer());
    return Array.from({ length: count }, (_, i) =>
      bytes.subarray(this.offsets[first + i]! - start, (this.offsets[first + i + 1] ?? end) - start),
    );
  }
}

/** One Mobipocket part (MOBI 6, or KF8 from its first record) of a Palm database. */
export class MobiFile {
  private decompress?: Promise<(input: Uint8Array, limit: number) => Uint8Array>;

  private constructor(
    readonly database: PalmDatabase,
    readonly start: number,
    readonly header: MobiHeader,
    readonly exth: Exth,
    /** The database record of resource 0, or NONE. */
    readonly resourceStart: number,
  ) {}

  /**
   * Part of `database` from record `start`. Its resources are records from `resourceStart` (a
   * record of the database), by default the part's own: a combined file keeps them in its first
   * part for both.
   */
  static async open(database: PalmDatabase, start = 0, resourceStart?: number): Promise<MobiFile> {
    const record0 = await database.record(start);
    const header = readHeader(database.header, record0);
    check([1, 2, 17480].includes(header.compression), UNKNOWN_COMPRESSION);
    // The text of an encrypted book reads as noise without its key.
    if (header.encryption !== 0) throw new ProtectedBookError();
    const exth = header.exthFlag & 0x40 ? readExth(record0, 16 + header.length, header.encoding) : {};
    const resources = resourceStart ?? (header.resourceStart === NONE ? NONE : start + header.resourceStart);
    return new MobiFile(database, start, header, exth, resources);
  }

  /** Record `index` of this part. */
  loadRecord = (index: number): Promise<Uint8Array> => {
    check(index >= 0 && this.start + index < this.database.numRecords, INVALID_RECORD);
    return this.database.record(this.start + index);
  };

  /** The records of this part. */
  get recordCount(): number {
    return this.database.numRecords - this.start;
  }

  /** The bytes records `first` to `first + count - 1` of this part take in the file. */
  recordsSpan = (first: number, count: number): number => this.database.span(this.start + first, count);

  /** Records `first` to `first + count - 1` of this part, in one read. */
  loadRecords = (first: number, count: number): Promise<Uint8Array[]> => {
    check(first >= 0 && count >= 1 && this.start + first + count <= this.database.numRecords, INVALID_RECORD);
    return this.database.records(this.start + first, count);
  };

  async loadResource(index: number): Promise<Uint8Array> {
    const record = this.resourceStart + index;
    check(
      this.resourceStart !== NONE &&
        Number.isInteger(index) &&
        index >= 0 &&
        record < this.database.numRecords,
      INVALID_RECORD,
    );
    return this.database.record(record);
  }

  /** The number of records from resource 0 to the database's end. */
  get resourceCount(): number {
    return this.resourceStart === NONE ? 0 : Math.max(0, this.database.numRecords - this.resourceStart);
  }

  /** Text record `index` (from 0): trailing entries removed, decompressed to at most the record size. */
  async loadText(index: number): Promise<Uint8Array> {
    return (await this.loadTexts(index, 1))[0]!;
  }

  /** Text records `first` to `first + count - 1`, read in one go and each decompressed. */
  async loadTexts(first: number, count: number): Promise<Uint8Array[]> {
    check(
      Number.isInteger(first) &&
        Number.isInteger(count) &&
        first >= 0 &&
        count >= 1 &&
        first + count <= this.header.numTextRecords,
      INVALID_RECORD,
    );
    const texts: Uint8Array[] = [];
    for (const record of await this.loadRecords(first + 1, count))
      texts.push(await this.decompressText(removeTrailingEntries(record, this.header.trailingFlags)));
    return texts;
  }

  private async decompressText(data: Uint8Array): Promise<Uint8Array> {
    const limit = this.header.recordSize;
    switch (this.header.compression) {
      case 1:
        check(data.length <= limit, INVALID_RECORD);
        return data;
      case 2:
        return decompressPalmDOC(data, limit);
      default:
        return (await this.huffCdic())(data, limit);
    }
  }

  // Made once, also when asked for again while its records are being read.
  private huffCdic(): Promise<(input: Uint8Array, limit: number) => Uint8Array> {
    this.decompress ??= (async () => {
      const { huffcdic, numHuffcdic } = this.header;
      check(huffcdic !== NONE && numHuffcdic >= 1 && numHuffcdic <= 0x10000, "Invalid HUFF record");
      const [huff, ...cdics] = await this.loadRecords(huffcdic, numHuffcdic);
      return makeHuffCdic(huff!, cdics);
    })();
    return this.decompress;
  }

  /**
   * Starts reading what decompressing text needs (the HUFF/CDIC tables), so that it overlaps other
   * reads; a failure is left to the first text record asked for.
   */
  prepareText(): void {
    if (this.header.compression === 17480) this.huffCdic().catch(() => {});
  }

  /** The language: EXTH's, else the header's Windows language identifier. */
  get language(): string | null {
    return this.exth.language?.[0] ?? languageTag(this.header.localeLanguage, this.header.localeRegion >> 2);
  }
}

/** A FONT resource: de-obfuscated and inflated as its flags say; inflation failures keep the bytes. */
export function readFont(
  font: Uint8Array,
  unzlib: (data: Uint8Array) => Uint8Array,
  warn: (message: string) => void,
): Uint8Array {
  const reader = new Reader(font, INVALID_FONT);
  const flags = reader.u32(8);
  const dataStart = reader.u32(12);
  const keyLength = reader.u32(16);
  const keyStart = reader.u32(20);
  check(reader.fits(dataStart, 0), INVALID_FONT);
  let data: Uint8Array = font.slice(dataStart);
  if (flags & 2) {
    const key = reader.slice(keyStart, keyLength);
    check(key.length > 0, INVALID_FONT);
    const length = Math.min(data.length, key.length === 16 ? 1024 : 1040);
    for (let i = 0; i < length; i++) data[i]! ^= key[i % key.length]!;
  }
  if (flags & 1) {
    try {
      data = unzlib(data);
    } catch {
      warn(FONT_DECOMPRESSION_FAILED);
    }
  }
  return data;
}

/** The media type of a resource by its first bytes. */
export function sniffType(bytes: Uint8Array): string {
  const head = ascii(bytes, 0, Math.min(bytes.length, 12));
  if (head.startsWith("\xff\xd8\xff")) return "image/jpeg";
  if (head.startsWith("\x89PNG")) return "image/png";
  if (head.startsWith("GIF8")) return "image/gif";
  if (head.startsWith("BM")) return "image/bmp";
  if (head.startsWith("RIFF") && head.slice(8, 12) === "WEBP") return "image/webp";
  if (head.startsWith("RIFF") && head.slice(8, 12) === "WAVE") return "audio/wav";
  if (head.startsWith("ID3") || head.startsWith("\xff\xfb")) return "audio/mpeg";
  if (head.startsWith("OggS")) return "audio/ogg";
  if (head.slice(4, 8) === "ftyp") return "video/mp4";
  if (head.startsWith("<svg") || head.startsWith("<?xml")) return "image/svg+xml";
  return "application/octet-stream";
}
