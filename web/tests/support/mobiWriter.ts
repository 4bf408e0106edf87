// Writes Mobipocket files for tests: the Palm database, record 0 with its PalmDOC, MOBI, KF8 and
// EXTH headers, text records (stored, PalmDOC or HUFF/CDIC) with trailing entries, index records,
// FDST, RESC, FONT and images, and combined MOBI 6 + KF8 files.

const encoder = new TextEncoder();
export const bytesOf = (text: string) => encoder.encode(text);
const latin1 = (text: string) => Uint8Array.from(text, (c) => c.charCodeAt(0));

export function concat(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) {
    out.set(p, o);
    o += p.length;
  }
  return out;
}

const u16 = (v: number) => Uint8Array.of(v >>> 8, v & 0xff);
const u32 = (v: number) => Uint8Array.of(v >>> 24, (v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff);

/** Patches a big-endian 32-bit value into a copy of `bytes`. */
export function setU32(bytes: Uint8Array, at: number, value: number): Uint8Array {
  const out = new Uint8Array(bytes);
  new DataView(out.buffer).setUint32(at, value >>> 0);
  return out;
}

export function setU16(bytes: Uint8Array, at: number, value: number): Uint8Array {
  const out = new Uint8Array(bytes);
  new DataView(out.buffer).setUint16(at, value);
  return out;
}

/** A Palm database holding `records`. */
export function palmDatabase(records: Uint8Array[], name = "Test Book"): Uint8Array {
  const header = new Uint8Array(78);
  header.set(latin1(name.slice(0, 31)), 0);
  header.set(latin1("BOOKMOBI"), 60);
  header.set(u16(records.length), 76);
  let offset = 78 + 8 * records.length + 2;
  const table = records.map((record, i) => {
    const entry = concat([u32(offset), u32(i * 2)]);
    offset += record.length;
    return entry;
  });
  return concat([header, ...table, new Uint8Array(2), ...records]);
}

/** The forward variable-length number of index values (high bit on the last byte). */
export function forwardVarLen(value: number): Uint8Array {
  const groups = [value & 0x7f];
  for (let v = Math.floor(value / 128); v > 0; v = Math.floor(v / 128)) groups.unshift(v & 0x7f);
  groups[groups.length - 1]! |= 0x80;
  return Uint8Array.from(groups);
}

/** The backward variable-length number of trailing entry sizes (high bit on the first byte). */
export function backwardVarLen(value: number): Uint8Array {
  const groups = [value & 0x7f];
  for (let v = value >>> 7; v > 0; v >>>= 7) groups.unshift(v & 0x7f);
  groups[0]! |= 0x80;
  return Uint8Array.from(groups);
}

/** A text record followed by multibyte bytes (bit 0; at most 3 and their count) and trailing entries. */
export function withTrailing(data: Uint8Array, entries: Uint8Array[], multibyte?: Uint8Array): Uint8Array {
  const parts = [data];
  if (multibyte) parts.push(multibyte, Uint8Array.of(multibyte.length));
  // The decoder removes the last entry first, so entries are appended in reverse.
  for (const entry of [...entries].reverse()) {
    let size = entry.length + 1;
    while (backwardVarLen(size).length + entry.length !== size)
      size = entry.length + backwardVarLen(size).length;
    parts.push(entry, backwardVarLen(size));
  }
  return concat(parts);
}

/** PalmDOC LZ77: greedy pairs within 2,047 bytes back, space + character bytes and literal runs. */
export function encodePalmDOC(input: Uint8Array): Uint8Array {
  const out: number[] = [];
  let literals: number[] = [];
  const flush = () => {
    for (let i = 0; i < literals.length; i += 8) {
      const run = literals.slice(i, i + 8);
      out.push(run.length, ...run);
    }
    literals = [];
  };
  let i = 0;
  while (i < input.length) {
    let best = 0;
    let distance = 0;
    for (let d = 1; d <= Math.min(i, 2047); d++) {
      let n = 0;
      while (n < 10 && i + n < input.length && input[i + n] === input[i + n - d]) n++;
      if (n > best) {
        best = n;
        distance = d;
      }
    }
    if (best >= 3) {
      flush();
      const pair = 0x8000 | (distance << 3) | (best - 3);
      out.push(pair >>> 8, pair & 0xff);
      i += best;
    } else if (input[i] === 0x20 && (input[i + 1] ?? 0) >= 0x40 && (input[i + 1] ?? 0x80) < 0x80) {
      flush();
      out.push(input[i + 1]! ^ 0x80);
      i += 2;
    } else {
      const c = input[i++]!;
      if (c >= 0x09 && c < 0x80) {
        flush();
        out.push(c);
      } else literals.push(c);
    }
  }
  flush();
  return Uint8Array.from(out);
}

/** A dictionary entry: literal bytes, or (expanded false) a code sequence of other entries. */
export type DictionaryEntry = Uint8Array | number[];

/**
 * HUFF and CDIC records with every code `codeLength` bits long (terminal in the first table at 8
 * bits or less, through the length table above), the entries split over CDIC records of
 * 2^`cdicBits` entries; `encode` writes a sequence of entry indexes as a bit stream.
 */
export function huffCdic(entries: DictionaryEntry[], codeLength = 9, cdicBits = 4) {
  const n = entries.length;
  const maxCode = 2 ** codeLength - 1;
  const minCode = 2 ** codeLength - n;
  const encode = (indexes: number[]): Uint8Array => {
    const bits: number[] = [];
    for (const index of indexes) {
      const code = maxCode - index;
      for (let b = codeLength - 1; b >= 0; b--) bits.push((code >>> b) & 1);
    }
    const out = new Uint8Array(Math.ceil(bits.length / 8));
    bits.forEach((bit, i) => (out[i >> 3]! |= bit << (7 - (i & 7))));
    return out;
  };
  const table1 = Array.from({ length: 256 }, () =>
    codeLength <= 8 ? (maxCode * 256) | 0x80 | codeLength : Math.min(codeLength, 8),
  );
  const table2: number[] = [];
  for (let length = 1; length <= 32; length++) {
    if (length === codeLength) table2.push(minCode, maxCode);
    else if (length < codeLength) table2.push(2 ** length, 0);
    else table2.push(0, 2 ** length - 1);
  }
  const huff = concat([
    latin1("HUFF"),
    u32(16),
    u32(16),
    u32(16 + 1024),
    ...table1.map(u32),
    ...table2.map(u32),
  ]);
  const cdics: Uint8Array[] = [];
  for (let start = 0; start < n; start += 2 ** cdicBits) {
    const slice = entries.slice(start, start + 2 ** cdicBits);
    const bodies = slice.map((entry) => {
      const data = Array.isArray(entry) ? encode(entry) : entry;
      return concat([u16(data.length | (Array.isArray(entry) ? 0 : 0x8000)), data]);
    });
    const offsets: number[] = [];
    let o = 2 * slice.length;
    for (const body of bodies) {
      offsets.push(o);
      o += body.length;
    }
    cdics.push(concat([latin1("CDIC"), u32(16), u32(n), u32(cdicBits), ...offsets.map(u16), ...bodies]));
  }
  return { huff, cdics, encode };
}

export interface IndexTagSpec {
  tag: number;
  numValues: number;
  mask: number;
}

export interface IndexEntrySpec {
  name: string;
  tags: Record<number, number[]>;
}

/**
 * Index records: the head INDX with its TAGX (one control byte unless told), one INDX record of
 * entries with its IDXT, and the CNCX records of `cncx` strings (each string's key is returned).
 */
export function indexRecords(tags: IndexTagSpec[], entries: IndexEntrySpec[], cncx: string[] = []) {
  const headerLength = 192;
  const tagx = concat([
    latin1("TAGX"),
    u32(12 + 4 * (tags.length + 1)),
    u32(1),
    ...tags.map((t) => Uint8Array.of(t.tag, t.numValues, t.mask, 0)),
    Uint8Array.of(0, 0, 0, 1),
  ]);
  const cncxBytes = concat(cncx.flatMap((s) => [forwardVarLen(bytesOf(s).length), bytesOf(s)]));
  const cncxKeys: number[] = [];
  let key = 0;
  for (const s of cncx) {
    cncxKeys.push(key);
    key += forwardVarLen(bytesOf(s).length).length + bytesOf(s).length;
  }
  const indxHeader = (idxt: number, count: number, numCncx: number) => {
    const h = new Uint8Array(headerLength);
    h.set(latin1("INDX"));
    h.set(u32(headerLength), 4);
    h.set(u32(idxt), 20);
    h.set(u32(count), 24);
    h.set(u32(65001), 28);
    h.set(u32(numCncx), 52);
    return h;
  };
  const head = concat([indxHeader(0, 1, cncx.length ? 1 : 0), tagx]);
  const bodies = entries.map(({ name, tags: values }) => {
    let control = 0;
    const counts: Uint8Array[] = [];
    const data: Uint8Array[] = [];
    for (const { tag, numValues, mask } of tags) {
      const list = values[tag];
      if (!list) continue;
      const groups = list.length / numValues;
      const shift = 31 - Math.clz32(mask & -mask);
      const single = (mask & (mask - 1)) === 0;
      if (single || (((groups << shift) & mask) === groups << shift && groups << shift !== mask))
        control |= single ? mask : groups << shift;
      else {
        control |= mask;
        counts.push(forwardVarLen(concat(list.map(forwardVarLen)).length));
      }
      data.push(...list.map(forwardVarLen));
    }
    return concat([Uint8Array.of(name.length), latin1(name), Uint8Array.of(control), ...counts, ...data]);
  });
  const offsets: number[] = [];
  let o = headerLength;
  for (const body of bodies) {
    offsets.push(o);
    o += body.length;
  }
  const record = concat([indxHeader(o, entries.length, 0), ...bodies, latin1("IDXT"), ...offsets.map(u16)]);
  return { records: cncx.length ? [head, record, cncxBytes] : [head, record], cncxKeys };
}

export type ExthValue = string | number | Uint8Array;

export function exth(records: [number, ExthValue][]): Uint8Array {
  const bodies = records.map(([type, value]) => {
    const data = typeof value === "number" ? u32(value) : typeof value === "string" ? bytesOf(value) : value;
    return concat([u32(type), u32(data.length + 8), data]);
  });
  const body = concat(bodies);
  const pad = (4 - (body.length % 4)) % 4;
  return concat([
    latin1("EXTH"),
    u32(12 + body.length + pad),
    u32(records.length),
    body,
    new Uint8Array(pad),
  ]);
}

export interface Record0Options {
  compression?: number;
  textLength?: number;
  numTextRecords?: number;
  recordSize?: number;
  encoding?: number;
  uid?: number;
  version?: number;
  title?: string;
  localeLanguage?: number;
  localeRegion?: number;
  resourceStart?: number;
  huffcdic?: number;
  numHuffcdic?: number;
  trailingFlags?: number;
  indx?: number;
  fdst?: number;
  numFdst?: number;
  frag?: number;
  skel?: number;
  guide?: number;
  exth?: [number, ExthValue][];
}

const NONE = 0xffffffff;
export const MOBI_HEADER_LENGTH = 248;

/** Record 0: the PalmDOC header, a MOBI header of 248 bytes, EXTH when given, then the title. */
export function record0(o: Record0Options = {}): Uint8Array {
  const r = new Uint8Array(16 + MOBI_HEADER_LENGTH);
  const view = new DataView(r.buffer);
  view.setUint16(0, o.compression ?? 1);
  view.setUint32(4, o.textLength ?? 0);
  view.setUint16(8, o.numTextRecords ?? 0);
  view.setUint16(10, o.recordSize ?? 4096);
  r.set(latin1("MOBI"), 16);
  view.setUint32(20, MOBI_HEADER_LENGTH);
  view.setUint32(24, 2);
  view.setUint32(28, o.encoding ?? 65001);
  view.setUint32(32, o.uid ?? 1234);
  view.setUint32(36, o.version ?? 6);
  r[94] = o.localeRegion ?? 0;
  r[95] = o.localeLanguage ?? 0;
  view.setUint32(108, o.resourceStart ?? NONE);
  view.setUint32(112, o.huffcdic ?? NONE);
  view.setUint32(116, o.numHuffcdic ?? 0);
  view.setUint32(128, o.exth ? 0x50 : 0);
  view.setUint32(192, o.fdst ?? NONE);
  view.setUint32(196, o.numFdst ?? 0);
  view.setUint32(240, o.trailingFlags ?? 0);
  view.setUint32(244, o.indx ?? NONE);
  view.setUint32(248, o.frag ?? NONE);
  view.setUint32(252, o.skel ?? NONE);
  view.setUint32(260, o.guide ?? NONE);
  const ext = o.exth ? exth(o.exth) : new Uint8Array(0);
  const title = bytesOf(o.title ?? "Test Book");
  view.setUint32(84, r.length + ext.length);
  view.setUint32(88, title.length);
  return concat([r, ext, title, new Uint8Array(4)]);
}

/** A FONT resource: `data` obfuscated with `key` (flag 2) and already zlib-compressed when flag 1. */
export function fontRecord(data: Uint8Array, flags: number, key = new Uint8Array(0)): Uint8Array {
  const body = new Uint8Array(data);
  if (flags & 2) {
    const length = Math.min(body.length, key.length === 16 ? 1024 : 1040);
    for (let i = 0; i < length; i++) body[i]! ^= key[i % key.length]!;
  }
  const headerLength = 24;
  return concat([
    latin1("FONT"),
    u32(data.length),
    u32(flags),
    u32(headerLength + key.length),
    u32(key.length),
    u32(headerLength),
    key,
    body,
  ]);
}

/** Cuts `text` into stored records of `recordSize` bytes. */
export function textRecords(text: Uint8Array, recordSize = 4096): Uint8Array[] {
  const records: Uint8Array[] = [];
  for (let i = 0; i < text.length; i += recordSize) records.push(text.subarray(i, i + recordSize));
  return records;
}

export interface PartOptions {
  compression?: 1 | 2 | 17480;
  recordSize?: number;
  trailingFlags?: number;
  exth?: [number, ExthValue][];
  title?: string;
  resources?: Uint8Array[];
  localeLanguage?: number;
  localeRegion?: number;
}

/** A HUFF/CDIC dictionary of every single byte, so any text can be encoded byte by byte. */
const byteDictionary = () =>
  huffCdic(
    Array.from({ length: 256 }, (_, i) => Uint8Array.of(i)),
    9,
    8,
  );

interface PartLayout {
  record0: Record0Options;
  after: Uint8Array[];
}

/**
 * The records of one Mobipocket part: record 0, the text records (compressed as told, with a
 * trailing entry per flag bit), the HUFF/CDIC records, the records `layout` adds (record numbers
 * it returns are relative to the part), then the resources.
 */
function partRecords(text: Uint8Array, o: PartOptions, layout: (first: number) => PartLayout): Uint8Array[] {
  const recordSize = o.recordSize ?? 4096;
  const compression = o.compression ?? 2;
  const flags = o.trailingFlags ?? 0;
  const dictionary = compression === 17480 ? byteDictionary() : null;
  const texts = textRecords(text, recordSize).map((chunk) => {
    const data =
      compression === 2 ? encodePalmDOC(chunk) : dictionary ? dictionary.encode([...chunk]) : chunk;
    const entries = Array.from({ length: 31 }, (_, bit) => bit + 1)
      .filter((bit) => (flags >>> bit) & 1)
      .map((bit) => bytesOf(`t${bit}`));
    return withTrailing(data, entries, flags & 1 ? Uint8Array.of(0xe2) : undefined);
  });
  const huffRecords = dictionary ? [dictionary.huff, ...dictionary.cdics] : [];
  const first = 1 + texts.length + huffRecords.length;
  const { record0: extra, after } = layout(first);
  const resourceStart = o.resources?.length ? first + after.length : undefined;
  const head = record0({
    compression,
    textLength: text.length,
    numTextRecords: texts.length,
    recordSize,
    trailingFlags: flags,
    title: o.title,
    exth: o.exth,
    localeLanguage: o.localeLanguage,
    localeRegion: o.localeRegion,
    huffcdic: dictionary ? 1 + texts.length : undefined,
    numHuffcdic: dictionary ? huffRecords.length : undefined,
    resourceStart,
    ...extra,
  });
  return [head, ...texts, ...huffRecords, ...after, ...(o.resources ?? [])];
}

/** The records of a MOBI 6 part holding `html`. */
export const mobi6Records = (html: string, o: PartOptions = {}) =>
  partRecords(bytesOf(html), o, () => ({ record0: { version: 6 }, after: [] }));

export const mobi6File = (html: string, o: PartOptions = {}) => palmDatabase(mobi6Records(html, o));

export interface KF8Section {
  head: string;
  fragments: string[];
  tail: string;
}

export interface KF8Options extends PartOptions {
  sections: KF8Section[];
  /** Further flows (style sheets, SVG), referenced as kindle:flow:N with N from 1. */
  flows?: string[];
  ncx?: { label: string; level: number; fid: number; off: number; parent?: number }[];
  guide?: { type: string; label: string; fid: number; off: number }[];
  fixedLayout?: boolean;
  /** The text length the header gives, when it is not the text's own. */
  textLength?: number;
}

/** The records of a KF8 part: flow 0 holds each skeleton followed by its fragments. */
export function kf8Records(o: KF8Options): Uint8Array[] {
  const parts: Uint8Array[] = [];
  const skeletons: IndexEntrySpec[] = [];
  const fragments: IndexEntrySpec[] = [];
  const selectors: string[] = [];
  let offset = 0;
  o.sections.forEach((section, index) => {
    const skeleton = bytesOf(section.head + section.tail);
    const data = section.fragments.map(bytesOf);
    const start = offset;
    parts.push(skeleton, ...data);
    let insert = start + bytesOf(section.head).length;
    let position = skeleton.length;
    for (const fragment of data) {
      selectors.push(`P-//*[@aid='${fragments.length}']`);
      fragments.push({
        name: String(insert).padStart(10, "0"),
        tags: { 2: [fragments.length], 4: [fragments.length], 6: [position, fragment.length] },
      });
      insert += fragment.length;
      position += fragment.length;
    }
    const size = skeleton.length + data.reduce((n, d) => n + d.length, 0);
    skeletons.push({
      name: `SKEL${String(index).padStart(10, "0")}`,
      tags: { 1: [data.length], 6: [start, skeleton.length] },
    });
    offset += size;
  });
  const flowStarts = [0, offset];
  for (const flow of o.flows ?? []) {
    parts.push(bytesOf(flow));
    offset += bytesOf(flow).length;
    flowStarts.push(offset);
  }
  const text = concat(parts);
  const fdst = concat([
    latin1("FDST"),
    u32(12),
    u32(flowStarts.length - 1),
    ...flowStarts.slice(0, -1).flatMap((start, i) => [u32(start), u32(flowStarts[i + 1]!)]),
  ]);
  const skel = indexRecords(
    [
      { tag: 1, numValues: 1, mask: 1 },
      { tag: 6, numValues: 2, mask: 2 },
    ],
    skeletons,
  ).records;
  const fragSelectors = indexRecords(
    [
      { tag: 2, numValues: 1, mask: 1 },
      { tag: 4, numValues: 1, mask: 2 },
      { tag: 6, numValues: 2, mask: 4 },
    ],
    [],
    selectors,
  ).cncxKeys;
  const frag = indexRecords(
    [
      { tag: 2, numValues: 1, mask: 1 },
      { tag: 4, numValues: 1, mask: 2 },
      { tag: 6, numValues: 2, mask: 4 },
    ],
    fragments.map((f) => ({ ...f, tags: { ...f.tags, 2: [fragSelectors[f.tags[2]![0]!]!] } })),
    selectors,
  ).records;
  const ncxLabels = (o.ncx ?? []).map((n) => n.label);
  const ncxIndex = o.ncx?.length
    ? indexRecords(
        [
          { tag: 3, numValues: 1, mask: 1 },
          { tag: 4, numValues: 1, mask: 2 },
          { tag: 6, numValues: 2, mask: 4 },
          { tag: 21, numValues: 1, mask: 8 },
        ],
        [],
        ncxLabels,
      )
    : null;
  const ncx = o.ncx?.length
    ? indexRecords(
        [
          { tag: 3, numValues: 1, mask: 1 },
          { tag: 4, numValues: 1, mask: 2 },
          { tag: 6, numValues: 2, mask: 4 },
          { tag: 21, numValues: 1, mask: 8 },
        ],
        o.ncx.map((n, i) => ({
          name: String(i),
          tags: {
            3: [ncxIndex!.cncxKeys[i]!],
            4: [n.level],
            6: [n.fid, n.off],
            ...(n.parent === undefined ? {} : { 21: [n.parent] }),
          } as Record<number, number[]>,
        })),
        ncxLabels,
      ).records
    : [];
  const guideLabels = (o.guide ?? []).map((g) => g.label);
  const guideKeys = indexRecords([{ tag: 1, numValues: 1, mask: 1 }], [], guideLabels).cncxKeys;
  const guide = o.guide?.length
    ? indexRecords(
        [
          { tag: 1, numValues: 1, mask: 1 },
          { tag: 6, numValues: 2, mask: 2 },
        ],
        o.guide.map((g, i) => ({ name: g.type, tags: { 1: [guideKeys[i]!], 6: [g.fid, g.off] } })),
        guideLabels,
      ).records
    : [];
  const exthRecords: [number, ExthValue][] = [...(o.exth ?? [])];
  if (o.fixedLayout) exthRecords.push([122, "true"]);
  return partRecords(text, { ...o, exth: exthRecords.length ? exthRecords : undefined }, (first) => {
    const fdstAt = first;
    const skelAt = fdstAt + 1;
    const fragAt = skelAt + skel.length;
    const ncxAt = fragAt + frag.length;
    const guideAt = ncxAt + ncx.length;
    return {
      record0: {
        version: 8,
        ...(o.textLength === undefined ? {} : { textLength: o.textLength }),
        fdst: fdstAt,
        numFdst: flowStarts.length - 1,
        skel: skelAt,
        frag: fragAt,
        indx: ncx.length ? ncxAt : undefined,
        guide: guide.length ? guideAt : undefined,
      },
      after: [fdst, ...skel, ...frag, ...ncx, ...guide],
    };
  });
}

export const kf8File = (o: KF8Options) => palmDatabase(kf8Records(o));

/** A combined file: a MOBI 6 part, a BOUNDARY record, then the KF8 part. */
export function combinedFile(html: string, kf8: KF8Options, o: PartOptions = {}): Uint8Array {
  const mobi6Count = mobi6Records(html, o).length;
  const boundary = mobi6Count + 1;
  const mobi6 = mobi6Records(html, { ...o, exth: [...(o.exth ?? []), [121, boundary]] });
  return palmDatabase([...mobi6, latin1("BOUNDARY"), ...kf8Records(kf8)]);
}

/** A RESC resource giving each skeleton's page spread. */
export const rescRecord = (properties: string[]) =>
  concat([
    latin1("RESC"),
    u32(0),
    u32(0),
    bytesOf(
      `<?xml version="1.0" encoding="UTF-8"?><spine>${properties.map((p) => `<itemref properties="${p}"/>`).join("")}</spine>`,
    ),
  ]);
