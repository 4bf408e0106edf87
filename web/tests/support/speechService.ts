// A loopback stand-in of the cloud speech service for the tests: HTTPS and WSS on 127.0.0.1
// (port 0; several instances may share one token book), with CORS on every answer.
//   POST the three token paths   checks the HMAC-SHA1 signature, the time (`ts`, within 60 s)
//                                and that the nonce is new; issues a token the instances accept
//   GET  the synthesis path      WebSocket upgrade with `authorization` = "speech-auth-v2 " and
//                                an issued token (else 401, or a 4003 close with a JSON reason)
//   POST /__control              sets the faults for the next requests or connections
//   GET  /__log                  the requests, their `bizId`s, voices and texts, the sentences sent,
//                                connections and token requests, with times
// Each request's text (SSML: the texts of its `voice` elements) is cut into sentences; each
// sentence is 16 kHz mono PCM with a tone per word, sent in 2 to 6 pieces with word timings.
import { createHmac, randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer, type Server } from "node:https";
import type { IncomingMessage, ServerResponse } from "node:http";
import type { Duplex } from "node:stream";
import { WebSocketServer, type WebSocket } from "ws";
import { makeTestTls, type TlsFiles } from "./accountService";
import { tempTree, type TempTree } from "./processes";

export const SPEECH_TOKEN_PATHS = [
  "/speech-audio-gateway/token/get",
  "/quorvel/token/get",
  "/sys-audio-gateway/token/get",
] as const;
export const SPEECH_WS_PATH = "/wapi/v1/tts/oneshot/user/tts";
export const SAMPLE_RATE = 16000;
const WORD_MS = 120;

export interface SpeechFaults {
  /** Delay before a request's first frame. */
  firstFrameDelayMs?: number;
  /** Close the connection once sentence k (0-based) would start. */
  closeAtSentence?: number;
  /** Close the connection after piece j of the first sentence. */
  closeAfterPiece?: number;
  /** The close: 1006 (the connection is dropped) or 4003 with a JSON reason. */
  closeCode?: 1006 | 4003;
  /** A frame {code 50001} in place of sentence k. */
  businessErrorAt?: number;
  /** A frame that is not JSON in place of sentence k. */
  nonJsonAt?: number;
  /** The last sentence without `lastPkg`. */
  noLastPkg?: boolean;
  /** Accept the request and never answer. */
  stall?: boolean;
  /** Never answer the WebSocket handshake. */
  handshakeHang?: boolean;
  handshakeLatencyMs?: number;
  /** Refuse the connection (the TCP socket is destroyed). */
  refuse?: boolean;
  /** A bad token is closed with 4003 and a JSON reason instead of refused with 401. */
  badTokenClose?: boolean;
  /** `batchId` in every reply. */
  batchId?: string;
  variant?: "pcm" | "riff" | "urlsafe" | "empty";
  /** Requests (or, for handshake faults, connections) the faults hold for; default 1. */
  times?: number;
}

export interface SpeechLog {
  tokens: { path: string; ok: boolean; at: number }[];
  connections: { id: number; at: number; closedAt?: number; accepted: boolean }[];
  requests: {
    connection: number;
    bizId: string;
    text: string;
    voiceId: string;
    enableEmotion?: unknown;
    voiceLib?: unknown;
    lan?: unknown;
    at: number;
  }[];
  sentences: { connection: number; bizId: string; textSeq: number; text: string; at: number }[];
}

export interface SpeechCredentials {
  appId: string;
  appKey: string;
}

/** Tokens issued by any instance that shares the book are accepted by all of them. */
export class TokenBook {
  readonly issued = new Set<string>();
  readonly nonces = new Set<string>();
}

function sentencesOf(text: string): string[] {
  const plain = text.trimStart().startsWith("<speak")
    ? [...text.matchAll(/<voice\b[^>]*>([\s\S]*?)<\/voice>/g)].map((match) => match[1] ?? "").join(" ")
    : text;
  return (plain.match(/[^.!?。！？]+[.!?。！？]*/g) ?? []).map((part) => part.trim()).filter(Boolean);
}

