// A stateful stand-in of the account service's file paths and of the object storage beside it:
// direct upload with pre-signed chunk URLs (on the storage origin), chunked upload (init with
// status 0, 2 or partial, chunks, commit), binding a file to a book, the custom cover upload, and
// book files whose download URLs expire (401 or 403) and are renewed by the shelf entry. It counts
// requests and body bytes, can hold or fail any step, and records every request to storage that
// carried a token or a cookie. `service` and `storage` answer one request each (a unit test calls
// them directly); `startObjectStorage` serves the storage over HTTP on 127.0.0.1 with CORS.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import {
  createServer,
  type IncomingMessage,
  type RequestListener,
  type Server,
  type ServerResponse,
} from "node:http";
import { createServer as createTlsServer } from "node:https";
import type { AddressInfo } from "node:net";

export type FileStep =
  "direct" | "put" | "init" | "chunk" | "commit" | "bind" | "cover" | "book" | "download";

export type FileFault =
  { kind: "status"; status: number } | { kind: "code"; code: string } | { kind: "hold" };

export interface FileAnswer {
  status: number;
  json?: unknown;
  bytes?: Buffer;
  type?: string;
}

export interface StepLog {
  step: FileStep;
  path: string;
  bytes: number;
  body?: unknown;
}

interface Upload {
  id: string;
  md5: string;
  fileName: string;
  fileSize: number;
  chunkSize: number;
  totalChunks: number;
  chunks: Map<number, Buffer | number>;
}

export interface MultipartPart {
  name: string;
  fileName?: string;
  type?: string;
  /** The bytes when the body arrived as bytes; else only their count. */
  data?: Buffer;
  size: number;
}

/**
 * The parts of a multipart body. The headers are read from the text; the last part's size also
 * comes from `contentLength` when the body arrived as text (binary content does not survive that).
 */
export function parseMultipart(
  contentType: string,
  body: Buffer | string,
  contentLength?: number,
): MultipartPart[] {
  const boundary = /boundary=([^;]+)/.exec(contentType)?.[1];
  if (!boundary) return [];
  const buffer = typeof body === "string" ? null : body;
  const text = typeof body === "string" ? body : body.toString("latin1");
  const total = buffer ? buffer.length : (contentLength ?? Buffer.byteLength(text));
  const delimiter = `--${boundary}`;
  const parts: MultipartPart[] = [];
  let at = text.indexOf(delimiter);
  while (at >= 0) {
    const headStart = at + delimiter.length;
    if (text.startsWith("--", headStart)) break;
    const headEnd = text.indexOf("\r\n\r\n", headStart);
    if (headEnd < 0) break;
    const head = text.slice(headStart, headEnd);
    const next = text.indexOf(`\r\n${delimiter}`, headEnd + 4);
    const lines = head.split("\r\n");
    const header = (field: string) =>
      lines.find((line) => line.toLowerCase().startsWith(`${field}:`))?.slice(field.length + 1);
    const disposition = header("content-disposition") ?? "";
    const name = /\bname="([^"]*)"/.exec(disposition)?.[1] ?? "";
    const rawFileName = /\bfilename="([^"]*)"/.exec(disposition)?.[1];
    const type = header("content-type");
    const dataStart = headEnd + 4;
    const part: MultipartPart = { name, size: 0 };
    if (rawFileName !== undefined)
      part.fileName = Buffer.from(rawFileName, buffer ? "latin1" : "utf8").toString("utf8");
    if (type !== undefined) part.type = type.trim();
    if (buffer) {
      const end = next < 0 ? buffer.length : next;
      part.data = buffer.subarray(dataStart, end);
      part.size = part.data.length;
    } else {
      const trailer = `\r\n${delimiter}--\r\n`;
      const last = next >= 0 && text.startsWith(`\r\n${delimiter}--`, next);
      part.size = last
        ? total - Buffer.byteLength(text.slice(0, dataStart)) - Buffer.byteLength(trailer)
        : Buffer.byteLength(text.slice(dataStart, next < 0 ? text.length : next));
      if (rawFileName === undefined) part.data = Buffer.from(text.slice(dataStart, next), "utf8");
    }
    parts.push(part);
    at = next < 0 ? -1 : next + 2;
  }
  return parts;
}

