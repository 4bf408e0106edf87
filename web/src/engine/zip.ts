// The ZIP loader on @zip.js/zip.js, without web workers; entries inflate through the browser's own
// decompression streams where it has them (several times faster than the library's script codec
// for a section), the library's codec otherwise. A plain stored or deflated entry is read in one
// slice of the file and inflated from memory (a large deflated one streams from the file): the
// library's read pipeline costs several milliseconds of stream steps per entry, more than a
// section's whole inflation.
// Inflation is bounded: an entry ends with ZipFormatError as soon as it inflates past its declared
// size or the per-entry ceiling, whichever is smaller, counted on what the stream yields, which is
// fed small pieces, so a crafted archive cannot exhaust memory whatever its headers say.
import { BlobReader, ZipReader, type Entry, type FileEntry } from "@zip.js/zip.js";
import { ZipFormatError } from "./errors";

export const DEFAULT_ENTRY_CEILING = 256 * 1024 * 1024;

export interface ZipLoaderOptions {
  /** Largest number of bytes one entry may inflate to. */
  entryCeiling?: number;
}

export interface Loader {
  entries: { filename: string; size: number }[];
  loadText(name: string): Promise<string | null>;
  loadBlob(name: string, type?: string): Promise<Blob | null>;
  getSize(name: string): number;
  getComment?(): Promise<string | null>;
  sha1?(data: Uint8Array): Promise<Uint8Array>;
}

const isFile = (entry: Entry): entry is FileEntry => !entry.directory;

/** Text of a file, with UTF-16 recognised by its byte-order mark and UTF-8 otherwise. */
export function decodeText(bytes: Uint8Array): string {
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return new TextDecoder("utf-16le").decode(bytes);
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return new TextDecoder("utf-16be").decode(bytes);
  return new TextDecoder("utf-8").decode(bytes);
}

const LOCAL_HEADER_SIZE = 30;
const LOCAL_HEADER_SIGNATURE = 0x04034b50;
// Read past the name and extra field the central directory gives, for a local extra field that is
// longer than the central one (alignment padding); a longer one takes a second read.
const LOCAL_HEADER_SLACK = 1024;
// Larger entries stream from the file, so that their compressed bytes are never all held at once.
const DIRECT_READ_LIMIT = 8 * 1024 * 1024;
const STORED = 0;
const DEFLATED = 8;

const joinChunks = (chunks: Uint8Array[], size: number): Uint8Array => {
  if (chunks.length === 1 && chunks[0]!.length === size) return chunks[0]!;
  const out = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    out.set(chunk, at);
    at += chunk.length;
  }
  return out;
};

const pastLimit = (entry: FileEntry, limit: number) =>
  new ZipFormatError(`Entry ${entry.filename} inflates past ${limit} bytes`);

// The compressed bytes go to the decompression stream in pieces this large: the engine's stream
// may inflate a whole piece before it hands anything on, and deflate inflates at most about
// 1,032 times, so no step holds much more than 16 MB however the entry lies about its size.
export const INFLATE_PIECE = 16 * 1024;
// Compressed bytes of a large entry are read from the file this much at a time.
const READ_SLICE = 1024 * 1024;

type ByteSource = (start: number, end: number) => Promise<Uint8Array>;

/** A reader of `size` compressed bytes inflated, fed one piece at a time as the reads ask. */
export function inflatingReader(size: number, read: ByteSource): ReadableStreamDefaultReader<Uint8Array> {
  let at = 0;
  let buffer: Uint8Array = new Uint8Array(0);
  let bufferStart = 0;
  const pieces = new ReadableStream<Uint8Array>(
    {
      async pull(controller) {
        if (at >= size) return controller.close();
        if (at >= bufferStart + buffer.length) {
          bufferStart = at;
          buffer = await read(at, Math.min(size, at + READ_SLICE));
          if (!buffer.length) return controller.error(new Error("compressed data ends early"));
        }
        const piece = buffer.subarray(at - bufferStart, at - bufferStart + INFLATE_PIECE);
        at += piece.length;
        controller.enqueue(piece);
      },
    },
    { highWaterMark: 0 },
  );
  return pieces
    .pipeThrough(new DecompressionStream("deflate-raw") as unknown as TransformStream<Uint8Array, Uint8Array>)
    .getReader();
}

async function readInflated(entry: FileEntry, size: number, read: ByteSource, limit: number) {
  const reader = inflatingReader(size, read);
  const chunks: Uint8Array[] = [];
  let total = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.length;
      if (total > limit) {
        void reader.cancel().catch(() => {});
        throw pastLimit(entry, limit);
      }
      chunks.push(value);
    }
  } catch (error) {
    throw error instanceof ZipFormatError
      ? error
      : new ZipFormatError(`Entry ${entry.filename}: ${String(error)}`);
  }
  return joinChunks(chunks, total);
}

const sliceOf = (file: Blob) => async (start: number, end: number) =>
  new Uint8Array(await file.slice(start, end).arrayBuffer());

/**
 * The entry's bytes read straight from the file, or null where the library must read it (an
 * encrypted entry, another compression method, a large stored entry, a local header that is not
 * where the central directory says, no decompression streams). A small entry is read in one
 * slice; a large deflated one streams from the file.
 */
