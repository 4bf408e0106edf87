// A stateful stand-in of the account service's paired-upload calls: another client of the account
// opened a session and shows its six-digit code (`openSession`); the page binds with the code,
// then each file goes up as init, chunks (multipart), commit, or is cancelled. The stand-in keeps
// the chunks it received and checks the committed file's MD5. It records every request in order
// (with its raw path, so an id that escaped its segment shows), can answer a step with a service
// error code or hold it until the client gives up, and knows files a session already holds.
// `answer` takes one request (unit tests call it through `pairedTransport`); `handle` mounts the
// calls on the account-service stand-in's origin (127.0.0.1, port 0).
import { createHash, randomUUID } from "node:crypto";
import type { IncomingMessage, ServerResponse } from "node:http";
import { parseMultipart } from "./fileService";

export const PAIRED_PREFIX = "/api/imports/web/";
export type PairedStep = "bind" | "init" | "chunk" | "commit" | "cancel" | "stray";

export interface PairedRequest {
  step: PairedStep;
  method: string;
  /** The path as it arrived, before any decoding. */
  path: string;
  /** JSON body, or the text fields of a multipart body. */
  body: Record<string, unknown>;
  /** The transfer id of the path, decoded. */
  transferId?: string;
  index?: number;
  /** Bytes of the "chunk" part. */
  chunkBytes?: number;
}

interface PairingSession {
  code: string;
  sessionId: string;
  bindToken: string;
  importType: string | null;
  idleTimeoutSeconds?: number;
  bound: boolean;
  webClientId?: string;
}

interface Transfer {
  transferId: string;
  sessionId: string;
  fileName: string;
  fileSize: number;
  fileHash: string;
  ext: string;
  bizType: string;
  chunkSize: number;
  totalChunks: number;
  chunks: Map<number, Buffer>;
  committed: boolean;
  cancelled: boolean;
}

export interface PairedAnswer {
  status: number;
  json: unknown;
}

type Fault = { kind: "code"; code: number; reason?: string } | { kind: "hold" };

const ok = (data: unknown): PairedAnswer => ({ status: 200, json: { code: 0, message: "ok", data } });
const refuse = (code: number, message: string, reason?: string): PairedAnswer => ({
  status: 200,
  json: { code, message, data: reason ? { reason } : null },
});

const md5 = (bytes: Buffer) => createHash("md5").update(bytes).digest("hex");

export interface PairedUploadOptions {
  /** Whether a request carries the account's credentials (default: every request does). */
  accepts?: (headers: Record<string, string>) => boolean;
}