const envelope = (data: unknown): FileAnswer => ({ status: 200, json: { code: 0, message: "ok", data } });

export function createFileService(options: { storageOrigin?: () => string } = {}) {
  const storageOrigin = options.storageOrigin ?? (() => "http://127.0.0.1:1");
  const uploads = new Map<string, Upload>();
  const filesByMd5 = new Map<string, string>();
  const books = new Map<string, { entry: Record<string, unknown>; path: string }>();
  const downloads = new Map<string, { bytes: Buffer; type: string }>();
  const tokens = new Map<string, { path: string; expired: boolean }>();
  const log: StepLog[] = [];
  const binds: { bookId: string; fileId: string }[] = [];
  const covers: { bookId: string; fileName?: string; type?: string; size: number }[] = [];
  const leaks: { path: string; header: string }[] = [];
  const faults = new Map<FileStep, { fault: FileFault; times: number }>();
  const held: { step: FileStep; release: () => void }[] = [];
  let expiredStatus = 401;
  let directMode: "normal" | "neverUploaded" = "normal";
  let initOverride: Record<string, unknown> | null = null;
  let next = 1;

  const sign = (path: string) => {
    const token = `t${next++}`;
    tokens.set(token, { path, expired: false });
    return token;
  };

  function uploadFor(request: Record<string, unknown>, md5: string): Upload {
    const found = [...uploads.values()].find(
      (u) => u.md5 === md5 && u.chunkSize === Number(request.chunkSize),
    );
    if (found) return found;
    const upload: Upload = {
      id: `u${next++}`,
      md5,
      fileName: String(request.fileName),
      fileSize: Number(request.fileSize),
      chunkSize: Number(request.chunkSize),
      totalChunks: Number(request.totalChunks),
      chunks: new Map(),
    };
    uploads.set(upload.id, upload);
    return upload;
  }

  const complete = (upload: Upload) => upload.chunks.size >= upload.totalChunks;

  // The assembled bytes must be the file the client announced.
  function finish(upload: Upload): string | null {
    if (!complete(upload)) return null;
    const pieces = [...upload.chunks.entries()].sort((a, b) => a[0] - b[0]).map(([, v]) => v);
    if (pieces.every((piece) => Buffer.isBuffer(piece))) {
      const md5 = createHash("md5")
        .update(Buffer.concat(pieces as Buffer[]))
        .digest("hex");
      if (md5 !== upload.md5) return null;
    }
    filesByMd5.set(upload.md5, upload.id);
    return upload.id;
  }

  async function gate(step: FileStep): Promise<FileAnswer | null> {
    const armed = faults.get(step);
    if (!armed || armed.times <= 0) return null;
    armed.times -= 1;
    if (armed.fault.kind === "status")
      return { status: armed.fault.status, json: { code: 500, message: "failed" } };
    if (armed.fault.kind === "code")
      return { status: 200, json: { code: armed.fault.code, message: "refused" } };
    await new Promise<void>((resolve) => held.push({ step, release: resolve }));
    return null;
  }

  const routes: [
    string,
    RegExp,
    FileStep,
    (
      m: RegExpExecArray,
      body: unknown,
      raw: Buffer | string,
      headers: Record<string, string>,
      entry: StepLog,
    ) => FileAnswer,
  ][] = [
    [
      "POST",
      /^\/api\/files\/uploads\/direct$/,
      "direct",
      (_m, body) => {
        const request = body as Record<string, unknown>;
        const md5 = String(request.md5);
        const existing = filesByMd5.get(md5);
        if (existing && directMode === "normal") return envelope({ uploaded: true, uploadId: existing });
        const upload = uploadFor(request, md5);
        if (directMode === "normal" && finish(upload))
          return envelope({ uploaded: true, uploadId: upload.id });
        const missing = [...Array(upload.totalChunks).keys()].filter(
          (index) => directMode === "neverUploaded" || !upload.chunks.has(index),
        );
        return envelope({
          uploaded: false,
          uploadId: upload.id,
          presignedUrls: missing.map((chunkIndex) => ({
            chunkIndex,
            url: `${storageOrigin()}/oss/${upload.id}/${chunkIndex}?sig=${sign(`${upload.id}/${chunkIndex}`)}`,
          })),
        });
      },
    ],
    [
      "POST",
      /^\/api\/files\/uploads\/init$/,
      "init",
      (_m, body) => {
        const request = body as Record<string, unknown>;
        if (initOverride) return envelope(initOverride);
        const md5 = String(request.fileHash);
        const existing = filesByMd5.get(md5);
        if (existing) return envelope({ uploadStatus: 2, uploadId: existing });
        const upload = uploadFor(request, md5);
        const first =
          [...Array(upload.totalChunks).keys()].find((index) => !upload.chunks.has(index)) ??
          upload.totalChunks;
        return envelope({
          uploadStatus: upload.chunks.size === 0 ? 0 : 1,
          currentIndex: first,
          uploadId: upload.id,
        });
      },
    ],
    [
      "PUT",
      /^\/api\/files\/uploads\/chunk\/([^/]+)\/(\d+)$/,
      "chunk",
      (m, _body, raw, headers, entry) => {
        const upload = uploads.get(decodeURIComponent(m[1]!));
        if (!upload) return { status: 200, json: { code: "404", message: "no upload" } };
        const part = parseMultipart(
          headers["content-type"] ?? "",
          raw,
          Number(headers["content-length"]),
        ).find((p) => p.name === "chunk");
        if (!part) return { status: 200, json: { code: "400", message: "no chunk" } };
        entry.bytes = part.size;
        upload.chunks.set(Number(m[2]), part.data ?? part.size);
        return envelope(null);
      },
    ],
    [
      "POST",
      /^\/api\/files\/uploads\/commit\/([^/]+)$/,
      "commit",
      (m) => {
        const upload = uploads.get(decodeURIComponent(m[1]!));
        const fileId = upload ? finish(upload) : null;
        return fileId ? envelope({ fileId }) : { status: 200, json: { code: "500", message: "incomplete" } };
      },
    ],
    [
      "POST",
      /^\/api\/bookshelves\/books\/file$/,
      "bind",
      (_m, body) => {
        binds.push(body as { bookId: string; fileId: string });
        return envelope(null);
      },
    ],
    [
      "POST",
      /^\/api\/bookshelves\/books\/cover\/upload$/,
      "cover",
      (_m, _body, raw, headers, entry) => {
        const parts = parseMultipart(headers["content-type"] ?? "", raw, Number(headers["content-length"]));
        const bookId = parts.find((p) => p.name === "bookId")?.data?.toString("utf8") ?? "";
        const file = parts.find((p) => p.name === "file");
        if (!file) return { status: 200, json: { code: "400", message: "no file" } };
        entry.bytes = file.size;
        covers.push({ bookId, fileName: file.fileName, type: file.type, size: file.size });
        return envelope({ url: `${storageOrigin()}/covers/${covers.length}.png` });
      },
    ],
    [
      "GET",
      // A book's record, not the shelf's other lists beside it.
      /^\/api\/bookshelves\/books\/(?!customizations$|brief$)([^/]+)$/,
      "book",
      (m) => {
        const book = books.get(decodeURIComponent(m[1]!));
        if (!book) return envelope(null);
        return envelope({
          ...book.entry,
          bookFile: `${storageOrigin()}/files/${book.path}?token=${sign(book.path)}`,
        });
      },
    ],
  ];

  const owns = (method: string, path: string) =>
    routes.some(([m, pattern]) => m === method && pattern.test(path));

  /** Answers a request of the service's file paths; null when the path is not one of them. */
  async function service(
    method: string,
    path: string,
    raw: Buffer | string,
    headers: Record<string, string> = {},
  ): Promise<FileAnswer | null> {
    for (const [m, pattern, step, run] of routes) {
      if (m !== method) continue;
      const match = pattern.exec(path);
      if (!match) continue;
      const text = typeof raw === "string" ? raw : raw.toString("utf8");
      let body: unknown = undefined;
      if (!(headers["content-type"] ?? "").startsWith("multipart/"))
        try {
          body = text ? JSON.parse(text) : undefined;
        } catch {
          body = text;
        }
      const entry: StepLog = { step, path, bytes: 0, body };
      log.push(entry);
      const failed = await gate(step);
      if (failed) return failed;
      return run(match, body, raw, headers, entry);
    }
    return null;
  }

  /** Answers a request of the object storage (pre-signed PUTs, book files, covers). */
  async function storage(
    method: string,
    path: string,
    query: Record<string, string>,
    bytes: Buffer,
    headers: Record<string, string> = {},
  ): Promise<FileAnswer> {
    for (const header of ["authorization", "cookie", "x-token", "x-g-token", "x-refresh-token"])
      if (headers[header] !== undefined) leaks.push({ path, header });
    // A benchmark's baseline: one plain PUT of a whole file, only counted.
    if (method === "PUT" && path === "/raw") {
      log.push({ step: "put", path, bytes: bytes.length });
      return { status: 200 };
    }
    const put = /^\/oss\/([^/]+)\/(\d+)$/.exec(path);
    if (method === "PUT" && put) {
      log.push({ step: "put", path, bytes: bytes.length });
      const failed = await gate("put");
      if (failed) return failed;
      const token = tokens.get(query.sig ?? "");
      const upload = uploads.get(put[1]!);
      if (!token || token.path !== `${put[1]}/${put[2]}` || !upload) return { status: 403 };
      upload.chunks.set(Number(put[2]), Buffer.from(bytes));
      return { status: 200 };
    }
    const file = /^\/files\/(.+)$/.exec(path);
    if (method === "GET" && file) {
      const failed = await gate("download");
      if (failed) return failed;
      const token = tokens.get(query.token ?? "");
      if (!token || token.path !== file[1]) return { status: 403 };
      if (token.expired) return { status: expiredStatus };
      const stored = downloads.get(file[1]!);
      if (!stored) return { status: 404 };
      log.push({ step: "download", path, bytes: stored.bytes.length });
      return { status: 200, bytes: stored.bytes, type: stored.type };
    }
    return { status: 404 };
  }

  return {
    service,
    storage,
    owns,
    log,
    binds,
    covers,
    leaks,
    uploads,
    /** Bytes of file content that reached the service or the storage at `steps`. */
    bytesAt: (...steps: FileStep[]) =>
      log.filter((entry) => steps.includes(entry.step)).reduce((sum, entry) => sum + entry.bytes, 0),
    count: (step: FileStep) => log.filter((entry) => entry.step === step).length,
    /** Arms a fault for the next `times` requests of `step`. */
    fault(step: FileStep, fault: FileFault, times = 1) {
      faults.set(step, { fault, times });
    },
    clearFaults: () => faults.clear(),
    heldCount: (step?: FileStep) => held.filter((h) => step === undefined || h.step === step).length,
    releaseAll() {
      for (const one of held.splice(0)) one.release();
    },
    /** The service already has a file with this MD5 (a second device uploaded it). */
    knowFile(md5: string, fileId = `f${next++}`) {
      filesByMd5.set(md5, fileId);
    },
    /** Drops every stored upload and file (a benchmark's rounds would pile them up). */
    forget() {
      uploads.clear();
      filesByMd5.clear();
      downloads.clear();
      books.clear();
    },
    setDirectMode(mode: "normal" | "neverUploaded") {
      directMode = mode;
    },
    setInitAnswer(answer: Record<string, unknown> | null) {
      initOverride = answer;
    },
    /** A book on the shelf with a file; answers its first download URL. */
    addBook(
      bookId: string,
      bytes: Buffer,
      entry: Record<string, unknown> = {},
      type = "application/octet-stream",
    ) {
      const path = `${bookId}/book`;
      downloads.set(path, { bytes, type });
      books.set(bookId, { entry: { bookId, ...entry }, path });
      return `${storageOrigin()}/files/${path}?token=${sign(path)}`;
    },
    /** Every URL issued so far stops working with `status`. */
    expireUrls(status = 401) {
      expiredStatus = status;
      for (const token of tokens.values()) token.expired = true;
    },
  };
}