/** 16-bit PCM: a tone per word, `WORD_MS` each. */
export function tonePcm(words: number): Buffer {
  const samplesPerWord = (SAMPLE_RATE * WORD_MS) / 1000;
  const out = Buffer.alloc(words * samplesPerWord * 2);
  for (let word = 0; word < words; word += 1) {
    const frequency = 300 + 40 * (word % 10);
    for (let index = 0; index < samplesPerWord; index += 1) {
      const sample = Math.round(8000 * Math.sin((2 * Math.PI * frequency * index) / SAMPLE_RATE));
      out.writeInt16LE(sample, (word * samplesPerWord + index) * 2);
    }
  }
  return out;
}

export function wavHeader(dataLength: number): Buffer {
  const header = Buffer.alloc(44);
  header.write("RIFF", 0, "latin1");
  header.writeUInt32LE(36 + dataLength, 4);
  header.write("WAVEfmt ", 8, "latin1");
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(SAMPLE_RATE, 24);
  header.writeUInt32LE(SAMPLE_RATE * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36, "latin1");
  header.writeUInt32LE(dataLength, 40);
  return header;
}

function splitInto(bytes: Buffer, count: number): Buffer[] {
  const size = Math.ceil(bytes.length / count);
  const out: Buffer[] = [];
  for (let at = 0; at < bytes.length; at += size) out.push(bytes.subarray(at, at + size));
  while (out.length < count) out.push(Buffer.alloc(0));
  return out;
}

function encodePiece(bytes: Buffer, variant: SpeechFaults["variant"]): string {
  if (variant === "empty") return "";
  if (variant !== "urlsafe") return bytes.toString("base64");
  const safe = bytes.toString("base64url");
  const cut = Math.floor(safe.length / 2);
  return `"${safe.slice(0, cut)}\n\`${safe.slice(cut)} "`;
}

const delay = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export interface SpeechServiceOptions {
  credentials: SpeechCredentials;
  book?: TokenBook;
  tls?: TlsFiles;
}

export class SpeechService {
  readonly log: SpeechLog = { tokens: [], connections: [], requests: [], sentences: [] };
  readonly book: TokenBook;
  private faults: SpeechFaults = {};
  private faultUses = 0;
  private connectionSeq = 0;
  private readonly sockets = new Set<Duplex>();
  private readonly wss = new WebSocketServer({ noServer: true });

  private constructor(
    private readonly server: Server,
    readonly tls: TlsFiles,
    private readonly tree: TempTree | null,
    private readonly credentials: SpeechCredentials,
    book: TokenBook | undefined,
  ) {
    this.book = book ?? new TokenBook();
  }

  static async start(options: SpeechServiceOptions): Promise<SpeechService> {
    const tree = options.tls ? null : tempTree("qv-speech-");
    const tls = options.tls ?? (await makeTestTls(tree!));
    const server = createServer({ key: readFileSync(tls.keyFile), cert: readFileSync(tls.certFile) });
    const service = new SpeechService(server, tls, tree, options.credentials, options.book);
    server.on("request", (request, response) => void service.handle(request, response));
    server.on("upgrade", (request, socket, head) => void service.upgrade(request, socket, head));
    server.on("connection", (socket) => {
      service.sockets.add(socket);
      socket.on("close", () => service.sockets.delete(socket));
    });
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    return service;
  }

  get port(): number {
    const address = this.server.address();
    return typeof address === "object" && address ? address.port : 0;
  }

  get origin(): string {
    return `https://127.0.0.1:${this.port}`;
  }

  get wsUrl(): string {
    return `wss://127.0.0.1:${this.port}${SPEECH_WS_PATH}`;
  }

  setFaults(faults: SpeechFaults): void {
    this.faults = faults;
    this.faultUses = 0;
  }

  /** The faults for one more request (or connection); none once they were used up. */
  private takeFaults(): SpeechFaults {
    if (this.faultUses >= (this.faults.times ?? 1)) return {};
    this.faultUses += 1;
    return this.faults;
  }