export function createPairedUploadService(options: PairedUploadOptions = {}) {
  const accepts = options.accepts ?? (() => true);
  const requests: PairedRequest[] = [];
  const sessions = new Map<string, PairingSession>();
  const transfers = new Map<string, Transfer>();
  // Files each session already holds, by MD5 (sent before, or by another device).
  const held = new Map<string, Set<string>>();
  const faults = new Map<PairedStep, { fault: Fault; times: number; skip: number }>();
  const waiting: { step: PairedStep; release: () => void }[] = [];
  const transferIds: string[] = [];
  let next = 1;

  const byToken = (body: Record<string, unknown>) => {
    const session = sessions.get(String(body.sessionId ?? ""));
    return session && session.bound && session.bindToken === body.bindToken ? session : undefined;
  };
  const invalid = () => refuse(260003, "session invalid");

  async function gate(step: PairedStep, gone: () => boolean): Promise<PairedAnswer | null> {
    const armed = faults.get(step);
    if (!armed || armed.times <= 0) return null;
    if (armed.skip > 0) {
      armed.skip -= 1;
      return null;
    }
    armed.times -= 1;
    if (armed.fault.kind === "code") return refuse(armed.fault.code, "refused", armed.fault.reason);
    await new Promise<void>((resolve) => {
      const one = { step, release: resolve };
      waiting.push(one);
      // A client that gives up (abort) closes its request: the hold ends with it.
      const poll = setInterval(() => {
        if (!gone()) return;
        clearInterval(poll);
        waiting.splice(waiting.indexOf(one), 1);
        resolve();
      }, 20);
      one.release = () => {
        clearInterval(poll);
        resolve();
      };
    });
    return gone() ? { status: 499, json: null } : null;
  }

  // The last chunk held of an unbroken run from chunk 0: where both of the client's resume rules
  // agree (it sends again from there, and commits at once when it is the last chunk).
  const lastHeld = (transfer: Transfer) => {
    let index = -1;
    while (transfer.chunks.has(index + 1)) index += 1;
    return index;
  };

  function route(method: string, path: string): { step: PairedStep; id?: string; index?: number } {
    if (method === "POST" && path === `${PAIRED_PREFIX}sessions/bind`) return { step: "bind" };
    if (method === "POST" && path === `${PAIRED_PREFIX}transfers/upload/init`) return { step: "init" };
    const chunk = /^\/api\/imports\/web\/transfers\/([^/]+)\/upload\/chunk\/(\d+)$/.exec(path);
    if (method === "PUT" && chunk) return { step: "chunk", id: chunk[1], index: Number(chunk[2]) };
    const commit = /^\/api\/imports\/web\/transfers\/([^/]+)\/upload\/commit$/.exec(path);
    if (method === "POST" && commit) return { step: "commit", id: commit[1] };
    const cancel = /^\/api\/imports\/web\/transfers\/([^/]+)\/cancel$/.exec(path);
    if (method === "POST" && cancel) return { step: "cancel", id: cancel[1] };
    return { step: "stray" };
  }

  /** Answers one request; `gone` tells whether the client has given up on it. */
  async function answer(
    method: string,
    path: string,
    headers: Record<string, string>,
    bytes: Buffer,
    gone: () => boolean = () => false,
  ): Promise<PairedAnswer> {
    const { step, id, index } = route(method, path);
    const contentType = headers["content-type"] ?? "";
    const parts = contentType.startsWith("multipart/") ? parseMultipart(contentType, bytes) : [];
    let body: Record<string, unknown> = {};
    if (parts.length > 0)
      for (const part of parts)
        if (part.fileName === undefined && part.name !== "chunk")
          body[part.name] = part.data?.toString("utf8");
    if (parts.length === 0 && bytes.length > 0)
      try {
        body = JSON.parse(bytes.toString("utf8")) as Record<string, unknown>;
      } catch {
        body = {};
      }
    const chunk = parts.find((part) => part.name === "chunk");
    const transferId = id === undefined ? undefined : decodeURIComponent(id);
    requests.push({ step, method, path, body, transferId, index, chunkBytes: chunk?.size });
    if (step === "stray") return { status: 404, json: { code: 404, message: "no such path" } };
    if (!accepts(headers)) return { status: 200, json: { code: 200000, message: "sign in" } };
    const failed = await gate(step, gone);
    if (failed) return failed;

    if (step === "bind") {
      const session = [...sessions.values()].find((s) => s.code === body.pairingCode);
      if (!session) return refuse(260001, "invalid code", "INVALID");
      if (session.bound) return refuse(260001, "code used", "USED");
      session.bound = true;
      session.webClientId = String(body.webClientId ?? "");
      return ok({
        sessionId: session.sessionId,
        bindToken: session.bindToken,
        ...(session.idleTimeoutSeconds === undefined
          ? {}
          : { sessionIdleTimeoutSeconds: session.idleTimeoutSeconds }),
      });
    }

    if (step === "init") {
      const session = byToken(body);
      if (!session) return invalid();
      const fileHash = String(body.fileHash);
      const existing = [...transfers.values()].find(
        (t) => t.fileHash === fileHash && t.sessionId === session.sessionId && !t.cancelled && !t.committed,
      );
      const transfer: Transfer = existing ?? {
        transferId: transferIds.shift() ?? `t${next++}`,
        sessionId: session.sessionId,
        fileName: String(body.fileName),
        fileSize: Number(body.fileSize),
        fileHash,
        ext: String(body.ext),
        bizType: String(body.bizType),
        chunkSize: Number(body.chunkSize),
        totalChunks: Number(body.totalChunks),
        chunks: new Map(),
        committed: false,
        cancelled: false,
      };
      transfers.set(transfer.transferId, transfer);
      if (held.get(session.sessionId)?.has(fileHash))
        return ok({
          transferId: transfer.transferId,
          uploadId: `up-${transfer.transferId}`,
          uploadStatus: 2,
        });
      const last = lastHeld(transfer);
      return ok({
        transferId: transfer.transferId,
        uploadId: `up-${transfer.transferId}`,
        uploadStatus: last < 0 ? 0 : 1,
        currentIndex: Math.max(last, 0),
      });
    }

    const transfer = transfers.get(transferId ?? "");
    const session = byToken(body);
    if (!session) return invalid();
    if (!transfer || transfer.sessionId !== session.sessionId)
      return { status: 200, json: { code: 404, message: "no such transfer" } };

    if (step === "chunk") {
      if (!chunk?.data || transfer.cancelled)
        return { status: 200, json: { code: 400, message: "no chunk" } };
      transfer.chunks.set(index!, Buffer.from(chunk.data));
      return ok(null);
    }
    if (step === "commit") {
      const whole = Buffer.concat(
        [...Array(transfer.totalChunks).keys()].map((i) => transfer.chunks.get(i) ?? Buffer.alloc(0)),
      );
      if (held.get(session.sessionId)?.has(transfer.fileHash) || transfer.committed)
        return ok({ transferId: transfer.transferId });
      if (
        whole.length !== transfer.fileSize ||
        md5(whole) !== body.finalHash ||
        md5(whole) !== transfer.fileHash
      )
        return { status: 200, json: { code: 500, message: "incomplete" } };
      transfer.committed = true;
      if (!held.has(session.sessionId)) held.set(session.sessionId, new Set());
      held.get(session.sessionId)!.add(transfer.fileHash);
      return ok({ transferId: transfer.transferId });
    }
    transfer.cancelled = true;
    return ok(null);
  }

  function handle(request: IncomingMessage, response: ServerResponse, _raw: string, bytes: Buffer): boolean {
    const path = (request.url ?? "/").split("?")[0]!;
    if (!path.startsWith(PAIRED_PREFIX) && !path.startsWith("/api/imports/")) return false;
    const headers: Record<string, string> = {};
    for (const [name, value] of Object.entries(request.headers))
      if (value !== undefined) headers[name] = Array.isArray(value) ? value.join(", ") : value;
    let closed = false;
    response.once("close", () => (closed = true));
    void answer(request.method ?? "GET", path, headers, bytes, () => closed || response.destroyed).then(
      (result) => {
        if (closed || response.destroyed) return;
        response.writeHead(result.status, { "content-type": "application/json" });
        response.end(JSON.stringify(result.json));
      },
    );
    return true;
  }

  return {
    answer,
    handle,
    requests,
    /** Opens a session as the other client does; its six-digit code. */
    openSession(
      options: { code?: string; importType?: string | null; idleTimeoutSeconds?: number } = {},
    ): PairingSession {
      const session: PairingSession = {
        code: options.code ?? String(100000 + Math.floor(Math.random() * 900000)),
        sessionId: `s-${randomUUID()}`,
        bindToken: `bind-${randomUUID()}`,
        importType: options.importType ?? null,
        idleTimeoutSeconds: options.idleTimeoutSeconds,
        bound: false,
      };
      sessions.set(session.sessionId, session);
      return session;
    },
    /** Ends a session on the service's side: its calls answer 260003 from now on. */
    closeSession(sessionId: string) {
      sessions.delete(sessionId);
    },
    /** The session already holds a file with these bytes. */
    holdFile(sessionId: string, bytes: Buffer) {
      if (!held.has(sessionId)) held.set(sessionId, new Set());
      held.get(sessionId)!.add(md5(bytes));
    },
    /** A transfer of `bytes` broken off after its first `chunks` chunks of `chunkSize`. */
    seedPartial(sessionId: string, name: string, bytes: Buffer, chunkSize: number, chunks: number) {
      const transferId = `t${next++}`;
      const stored = new Map<number, Buffer>();
      for (let i = 0; i < chunks; i++) stored.set(i, bytes.subarray(i * chunkSize, (i + 1) * chunkSize));
      transfers.set(transferId, {
        transferId,
        sessionId,
        fileName: name,
        fileSize: bytes.length,
        fileHash: md5(bytes),
        ext: name.slice(name.lastIndexOf(".") + 1),
        bizType: "BOOK",
        chunkSize,
        totalChunks: Math.ceil(bytes.length / chunkSize),
        chunks: stored,
        committed: false,
        cancelled: false,
      });
      return transferId;
    },
    /** The ids the next new transfers get, in order. */
    useTransferIds(...ids: string[]) {
      transferIds.push(...ids);
    },
    /**
     * After `skip` more requests of `step` pass, the next `times` answer `code` (with
     * `data.reason`), or are held until released or given up.
     */
    fault(step: PairedStep, fault: Fault, times = 1, skip = 0) {
      faults.set(step, { fault, times, skip });
    },
    heldCount: (step?: PairedStep) => waiting.filter((w) => step === undefined || w.step === step).length,
    releaseAll() {
      for (const one of waiting.splice(0)) one.release();
    },
    /** The assembled bytes of a transfer's chunks. */
    bytesOf(transferId: string): Buffer {
      const transfer = transfers.get(transferId);
      if (!transfer) return Buffer.alloc(0);
      return Buffer.concat([...transfer.chunks.entries()].sort((a, b) => a[0] - b[0]).map(([, v]) => v));
    },
    transfer: (transferId: string) => transfers.get(transferId),
    /** Requests of `step`, in order. */
    of: (step: PairedStep) => requests.filter((r) => r.step === step),
    /** Drops transfers and held files (a benchmark's rounds would pile them up). */
    forget() {
      transfers.clear();
      held.clear();
    },
  };
}

export type PairedUploadService = ReturnType<typeof createPairedUploadService>;

/**
 * A fetch for unit tests that hands each request to the stand-in as the HTTP mount would: the
 * URL's raw path (the platform has already resolved any dot segments), its headers and body bytes.
 */
export function pairedTransport(service: PairedUploadService) {
  return async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const request = new Request(new URL(String(input), "https://localhost"), init);
    const bytes = Buffer.from(await request.arrayBuffer());
    const headers: Record<string, string> = {};
    request.headers.forEach((value, name) => (headers[name] = value));
    const signal = init?.signal;
    const result = service.answer(
      request.method,
      new URL(request.url).pathname,
      headers,
      bytes,
      () => signal?.aborted === true,
    );
    const aborted = new Promise<never>((_, reject) => {
      if (signal?.aborted) reject(signal.reason);
      signal?.addEventListener("abort", () => reject(signal.reason), { once: true });
    });
    const answered = await Promise.race([result, aborted]);
    return new Response(JSON.stringify(answered.json), {
      status: answered.status,
      headers: { "content-type": "application/json" },
    });
  };
}
