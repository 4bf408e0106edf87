// The byte-moving pieces of file transfers: MD5 over slices, multipart bodies built by hand, PUTs of
// chunks to object storage with upload progress (XMLHttpRequest: fetch reports none) and downloads
// with progress. Object storage and download hosts get plain requests only: no credentials, none of
// the account service's headers, and only http and https addresses.
import { Md5 } from "./md5";

export const TRANSFER_HTTP_MESSAGES = {
  readFailed: "文件读取失败",
  downloadStatus: "File download failed with status ",
  refusedUrl: "File download refused for this address",
  putStatus: "OSS chunk upload failed: ",
  putNetwork: "OSS chunk upload failed: network error",
  putTimeout: "OSS chunk upload timed out",
  putCancelled: "Upload cancelled",
  crossOriginLog: "[跨域下载请求失败]",
  downloadLog: "[下载请求失败]",
} as const;

export const MD5_SLICE_SIZE = 5_242_880;
export const PUT_TIMEOUT_MS = 60_000;
const DOWNLOAD_FOLD_BYTES = 4_194_304;

export interface DownloadProgress {
  progress: number;
  total: number;
  transferSpeed: number;
}

/** An error that carries the HTTP status it came from. */
export class StatusError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

export function abortError(message: string): DOMException {
  return new DOMException(message, "AbortError");
}

/**
 * MD5 (hex) of the blob, read at most `sliceSize` bytes at a time: into one buffer that every read
 * reuses where blob streams are byte streams, else into buffers freed as soon as they are hashed.
 * Either way the hash holds a few slices of the file, never the garbage of all of it.
 */
export async function md5OfBlob(
  blob: Blob,
  sliceSize = MD5_SLICE_SIZE,
  signal?: AbortSignal,
): Promise<string> {
  const hasher = new Md5();
  const reader = byteReader(blob);
  if (!reader) {
    const step = Math.min(sliceSize, SLICE_READ_LIMIT);
    for (let start = 0; start < blob.size; start += step) {
      signal?.throwIfAborted();
      const bytes = await readOrFail(blob.slice(start, start + step).arrayBuffer());
      hasher.append(new Uint8Array(bytes));
      release(bytes);
    }
    return hasher.end();
  }
  let buffer = new ArrayBuffer(Math.max(1, Math.min(sliceSize, blob.size)));
  let finished = false;
  try {
    for (;;) {
      signal?.throwIfAborted();
      const { done, value } = await readOrFail(reader.read(new Uint8Array(buffer)));
      if (done || !value) break;
      hasher.append(value);
      // The read hands the buffer back (moved, not copied) for the next one.
      buffer = value.buffer as ArrayBuffer;
    }
    finished = true;
  } finally {
    if (!finished) reader.cancel().catch(() => undefined);
  }
  return hasher.end();
}

// Where blob streams are not byte streams (WebKit's), every slice read is a fresh ArrayBuffer, and
// WebKit's collector frees those late: hashing a 100 MB book in 5 MiB slices left 60 to 90 MiB of
// them in its web process. Each one is detached once hashed, which frees its bytes at once, and
// slices are read 1 MiB at a time, which keeps what the reads themselves hold small as well (5 MiB
// reads still peaked some 20 MiB above the start, 1 MiB reads 3).
const SLICE_READ_LIMIT = 1_048_576;

const release = (buffer: ArrayBuffer) =>
  (buffer as ArrayBuffer & { transfer?: (length: number) => ArrayBuffer }).transfer?.(0);

// Whether blob streams are byte streams, asked once of an empty blob: a stream made only to find
// out would start reading its blob, and WebKit (whose blob streams are not) then buffers the
// whole file.
let byteStreams: boolean | undefined;

function blobsStreamBytes(): boolean {
  if (byteStreams === undefined) {
    try {
      const stream = new Blob([]).stream();
      stream.getReader({ mode: "byob" }).releaseLock();
      void stream.cancel();
      byteStreams = true;
    } catch {
      byteStreams = false;
    }
  }
  return byteStreams;
}

// A reader that fills a buffer of ours, where the browser's blob streams offer one.
function byteReader(blob: Blob): ReadableStreamBYOBReader | null {
  return blobsStreamBytes() ? blob.stream().getReader({ mode: "byob" }) : null;
}

async function readOrFail<T>(read: Promise<T>): Promise<T> {
  try {
    return await read;
  } catch (cause) {
    throw new Error(TRANSFER_HTTP_MESSAGES.readFailed, { cause });
  }
}

function parsedUrl(text: string): URL | null {
  try {
    return new URL(text, location.href);
  } catch {
    return null;
  }
}

/**
 * May the page send a plain request to `text`? Only http and https, and, where `allowBlob` says so,
 * blob: URLs this page made (a custom cover still on this device).
 */
export function isTransferUrl(text: unknown, allowBlob = false): text is string {
  if (typeof text !== "string" || text === "") return false;
  const url = parsedUrl(text);
  if (!url) return false;
  if (url.protocol === "http:" || url.protocol === "https:") return true;
  if (!allowBlob || url.protocol !== "blob:") return false;
  const inner = parsedUrl(url.pathname);
  return inner !== null && inner.origin === location.origin;
}