  private peekFaults(): SpeechFaults {
    return this.faultUses >= (this.faults.times ?? 1) ? {} : this.faults;
  }

  async stop(): Promise<void> {
    for (const client of this.wss.clients) client.terminate();
    for (const socket of this.sockets) socket.destroy();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
    this.tree?.remove();
  }

  private cors(response: ServerResponse): void {
    response.setHeader("Access-Control-Allow-Origin", "*");
    response.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    response.setHeader("Access-Control-Allow-Headers", "content-type");
  }

  private json(response: ServerResponse, status: number, body: unknown): void {
    this.cors(response);
    response.writeHead(status, { "content-type": "application/json" });
    response.end(JSON.stringify(body));
  }

  private async body(request: IncomingMessage): Promise<string> {
    const chunks: Buffer[] = [];
    for await (const chunk of request) chunks.push(chunk as Buffer);
    return Buffer.concat(chunks).toString("utf8");
  }

  private async handle(request: IncomingMessage, response: ServerResponse): Promise<void> {
    const path = new URL(request.url ?? "/", "https://x").pathname;
    if (request.method === "OPTIONS") {
      this.cors(response);
      response.writeHead(204).end();
      return;
    }
    if (request.method === "POST" && (SPEECH_TOKEN_PATHS as readonly string[]).includes(path)) {
      return this.token(path, await this.body(request), response);
    }
    if (request.method === "POST" && path === "/__control") {
      this.setFaults(JSON.parse((await this.body(request)) || "{}") as SpeechFaults);
      return this.json(response, 200, { ok: true });
    }
    if (request.method === "GET" && path === "/__log") return this.json(response, 200, this.log);
    this.json(response, 404, { code: 404, msg: "not found" });
  }

  private token(path: string, text: string, response: ServerResponse): void {
    let body: Record<string, unknown> = {};
    try {
      body = JSON.parse(text) as Record<string, unknown>;
    } catch {
      // Checked below like any other bad request.
    }
    const { appId, nonce, ts, signature } = body;
    const expected = createHmac("sha1", this.credentials.appKey)
      .update(`appId=${String(appId)}&nonce=${String(nonce)}&ts=${String(ts)}`)
      .digest("base64");
    const ok =
      appId === this.credentials.appId &&
      typeof nonce === "string" &&
      !this.book.nonces.has(nonce) &&
      typeof ts === "number" &&
      Math.abs(Date.now() - ts) <= 60_000 &&
      signature === expected &&
      body.path === SPEECH_WS_PATH;
    this.log.tokens.push({ path, ok, at: Date.now() });
    if (!ok) return this.json(response, 200, { code: 40001, msg: "signature rejected" });
    this.book.nonces.add(nonce);
    const token = randomUUID().replace(/-/g, "");
    this.book.issued.add(token);
    this.json(response, 200, { code: 10000, data: token });
  }

  private async upgrade(request: IncomingMessage, socket: Duplex, head: Buffer): Promise<void> {
    const url = new URL(request.url ?? "/", "https://x");
    const id = ++this.connectionSeq;
    const entry: SpeechLog["connections"][number] = { id, at: Date.now(), accepted: false };
    this.log.connections.push(entry);
    socket.on("close", () => (entry.closedAt = Date.now()));
    const faults = this.peekFaults();
    if (faults.refuse || faults.handshakeHang || faults.handshakeLatencyMs) this.takeFaults();
    if (faults.refuse) return void socket.destroy();
    if (faults.handshakeHang) return;
    if (faults.handshakeLatencyMs) await delay(faults.handshakeLatencyMs);
    const authorization = url.searchParams.get("authorization") ?? "";
    const token = authorization.startsWith("speech-auth-v2 ") ? authorization.slice(15) : "";
    const valid = url.pathname.startsWith("/wapi/") && this.book.issued.has(token);
    if (!valid && !faults.badTokenClose) {
      socket.end("HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    this.wss.handleUpgrade(request, socket, head, (ws) => {
      if (!valid) {
        ws.close(4003, JSON.stringify({ code: 40003, msg: "token invalid", traceId: `trace-${id}` }));
        return;
      }
      entry.accepted = true;
      ws.on("message", (data) => void this.answer(ws, id, String(data)));
    });
  }

