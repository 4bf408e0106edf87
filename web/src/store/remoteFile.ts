// A book file that stays on its HTTP server: its size comes from a HEAD request and its bytes
// from range requests as they are read. Small reads (the opener's and the engine's many little
// seeks into a ZIP or PDF) are served from a window of recently fetched chunks.
//
// Its bytes exist only through its own methods (`slice`, `arrayBuffer`, `text`, `stream`,
// `bytes`). Whatever reads a Blob natively (FileReader, object URLs, IndexedDB, fetch bodies)
// sees an empty file, so readers of book files must call these methods.

export const REQUEST_PART_SIZE = 1_024_000;
export const MAX_CACHE_CHUNK_SIZE = 131_072;
export const MAX_CACHE_ITEMS_SIZE = 10;
const CHUNK_LEAD = 1_024;

export const REMOTE_FILE_MESSAGES = {
  notFound: "Book file not found",
  noSize: "Remote file has no content length",
  failed: "Remote file request failed",
} as const;

interface Chunk {
  start: number;
  end: number;
  bytes: Promise<Uint8Array>;
}

export interface RemoteFileOptions {
  name?: string;
  type?: string;
}

function isHttpUrl(url: string): boolean {
  try {
    const { protocol } = new URL(url);
    return protocol === "http:" || protocol === "https:";
  } catch {
    return false;
  }
}

function clampRange(size: number, start = 0, end = size): [number, number] {
  const at = (n: number) => Math.min(size, Math.max(0, n < 0 ? size + n : n));
  const from = at(start);
  return [from, Math.max(from, at(end))];
}

// One part at a time, so that a reader of a large file holds only the part it is reading.
function streamOf(file: RemoteFile, start: number, end: number): ReadableStream<Uint8Array<ArrayBuffer>> {
  let at = start;
  return new ReadableStream({
    async pull(controller) {
      if (at >= end) {
        controller.close();
        return;
      }
      const next = Math.min(end, at + REQUEST_PART_SIZE);
      const bytes = await file.readRange(at, next);
      at = next;
      controller.enqueue(bytes as Uint8Array<ArrayBuffer>);
    },
  });
}

function own(bytes: Uint8Array): ArrayBuffer {
  return bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength
    ? (bytes.buffer as ArrayBuffer)
    : (bytes.slice().buffer as ArrayBuffer);
}

/** A lazy range of a `RemoteFile`: nothing is fetched until its bytes are asked for. */
export class RemoteBlob extends Blob {
  constructor(
    private readonly file: RemoteFile,
    private readonly start: number,
    private readonly end: number,
    type: string,
  ) {
    super([], { type });
    Object.defineProperty(this, "size", { value: end - start });
  }

  override async arrayBuffer(): Promise<ArrayBuffer> {
    return own(await this.file.readRange(this.start, this.end));
  }

  override async bytes(): Promise<Uint8Array<ArrayBuffer>> {
    return new Uint8Array(await this.arrayBuffer());
  }

  override async text(): Promise<string> {
    return new TextDecoder().decode(await this.file.readRange(this.start, this.end));
  }

  override stream(): ReadableStream<Uint8Array<ArrayBuffer>> {
    return streamOf(this.file, this.start, this.end);
  }

  override slice(start?: number, end?: number, contentType?: string): RemoteBlob {
    const [from, to] = clampRange(this.end - this.start, start, end);
    return new RemoteBlob(this.file, this.start + from, this.start + to, contentType ?? "");
  }
}

export class RemoteFile extends File {
  // Most recently used last.
  private readonly chunks: Chunk[] = [];

  private constructor(
    readonly url: string,
    name: string,
    type: string,
    size: number,
    lastModified: number,
  ) {
    super([], name, { type, lastModified });
    Object.defineProperty(this, "size", { value: size });
  }