// Keeps a header value on one line and inside its quotes.
const headerSafe = (text: string) => text.replace(/[\r\n"%]/g, (c) => encodeURIComponent(c));

export interface MultipartPart {
  name: string;
  value: string | Blob;
  fileName?: string;
}

/** A multipart/form-data body and its content type, with a boundary no part can contain. */
export function multipartBody(parts: readonly MultipartPart[]): { body: Blob; contentType: string } {
  const boundary = `quorvel-${crypto.randomUUID()}`;
  const pieces: (string | Blob)[] = [];
  for (const part of parts) {
    let head = `--${boundary}\r\nContent-Disposition: form-data; name="${headerSafe(part.name)}"`;
    if (typeof part.value === "string") {
      pieces.push(`${head}\r\n\r\n`, part.value, "\r\n");
      continue;
    }
    const type = part.value.type.replace(/[\r\n]/g, "") || "application/octet-stream";
    head += `; filename="${headerSafe(part.fileName ?? "blob")}"\r\nContent-Type: ${type}\r\n\r\n`;
    pieces.push(head, part.value, "\r\n");
  }
  pieces.push(`--${boundary}--\r\n`);
  return { body: new Blob(pieces), contentType: `multipart/form-data; boundary=${boundary}` };
}

export interface PutOptions {
  onProgress?: (loaded: number, total: number) => void;
  signal?: AbortSignal;
  timeoutMs?: number;
}

export type PutBlob = (url: string, blob: Blob, options?: PutOptions) => Promise<void>;

/** PUTs the bytes to a pre-signed address with upload progress; only the URL authorises it. */
export const putBlob: PutBlob = (url, blob, { onProgress, signal, timeoutMs = PUT_TIMEOUT_MS } = {}) =>
  new Promise<void>((resolve, reject) => {
    if (!isTransferUrl(url)) {
      reject(new Error(TRANSFER_HTTP_MESSAGES.putNetwork));
      return;
    }
    if (signal?.aborted) {
      reject(abortError(TRANSFER_HTTP_MESSAGES.putCancelled));
      return;
    }
    const xhr = new XMLHttpRequest();
    const onAbort = () => xhr.abort();
    const done = (error?: Error) => {
      signal?.removeEventListener("abort", onAbort);
      if (error) reject(error);
      else resolve();
    };
    xhr.open("PUT", url);
    xhr.withCredentials = false;
    xhr.timeout = timeoutMs;
    xhr.upload.onprogress = (event) =>
      onProgress?.(event.loaded, event.lengthComputable ? event.total : blob.size);
    xhr.onload = () =>
      xhr.status >= 200 && xhr.status < 300
        ? done()
        : done(new StatusError(`${TRANSFER_HTTP_MESSAGES.putStatus}${xhr.status}`, xhr.status));
    xhr.onerror = () => done(new Error(TRANSFER_HTTP_MESSAGES.putNetwork));
    xhr.ontimeout = () => done(new Error(TRANSFER_HTTP_MESSAGES.putTimeout));
    xhr.onabort = () => done(abortError(TRANSFER_HTTP_MESSAGES.putCancelled));
    signal?.addEventListener("abort", onAbort);
    // A slice without a type: the address was signed without one.
    xhr.send(blob.type ? blob.slice(0, blob.size) : blob);
  });

// A Blob of the pieces, which it copies; a piece that alone fills its buffer is freed at once
// rather than left to the collector, which frees such buffers late: for a 100 MB download WebKit's
// web process peaked some 140 MiB above its start with them (70 without), Chromium's heap 85 (16).
function fold(pieces: Uint8Array[]): Blob {
  const blob = new Blob(pieces as BlobPart[]);
  for (const piece of pieces)
    if (piece.byteOffset === 0 && piece.byteLength === piece.buffer.byteLength)
      release(piece.buffer as ArrayBuffer);
  return blob;
}

const withoutQuery = (url: string) => url.split(/[?#]/)[0] ?? url;

/** GETs a file with progress after every piece of its body; a non-success status fails with it. */
export async function downloadFile(
  url: string,
  onProgress?: (progress: DownloadProgress) => void,
  signal?: AbortSignal,
  { allowBlob = false }: { allowBlob?: boolean } = {},
): Promise<Blob> {
  if (!isTransferUrl(url, allowBlob)) throw new Error(TRANSFER_HTTP_MESSAGES.refusedUrl);
  const target = new URL(url, location.href);
  try {
    const response = await fetch(url, { method: "GET", credentials: "omit", redirect: "follow", signal });
    if (!response.ok) {
      await response.body?.cancel().catch(() => undefined);
      throw new StatusError(`${TRANSFER_HTTP_MESSAGES.downloadStatus}${response.status}`, response.status);
    }
    const total = Number(response.headers.get("content-length")) || 0;
    const type = response.headers.get("content-type") ?? "";
    if (!response.body) return new Blob([], { type });
    const reader = response.body.getReader();
    // The pieces are folded into Blobs as they come, so the body is never held twice.
    const parts: Blob[] = [];
    let pieces: Uint8Array[] = [];
    let pending = 0;
    const started = performance.now();
    let received = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      pieces.push(value);
      pending += value.byteLength;
      if (pending >= DOWNLOAD_FOLD_BYTES) {
        parts.push(fold(pieces));
        pieces = [];
        pending = 0;
      }
      received += value.byteLength;
      const seconds = (performance.now() - started) / 1000;
      onProgress?.({ progress: received, total, transferSpeed: seconds > 0 ? received / seconds : 0 });
    }
    parts.push(fold(pieces));
    return new Blob(parts, { type });
  } catch (error) {
    const crossOrigin = error instanceof TypeError && target.origin !== location.origin;
    // The texts are the console's, as the HTTP client's failures are.
    console.error(crossOrigin ? TRANSFER_HTTP_MESSAGES.crossOriginLog : TRANSFER_HTTP_MESSAGES.downloadLog, {
      errorType: crossOrigin ? "CROSS_ORIGIN_FETCH_FAILED" : "DOWNLOAD_FAILED",
      method: "GET",
      url: withoutQuery(url),
      pageOrigin: location.origin,
      targetOrigin: target.origin,
      message: error instanceof Error ? error.message : String(error),
    });
    throw error;
  }
}