  private async answer(ws: WebSocket, connection: number, raw: string): Promise<void> {
    let request: {
      text?: unknown;
      bizId?: unknown;
      voiceId?: unknown;
      enableEmotion?: unknown;
      voiceLib?: unknown;
      lan?: unknown;
    };
    try {
      request = JSON.parse(raw) as typeof request;
    } catch {
      return ws.close(4000, JSON.stringify({ code: 40000, msg: "bad request" }));
    }
    const text = typeof request.text === "string" ? request.text : "";
    const bizId = typeof request.bizId === "string" ? request.bizId : "";
    const voiceId = typeof request.voiceId === "string" ? request.voiceId : "";
    const { enableEmotion, voiceLib, lan } = request;
    this.log.requests.push({
      connection,
      bizId,
      text,
      voiceId,
      enableEmotion,
      voiceLib,
      lan,
      at: Date.now(),
    });
    const faults = this.takeFaults();
    if (faults.stall) return;
    if (faults.firstFrameDelayMs) await delay(faults.firstFrameDelayMs);
    const sentences = sentencesOf(text);
    const drop = () =>
      faults.closeCode === 4003 ? ws.close(4003, '{"code":40003,"msg":"closed"}') : ws.terminate();
    for (const [textSeq, sentence] of sentences.entries()) {
      if (ws.readyState !== ws.OPEN) return;
      if (faults.closeAtSentence === textSeq) return drop();
      if (faults.businessErrorAt === textSeq) {
        ws.send(JSON.stringify({ code: 50001, msg: "processing failed", traceId: `t-${connection}` }));
        return;
      }
      if (faults.nonJsonAt === textSeq) return void ws.send("<html>busy</html>");
      const words = sentence.split(/\s+/).filter(Boolean);
      const pcm = tonePcm(words.length);
      const audio = faults.variant === "riff" ? Buffer.concat([wavHeader(pcm.length), pcm]) : pcm;
      const pieces = splitInto(audio, Math.min(6, Math.max(2, words.length)));
      const last = textSeq === sentences.length - 1;
      for (const [index, piece] of pieces.entries()) {
        const final = index === pieces.length - 1;
        const data: Record<string, unknown> = {
          audio: encodePiece(piece, faults.variant),
          textTime: final ? words.map((txt, at) => ({ txt, bg: at * WORD_MS, ed: (at + 1) * WORD_MS })) : [],
          textLastPkg: final ? 1 : 0,
          lastPkg: final && last && !faults.noLastPkg ? 1 : 0,
          textSeq,
          text: sentence,
        };
        if (faults.batchId) data.batchId = faults.batchId;
        ws.send(JSON.stringify({ code: 10000, msg: "ok", traceId: `t-${connection}`, data }));
        if (final) this.log.sentences.push({ connection, bizId, textSeq, text: sentence, at: Date.now() });
        if (textSeq === 0 && faults.closeAfterPiece === index) return drop();
        await delay(0);
      }
    }
  }
}

/** Every fault that ends without a hang, once each: what a scan for leaked secrets runs through. */
export const QUICK_FAULT_SCRIPTS: readonly SpeechFaults[] = Object.freeze([
  { firstFrameDelayMs: 50 },
  { closeAtSentence: 2 },
  { closeAtSentence: 1, closeCode: 4003 },
  { closeAfterPiece: 0 },
  { businessErrorAt: 1, times: 3 },
  { nonJsonAt: 0 },
  { batchId: "other" },
  { variant: "empty" },
  { variant: "riff" },
  { variant: "urlsafe" },
  { refuse: true },
  { handshakeLatencyMs: 50 },
  { badTokenClose: true },
]);