  /**
   * Opens `url` (http or https only; any other scheme fails without a request) by asking the
   * server for its size.
   */
  static async open(url: string, options: RemoteFileOptions = {}): Promise<RemoteFile> {
    if (!isHttpUrl(url)) throw new Error(REMOTE_FILE_MESSAGES.notFound);
    const response = await fetch(url, { method: "HEAD", credentials: "omit" });
    if (!response.ok) throw new Error(`${REMOTE_FILE_MESSAGES.failed} (${response.status})`);
    const length = Number(response.headers.get("content-length"));
    if (!Number.isSafeInteger(length) || length < 0 || response.headers.get("content-length") === null)
      throw new Error(REMOTE_FILE_MESSAGES.noSize);
    const modified = Date.parse(response.headers.get("last-modified") ?? "");
    return new RemoteFile(
      url,
      options.name ?? "remote-file",
      options.type ?? "",
      length,
      Number.isNaN(modified) ? Date.now() : modified,
    );
  }

  override slice(start?: number, end?: number, contentType?: string): RemoteBlob {
    const [from, to] = clampRange(this.size, start, end);
    return new RemoteBlob(this, from, to, contentType ?? "");
  }

  override async arrayBuffer(): Promise<ArrayBuffer> {
    return own(await this.readRange(0, this.size));
  }

  override async bytes(): Promise<Uint8Array<ArrayBuffer>> {
    return new Uint8Array(await this.arrayBuffer());
  }

  override async text(): Promise<string> {
    return new TextDecoder().decode(await this.readRange(0, this.size));
  }

  override stream(): ReadableStream<Uint8Array<ArrayBuffer>> {
    return streamOf(this, 0, this.size);
  }

  /** The bytes from `start` up to (not including) `end`. */
  async readRange(start: number, end: number): Promise<Uint8Array> {
    [start, end] = clampRange(this.size, start, end);
    if (end === start) return new Uint8Array(0);
    if (end - start <= MAX_CACHE_CHUNK_SIZE) return this.readCached(start, end);
    if (end - start <= REQUEST_PART_SIZE) return this.fetchRange(start, end);
    const parts: Promise<Uint8Array>[] = [];
    for (let at = start; at < end; at += REQUEST_PART_SIZE)
      parts.push(this.fetchRange(at, Math.min(end, at + REQUEST_PART_SIZE)));
    const joined = new Uint8Array(end - start);
    let offset = 0;
    for (const part of await Promise.all(parts)) {
      joined.set(part, offset);
      offset += part.byteLength;
    }
    return joined;
  }

  private async readCached(start: number, end: number): Promise<Uint8Array> {
    let chunk = this.chunks.find((c) => c.start <= start && end <= c.end);
    if (chunk) {
      this.chunks.splice(this.chunks.indexOf(chunk), 1);
    } else {
      const from = Math.max(0, start - CHUNK_LEAD);
      const to = Math.min(this.size, Math.max(end, from + MAX_CACHE_CHUNK_SIZE));
      const bytes = this.fetchRange(from, to);
      chunk = { start: from, end: to, bytes };
      // A failed fetch leaves the window, so the next read asks again.
      bytes.catch(() => {
        const at = this.chunks.indexOf(chunk!);
        if (at >= 0) this.chunks.splice(at, 1);
      });
      if (this.chunks.length >= MAX_CACHE_ITEMS_SIZE) this.chunks.shift();
    }
    this.chunks.push(chunk);
    const bytes = await chunk.bytes;
    // A copy: the cached bytes must not change under a later reader.
    return bytes.slice(start - chunk.start, end - chunk.start);
  }

  private async fetchRange(start: number, end: number): Promise<Uint8Array> {
    const response = await fetch(this.url, {
      credentials: "omit",
      headers: { range: `bytes=${start}-${end - 1}` },
    });
    if (response.status === 206) {
      const bytes = new Uint8Array(await response.arrayBuffer());
      if (bytes.byteLength !== end - start) throw new Error(REMOTE_FILE_MESSAGES.failed);
      return bytes;
    }
    if (response.status === 200) {
      // A server that ignores ranges sends the whole file.
      const bytes = new Uint8Array(await response.arrayBuffer());
      if (bytes.byteLength < end) throw new Error(REMOTE_FILE_MESSAGES.failed);
      return bytes.slice(start, end);
    }
    await response.body?.cancel();
    throw new Error(`${REMOTE_FILE_MESSAGES.failed} (${response.status})`);
  }
}
