// The ZIP loader on @zip.js/zip.js, without web workers; entries inflate through the browser's own
// decompression streams where it has them (several times faster than the library's script codec
// for a section), the library's codec otherwise.
// Inflation is bounded: an entry ends with ZipFormatError as soon as it inflates past its declared
// size or the per-entry ceiling, whichever is smaller, so a crafted archive cannot exhaust memory.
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

async function inflate(entry: FileEntry, ceiling: number): Promise<Uint8Array> {
  const limit = Math.min(entry.uncompressedSize, ceiling);
  if (entry.uncompressedSize > ceiling)
    throw new ZipFormatError(
      `Entry ${entry.filename} declares ${entry.uncompressedSize} bytes, past the ceiling`,
    );
  const chunks: Uint8Array[] = [];
  let size = 0;
  const sink = new WritableStream<Uint8Array>({
    write(chunk) {
      size += chunk.length;
      if (size > limit) throw new ZipFormatError(`Entry ${entry.filename} inflates past ${limit} bytes`);
      chunks.push(chunk);
    },
  });
  try {
    await entry.getData(sink);
  } catch (error) {
    if (size > limit) throw new ZipFormatError(`Entry ${entry.filename} inflates past ${limit} bytes`);
    throw error instanceof ZipFormatError
      ? error
      : new ZipFormatError(`Entry ${entry.filename}: ${String(error)}`);
  }
  const out = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    out.set(chunk, at);
    at += chunk.length;
  }
  return out;
}

export async function makeZipLoader(file: Blob, options: ZipLoaderOptions = {}): Promise<Loader> {
  const ceiling = options.entryCeiling ?? DEFAULT_ENTRY_CEILING;
  const reader = new ZipReader(new BlobReader(file), { useWebWorkers: false, useCompressionStream: true });
  const all = await reader.getEntries();
  const files = new Map<string, FileEntry>();
  for (const entry of all) if (isFile(entry)) files.set(entry.filename, entry);
  const bytes = async (name: string): Promise<Uint8Array | null> => {
    const entry = files.get(name);
    return entry ? inflate(entry, ceiling) : null;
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