async function readDirect(file: Blob, entry: FileEntry, limit: number): Promise<Uint8Array | null> {
  const method = entry.compressionMethod;
  if (entry.encrypted || (method !== STORED && method !== DEFLATED)) return null;
  if (method === DEFLATED && typeof DecompressionStream === "undefined") return null;
  const large = entry.compressedSize > DIRECT_READ_LIMIT;
  if (large && method === STORED) return null;
  const start = entry.offset;
  const guess =
    LOCAL_HEADER_SIZE + entry.rawFilename.length + entry.rawExtraField.length + LOCAL_HEADER_SLACK;
  const head = await sliceOf(file)(
    start,
    Math.min(file.size, start + guess + (large ? 0 : entry.compressedSize)),
  );
  if (head.length < LOCAL_HEADER_SIZE) return null;
  const view = new DataView(head.buffer, head.byteOffset, head.byteLength);
  if (view.getUint32(0, true) !== LOCAL_HEADER_SIGNATURE) return null;
  const dataStart = LOCAL_HEADER_SIZE + view.getUint16(26, true) + view.getUint16(28, true);
  const dataEnd = dataStart + entry.compressedSize;
  if (start + dataEnd > file.size) return null;
  if (large) {
    const fromFile = sliceOf(file);
    return readInflated(
      entry,
      entry.compressedSize,
      (s, e) => fromFile(start + dataStart + s, start + dataStart + e),
      limit,
    );
  }
  const data =
    dataEnd <= head.length
      ? head.subarray(dataStart, dataEnd)
      : await sliceOf(file)(start + dataStart, start + dataEnd);
  if (method === STORED) {
    if (data.length > limit) throw pastLimit(entry, limit);
    return data.slice();
  }
  return readInflated(entry, data.length, async (s, e) => data.subarray(s, e), limit);
}

async function inflate(file: Blob, entry: FileEntry, ceiling: number): Promise<Uint8Array> {
  const limit = Math.min(entry.uncompressedSize, ceiling);
  if (entry.uncompressedSize > ceiling)
    throw new ZipFormatError(
      `Entry ${entry.filename} declares ${entry.uncompressedSize} bytes, past the ceiling`,
    );
  const direct = await readDirect(file, entry, limit);
  if (direct) return direct;
  const chunks: Uint8Array[] = [];
  let size = 0;
  const sink = new WritableStream<Uint8Array>({
    write(chunk) {
      size += chunk.length;
      if (size > limit) throw pastLimit(entry, limit);
      chunks.push(chunk);
    },
  });
  try {
    await entry.getData(sink);
  } catch (error) {
    if (size > limit) throw pastLimit(entry, limit);
    throw error instanceof ZipFormatError
      ? error
      : new ZipFormatError(`Entry ${entry.filename}: ${String(error)}`);
  }
  return joinChunks(chunks, size);
}

/**
 * Entries whose stored bytes overlap (several entries naming one local header, or an entry's data
 * running into the next one's header) let a small archive pretend to hold many large files; no
 * writer makes them, so the archive is refused. Each span is at least its local header with the
 * central directory's name and its compressed data.
 */
function checkSpans(entries: Entry[]): void {
  const spans = entries
    .map((e) => ({
      name: e.filename,
      start: e.offset,
      end: e.offset + LOCAL_HEADER_SIZE + e.rawFilename.length + e.compressedSize,
    }))
    .sort((a, b) => a.start - b.start);
  for (let i = 1; i < spans.length; i++)
    if (spans[i]!.start < spans[i - 1]!.end)
      throw new ZipFormatError(`Entries ${spans[i - 1]!.name} and ${spans[i]!.name} overlap`);
}

export async function makeZipLoader(file: Blob, options: ZipLoaderOptions = {}): Promise<Loader> {
  const ceiling = options.entryCeiling ?? DEFAULT_ENTRY_CEILING;
  const reader = new ZipReader(new BlobReader(file), { useWebWorkers: false, useCompressionStream: true });
  let all: Entry[];
  try {
    all = await reader.getEntries();
  } catch (error) {
    throw new ZipFormatError(`Not a readable ZIP archive: ${String(error)}`);
  }
  checkSpans(all);
  const files = new Map<string, FileEntry>();
  for (const entry of all) if (isFile(entry)) files.set(entry.filename, entry);
  const bytes = async (name: string): Promise<Uint8Array | null> => {
    const entry = files.get(name);
    return entry ? inflate(file, entry, ceiling) : null;
  };
  return {
    entries: [...files.values()].map((e) => ({ filename: e.filename, size: e.uncompressedSize })),
    loadText: async (name) => {
      const data = await bytes(name);
      return data ? decodeText(data) : null;
    },
    loadBlob: async (name, type) => {
      const data = await bytes(name);
      return data ? new Blob([data as Uint8Array<ArrayBuffer>], type ? { type } : {}) : null;
    },
    getSize: (name) => files.get(name)?.uncompressedSize ?? 0,
    getComment: async () => (reader.comment?.length ? new TextDecoder().decode(reader.comment) : null),
  };
}