export type FileService = ReturnType<typeof createFileService>;

function headersOf(request: IncomingMessage): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [name, value] of Object.entries(request.headers))
    if (value !== undefined) out[name] = Array.isArray(value) ? value.join(", ") : value;
  return out;
}

function writeAnswer(request: IncomingMessage, response: ServerResponse, answer: FileAnswer): void {
  response.setHeader("Access-Control-Allow-Origin", request.headers.origin ?? "*");
  response.setHeader("Vary", "Origin");
  if (answer.json !== undefined) {
    response.writeHead(answer.status, { "content-type": "application/json" });
    response.end(JSON.stringify(answer.json));
    return;
  }
  const headers: Record<string, string> = {};
  if (answer.bytes) {
    headers["content-type"] = answer.type ?? "application/octet-stream";
    headers["content-length"] = String(answer.bytes.length);
  }
  response.writeHead(answer.status, headers);
  response.end(answer.bytes);
}

/** Mounts the file paths on a service origin (`mount` of the account or sync stand-in). */
export function fileServiceMount(files: FileService) {
  return (request: IncomingMessage, response: ServerResponse, raw: string): boolean => {
    const url = new URL(request.url ?? "/", "http://127.0.0.1");
    const method = request.method ?? "GET";
    if (!files.owns(method, url.pathname)) return false;
    void files.service(method, url.pathname, raw, headersOf(request)).then((answer) => {
      if (answer && !response.destroyed) writeAnswer(request, response, answer);
    });
    return true;
  };
}

export interface ObjectStorage {
  origin: string;
  close(): Promise<void>;
}

/**
 * Serves the storage side on 127.0.0.1, answering CORS for the page's origin: plain HTTP, or with
 * `tls` HTTPS as "localhost" (the name the account stand-in's certificate carries).
 */
export async function startObjectStorage(
  files: FileService,
  tls?: { certFile: string; keyFile: string },
): Promise<ObjectStorage> {
  const listener: RequestListener = (request, response) => {
    const chunks: Buffer[] = [];
    request.on("data", (chunk: Buffer) => chunks.push(chunk));
    request.on("end", () => {
      const url = new URL(request.url ?? "/", "http://127.0.0.1");
      if (request.method === "OPTIONS") {
        response.writeHead(204, {
          "Access-Control-Allow-Origin": request.headers.origin ?? "*",
          "Access-Control-Allow-Methods": "GET, PUT, OPTIONS",
          "Access-Control-Allow-Headers": request.headers["access-control-request-headers"] ?? "*",
          "Access-Control-Max-Age": "600",
          Vary: "Origin",
        });
        response.end();
        return;
      }
      void files
        .storage(
          request.method ?? "GET",
          url.pathname,
          Object.fromEntries(url.searchParams),
          Buffer.concat(chunks),
          headersOf(request),
        )
        .then((answer) => {
          if (!response.destroyed) writeAnswer(request, response, answer);
        });
    });
  };
  const server: Server = tls
    ? createTlsServer({ cert: readFileSync(tls.certFile), key: readFileSync(tls.keyFile) }, listener)
    : createServer(listener);
  server.keepAliveTimeout = 120_000;
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = (server.address() as AddressInfo).port;
  return {
    origin: tls ? `https://localhost:${port}` : `http://127.0.0.1:${port}`,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
