// A loopback stand-in of the account service's web API for the browser tests, over HTTPS with a
// certificate authority and a "localhost" certificate made at start (openssl in a temporary
// directory, removed at stop; no key is kept anywhere else). It answers:
//   POST /api/guests/login   the native guest login: checks the signature (HMAC-SHA256 of
//                            x-user-agent, x-device-id, timestamp and nonceStr) when a signing key
//                            is set, and issues a guest token set that it then accepts
//   POST /api/guests/tokens  renews a guest set given as x-g-refresh-token
//   GET  /api/configs        the runtime configuration, for a token it issued
//   POST /api/users/pc-auth/requests, /api/users/pc-auth/tokens
//                            the browser sign-in: a request whose page the test approves
//                            (`approve` gives the callback link), then the code exchange with the
//                            PKCE verifier checked against the challenge (S256)
//   POST /api/users/tokens   renews an account set given as x-refresh-token (refused with
//                            "200001" for good once the session ended)
//   POST /api/users/logout   revokes the account token given as x-token
// and the account's own calls (user information, profile update, e-mail and password, usage
// events), the selection and book translations (deterministic transforms, the book's keeping its
// format markers; a silent WAV as a word's voice). Other stand-ins (library sync, files) are mounted on the same origin with `mount`.
// with the {code, message, data} envelope, CORS headers on every answer and preflight answers,
// a request log, and scripted answers per path (replies, sequences, delays, hangs, cuts and
// event streams written piece by piece).
import { execFile } from "node:child_process";
import { createHash, createHmac, randomInt, randomUUID, X509Certificate } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:https";
import type { IncomingMessage, ServerResponse } from "node:http";
import type { Socket } from "node:net";
import { join } from "node:path";
import { promisify } from "node:util";
import { tempTree, type TempTree } from "./processes";

const run = promisify(execFile);

export interface RecordedRequest {
  method: string;
  path: string;
  query: Record<string, string>;
  headers: Record<string, string>;
  body: string;
  /** The body's bytes (multipart uploads). */
  bytes: Buffer;
}

export interface Envelope {
  code: number | string;
  message?: string;
  data?: unknown;
}

/** One piece of an event stream: bytes or text as written, a pause, a gate the test opens, or the abrupt end. */
export type SsePiece = string | Uint8Array | { delayMs: number } | { until: Promise<unknown> } | "close";

/** An answer the test scripts for a path. */
export type Scripted =
  | {
      status?: number;
      envelope?: Envelope;
      body?: string | Uint8Array;
      headers?: Record<string, string>;
      delayMs?: number;
    }
  | { hang: true }
  | { cut: true }
  | { sse: SsePiece[]; end?: "end" | "close" | "open"; headers?: Record<string, string> }
  | { handle: (request: RecordedRequest, response: ServerResponse) => void };

export interface TlsFiles {
  directory: string;
  caFile: string;
  certFile: string;
  keyFile: string;
  /** Base64 SHA-256 of the server key's SubjectPublicKeyInfo (Chromium's trust-one-key list). */
  spkiHash: string;
  /** The server certificate as PEM. */
  certificate: string;
}

/** Makes the CA and the "localhost"/127.0.0.1 server certificate with the openssl tool. */
export async function makeTestTls(tree: TempTree): Promise<TlsFiles> {
  const dir = tree.root;
  const at = (name: string) => join(dir, name);
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"];
  await run("openssl", [
    "req",
    "-x509",
    ...ec,
    "-keyout",
    at("ca.key"),
    "-out",
    at("ca.crt"),
    "-days",
    "2",
    "-subj",
    "/CN=Quorvel Test CA",
    "-addext",
    "basicConstraints=critical,CA:TRUE",
    "-addext",
    "keyUsage=critical,keyCertSign,cRLSign",
  ]);
  await run("openssl", [
    "req",
    ...ec,
    "-keyout",
    at("server.key"),
    "-out",
    at("server.csr"),
    "-subj",
    "/CN=localhost",
  ]);
  writeFileSync(
    at("server.ext"),
    "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n",
  );
  await run("openssl", [
    "x509",
    "-req",
    "-in",
    at("server.csr"),
    "-CA",
    at("ca.crt"),
    "-CAkey",
    at("ca.key"),
    "-CAcreateserial",
    "-out",
    at("server.crt"),
    "-days",
    "2",
    "-sha256",
    "-extfile",
    at("server.ext"),
  ]);
  const certificate = readFileSync(at("server.crt"), "utf8");
  const spki = new X509Certificate(certificate).publicKey.export({ type: "spki", format: "der" });
  return {
    directory: dir,
    caFile: at("ca.crt"),
    certFile: at("server.crt"),
    keyFile: at("server.key"),
    spkiHash: createHash("sha256").update(spki).digest("base64"),
    certificate,
  };
}

/** One event's text: fields with or without the blank after the colon, with a chosen line end. */
export function sseEvent(
  fields: { event?: string; data?: string | string[]; id?: string },
  style: { blank?: boolean; lineEnd?: "\n" | "\r\n" | "\r" } = {},
): string {
  const blank = (style.blank ?? true) ? " " : "";
  const end = style.lineEnd ?? "\n";
  const lines: string[] = [];
  if (fields.event !== undefined) lines.push(`event:${blank}${fields.event}`);
  if (fields.id !== undefined) lines.push(`id:${blank}${fields.id}`);
  const data = fields.data === undefined ? [] : Array.isArray(fields.data) ? fields.data : [fields.data];
  for (const line of data) lines.push(`data:${blank}${line}`);
  return lines.map((line) => line + end).join("") + end;
}

/** A cited passage of a chat answer: its four-character id and text. */
export interface ChatSource {
  id: string;
  content: string;
}

/** What the chat stand-in answers one question with, in order. */
export type ChatStep =
  | { chunk: string }
  | { source: ChatSource }
  | { error: string }
  | { until: Promise<unknown> }
  | { delayMs: number };

/**
 * The assistant's answer as the service streams it: answer chunks and source announcements as
 * JSON events, then "END" (left out when a step is an "ERROR"). `ids` are the service's session
 * and sequence ids.
 */
export function chatAnswer(
  steps: ChatStep[],
  ids: { sessionId: string; sequenceId: string } = { sessionId: "srv-session", sequenceId: "srv-sequence" },
): Scripted {
  // The service writes no blank after the colon: values are read as sent.
  const event = (fields: { event: string; data: string }) => sseEvent(fields, { blank: false });
  const sse: SsePiece[] = [];
  let failed = false;
  for (const step of steps) {
    if ("chunk" in step)
      sse.push(event({ event: "AI_ANSWER_CHUNK", data: JSON.stringify({ data: step.chunk, ...ids }) }));
    else if ("source" in step)
      sse.push(
        event({
          event: "AI_ANSWER_SOURCE_INDEX",
          data: JSON.stringify({
            sequenceId: ids.sequenceId,
            data: JSON.stringify({ contentId: step.source.id, content: step.source.content }),
          }),
        }),
      );
    else if ("error" in step) {
      failed = true;
      sse.push(event({ event: "ERROR", data: step.error }));
    } else sse.push(step);
  }
  if (!failed) sse.push(event({ event: "END", data: "" }));
  return { sse };
}

/** The bytes of `text` cut at the given byte offsets (inside a UTF-8 character too). */
export function splitBytes(text: string | Uint8Array, offsets: number[]): Uint8Array[] {
  const bytes = typeof text === "string" ? new TextEncoder().encode(text) : text;
  const cuts = [
    0,
    ...offsets.filter((at) => at > 0 && at < bytes.length).sort((a, b) => a - b),
    bytes.length,
  ];
  return cuts.slice(1).map((end, index) => bytes.subarray(cuts[index], end));
}

export interface AccountServiceOptions {
  guestSigningKey?: string;
  /** The `data` of "/api/configs". */
  configs?: unknown;
  guestTokenLifetimeMs?: number;
  /** How long a browser may keep a preflight's answer (default 0: every request is preflighted). */
  preflightMaxAgeSeconds?: number;
  /** The account's user information ("/api/users"). */
  user?: Record<string, unknown>;
  /** The account id the code exchange gives (default "7001"). */
  accountId?: string;
  userTokenLifetimeMs?: number;
}

/**
 * Answers one request of the service's origin; false when the path is not its own. `raw` is the
 * body as UTF-8 text, `bytes` the body as it arrived (binary uploads do not survive the text).
 */
export type MountedService = (
  request: IncomingMessage,
  response: ServerResponse,
  raw: string,
  bytes: Buffer,
) => boolean;

interface Authorization {
  state: string;
  codeChallenge: string;
  redirectUri: string;
}

/** A verification code the service sent by "e-mail". */
export interface SentCode {
  email: string;
  scene: string;
  code: string;
  challengeId: string;
}

/** An uploaded avatar: its form fields and the PNG size read from its header (0 for others). */
export interface UploadedAvatar {
  name: string;
  type: string;
  width: number;
  height: number;
  size: number;
}

const EMAIL_PATHS = [
  "/api/users/email/check",
  "/api/users/email/sendCode",
  "/api/users/email/verifyCode",
  "/api/users/email/setPassword",
  "/api/users/email/changePasswordLogin",
  "/api/users/email/resetPasswordLogin",
  "/api/users/email/bind",
] as const;

export const USAGE_EVENTS_PATH = "/analytics/events";
/** The selection translation call and the voice files its answers name. */
export const SELECTION_TRANSLATE_PATH = "/api/translator/v1/translate/txt";
export const VOICE_PATH = "/static/voice/";

/** The stand-in's translation of a text: deterministic, so a test can tell what it should show. */
export const standInTranslation = (text: string): string => `⟦${text}⟧`;

/** The book translation call; its answers keep the format markers and translate the text between. */
export const BOOK_TRANSLATE_PATH = "/api/translate/book/v1/translate";
export const markerKeepingTranslation = (text: string): string =>
  text
    .split(/(\[\[\/?FMT_\d+\]\])/)
    .map((piece, at) => (at % 2 === 1 || piece.trim() === "" ? piece : standInTranslation(piece)))
    .join("");

/** A tenth of a second of silence as a WAV file (8 kHz, mono, 16 bits). */
export function silentWav(): Buffer {
  const samples = 800;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write("RIFF", 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write("WAVEfmt ", 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(8000, 24);
  wav.writeUInt32LE(16000, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36);
  wav.writeUInt32LE(samples * 2, 40);
  return wav;
}

function pngSize(bytes: Uint8Array): { width: number; height: number } {
  const png = [0x89, 0x50, 0x4e, 0x47];
  if (bytes.length < 24 || png.some((byte, i) => bytes[i] !== byte)) return { width: 0, height: 0 };
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return { width: view.getUint32(16), height: view.getUint32(20) };
}

export interface IssuedTokens {
  accessToken: string;
  refreshToken: string;
}

const delay = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/** The static path of the downloadable fonts' files. */
export const FONT_FILES_PATH = "/static/file/static/font/zh-CN/";

/** A font file the stand-in serves: with its length or chunked, in pieces `pieceDelayMs` apart. */
export interface ServedFont {
  body: Uint8Array;
  chunked?: boolean;
  pieces?: number;
  pieceDelayMs?: number;
}

export class AccountService {
  readonly requests: RecordedRequest[] = [];
  /** Tokens the service issued, access and refresh, in order. */
  readonly issued: string[] = [];
  private readonly scripts = new Map<string, Scripted[]>();
  private readonly guestAccess = new Set<string>();
  private readonly guestRefresh = new Set<string>();
  private readonly userAccess = new Set<string>();
  private readonly sockets = new Set<Socket>();
  /** The account's user information as it now stands. */
  readonly user: Record<string, unknown>;
  readonly sentCodes: SentCode[] = [];
  /** Every password field the service received (it must only ever see hashes). */
  readonly passwordsSeen: string[] = [];
  readonly avatars: UploadedAvatar[] = [];
  readonly usageEvents: unknown[] = [];
  private readonly emailFailures = new Map<string, (number | string)[]>();
  private readonly verifyTokens = new Map<string, string>();
  private passwordHash: string | null = null;
  private sessionEnded = false;
  private readonly userRefresh = new Set<string>();
  private readonly authorizations = new Map<string, Authorization>();
  private readonly codes = new Map<string, Authorization>();
  private readonly mounted: MountedService[] = [];
  /** Paths of event streams whose client went away before the stream's end, in order. */
  readonly leftEarly: string[] = [];
  /** The account access tokens the service was asked to log out, in order. */
  readonly logouts: string[] = [];

  private constructor(
    private readonly server: Server,
    readonly tls: TlsFiles,
    private readonly tree: TempTree,
    private readonly options: AccountServiceOptions,
    readonly origin: string = "",
  ) {
    this.user = {
      nickname: "Stand-in reader",
      email: "",
      emailBindState: "NOT_BIND",
      readerId: 100200,
      ...options.user,
    };
  }

  static async start(options: AccountServiceOptions = {}): Promise<AccountService> {
    const tree = tempTree("qv-account-service-");
    try {
      const tls = await makeTestTls(tree);
      const server = createServer({ cert: readFileSync(tls.certFile), key: readFileSync(tls.keyFile) });
      const service = new AccountService(server, tls, tree, options);
      server.on("request", (request, response) => void service.answer(request, response));
      server.on("secureConnection", (socket: Socket) => {
        socket.setNoDelay(true);
        service.sockets.add(socket);
        socket.once("close", () => service.sockets.delete(socket));
      });
      await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
      const address = server.address();
      const port = typeof address === "object" && address ? address.port : 0;
      (service as { origin: string }).origin = `https://localhost:${port}`;
      return service;
    } catch (error) {
      tree.remove();
      throw error;
    }
  }

  url(path: string): string {
    return this.origin + path;
  }

  /** Answers `path` with these, one per request; the last one repeats. */
  script(path: string, ...answers: Scripted[]): void {
    this.scripts.set(path, answers);
  }

  /** The codes each statistics path answers an account with, one per call; the last one repeats. */
  statisticsCodes: (number | string)[] = [0];

  /** The entries of "/api/configs/font". */
  fontList: unknown[] = [];
  /** Font files by their name under the font path (decoded); any other name is not found. */
  readonly fontFiles = new Map<string, ServedFont>();

  clearScript(path: string): void {
    this.scripts.delete(path);
  }

  /** Requests to `path`, preflights left out unless asked for. */
  requestsTo(path: string, method?: string): RecordedRequest[] {
    return this.requests.filter(
      (r) => r.path === path && (method ? r.method === method : r.method !== "OPTIONS"),
    );
  }

  issueGuestTokens(): IssuedTokens {
    const accessToken = `g-access-${randomUUID()}`;
    const refreshToken = `g-refresh-${randomUUID()}`;
    this.guestAccess.add(accessToken);
    this.guestRefresh.add(refreshToken);
    this.issued.push(accessToken, refreshToken);
    return { accessToken, refreshToken };
  }

  issueUserTokens(): IssuedTokens {
    const accessToken = `u-access-${randomUUID()}`;
    const refreshToken = `u-refresh-${randomUUID()}`;
    // Once the session ended nothing issued is ever accepted again.
    if (!this.sessionEnded) {
      this.userAccess.add(accessToken);
      this.userRefresh.add(refreshToken);
    }
    this.issued.push(accessToken, refreshToken);
    return { accessToken, refreshToken };
  }

  /** Serves another stand-in's paths on this origin (tried after the scripted answers). */
  mount(service: MountedService): void {
    this.mounted.push(service);
  }

  /**
   * Approves the sign-in whose authorization page is `authorizationUrl`, as the user would in
   * the browser: the callback link the browser then opens.
   */
  approve(authorizationUrl: string): string {
    const page = new URL(authorizationUrl);
    const requestId = page.searchParams.get("requestId") ?? "";
    const authorization = this.authorizations.get(requestId);
    if (!authorization) throw new Error(`no sign-in request ${requestId}`);
    this.authorizations.delete(requestId);
    const code = `code-${randomUUID()}`;
    this.codes.set(code, authorization);
    const callback = new URL(authorization.redirectUri);
    callback.searchParams.set("state", authorization.state);
    callback.searchParams.set("code", code);
    return callback.href;
  }

  /** The next calls of an "/api/users/email/…" path answer these error codes, one per call. */
  failEmail(path: (typeof EMAIL_PATHS)[number], ...codes: (number | string)[]): void {
    this.emailFailures.set(path, [...(this.emailFailures.get(path) ?? []), ...codes]);
  }

  /** The last code sent to an address (what the user would read in the mail). */
  codeSentTo(email: string): string | undefined {
    return this.sentCodes.filter((sent) => sent.email === email).at(-1)?.code;
  }

  /** Ends the account's session: its tokens are refused and no renewal is granted again. */
  endSession(): void {
    this.sessionEnded = true;
    this.userAccess.clear();
    this.userRefresh.clear();
  }

  /** A new session may begin: sign-ins are granted again (the ended one's tokens stay refused). */
  allowSessions(): void {
    this.sessionEnded = false;
  }

  get sessionHasEnded(): boolean {
    return this.sessionEnded;
  }

  /** Withdraws a token (the service then refuses it). */
  revoke(token: string): void {
    this.guestAccess.delete(token);
    this.userAccess.delete(token);
  }

  accepts(headers: Record<string, string>): "account" | "guest" | null {
    if (headers["x-token"] && this.userAccess.has(headers["x-token"])) return "account";
    if (headers["x-g-token"] && this.guestAccess.has(headers["x-g-token"])) return "guest";
    return null;
  }

  async stop(): Promise<void> {
    for (const socket of this.sockets) socket.destroy();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
    this.tree.remove();
  }

  private cors(request: IncomingMessage, response: ServerResponse): void {
    response.setHeader("Access-Control-Allow-Origin", request.headers.origin ?? "*");
    response.setHeader("Vary", "Origin");
    response.setHeader("Access-Control-Expose-Headers", "*");
  }

  private async answer(request: IncomingMessage, response: ServerResponse): Promise<void> {
    const chunks: Buffer[] = [];
    for await (const chunk of request) chunks.push(chunk as Buffer);
    const url = new URL(request.url ?? "/", "https://localhost");
    const headers: Record<string, string> = {};
    for (const [name, value] of Object.entries(request.headers)) {
      if (value !== undefined) headers[name] = Array.isArray(value) ? value.join(", ") : value;
    }
    const bytes = Buffer.concat(chunks);
    const recorded: RecordedRequest = {
      method: request.method ?? "GET",
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      headers,
      body: bytes.toString("utf8"),
      bytes,
    };
    this.requests.push(recorded);
    this.cors(request, response);
    if (recorded.method === "OPTIONS") {
      response.writeHead(204, {
        "Access-Control-Allow-Methods": "GET, POST, PUT, DELETE, PATCH, HEAD, OPTIONS",
        "Access-Control-Allow-Headers": request.headers["access-control-request-headers"] ?? "*",
        "Access-Control-Max-Age": String(this.options.preflightMaxAgeSeconds ?? 0),
      });
      response.end();
      return;
    }
    const answers = this.scripts.get(recorded.path);
    if (answers && answers.length > 0) {
      const count = this.requestsTo(recorded.path).length;
      await this.play(
        answers[Math.min(count - 1, answers.length - 1)] as Scripted,
        recorded,
        request,
        response,
      );
      return;
    }
    for (const service of this.mounted) if (service(request, response, recorded.body, recorded.bytes)) return;
    if (await this.accountCall(recorded, response)) return;
    if (this.signInCall(recorded, response)) return;
    this.builtIn(recorded, response);
  }

  // The account's own calls: user information, the profile update, the e-mail and password
  // calls, and the receiver of usage events.
  private async accountCall(request: RecordedRequest, response: ServerResponse): Promise<boolean> {
    if (request.path === "/api/users/pc-auth/requests" && request.method === "POST") {
      // The browser sign-in's request: its page on this origin (approving it is the test's part).
      const body = JSON.parse(request.body || "{}") as Record<string, string>;
      const requestId = randomUUID();
      this.authorizations.set(requestId, {
        state: body.state ?? "",
        codeChallenge: body.codeChallenge ?? "",
        redirectUri: body.redirectUri ?? "",
      });
      const page = new URL("/pc-auth/approve", this.origin);
      page.searchParams.set("requestId", requestId);
      page.searchParams.set("state", body.state ?? "");
      this.send(response, 200, {
        code: 0,
        data: { requestId, authorizationUrl: page.href, expiresAt: Date.now() + 600_000 },
      });
      return true;
    }
    if (request.path === USAGE_EVENTS_PATH && request.method === "POST") {
      this.usageEvents.push(JSON.parse(request.body) as unknown);
      response.writeHead(204).end();
      return true;
    }
    const isUsers = request.path === "/api/users" && request.method === "GET";
    const isUpdate = request.path === "/api/users/profile/update" && request.method === "POST";
    const isEmail = (EMAIL_PATHS as readonly string[]).includes(request.path) && request.method === "POST";
    if (!isUsers && !isUpdate && !isEmail) return false;
    if (this.accepts(request.headers) !== "account") {
      this.send(response, 200, { code: 200000, message: "token invalid" });
      return true;
    }
    if (isUsers) this.send(response, 200, { code: 0, data: { ...this.user } });
    else if (isUpdate) await this.updateProfile(request, response);
    else this.emailCall(request, response);
    return true;
  }

  private async updateProfile(request: RecordedRequest, response: ServerResponse): Promise<void> {
    const form = await new Response(new Uint8Array(request.bytes), {
      headers: { "content-type": request.headers["content-type"] ?? "" },
    }).formData();
    const nickname = form.get("nickname");
    if (typeof nickname === "string" && nickname !== "") this.user.nickname = nickname;
    const avatar = form.get("avatar");
    if (avatar instanceof Blob) {
      const bytes = new Uint8Array(await avatar.arrayBuffer());
      this.avatars.push({
        name: (avatar as File).name ?? "",
        type: avatar.type,
        size: bytes.length,
        ...pngSize(bytes),
      });
      this.user.avatar = `${this.origin}/avatars/${this.avatars.length}.png`;
    }
    this.send(response, 200, { code: 0, data: { ...this.user } });
  }

  private emailCall(request: RecordedRequest, response: ServerResponse): void {
    const failures = this.emailFailures.get(request.path);
    const failure = failures?.shift();
    if (failure !== undefined) {
      this.send(response, 200, { code: failure, message: "scripted failure" });
      return;
    }
    const body = JSON.parse(request.body || "{}") as Record<string, string>;
    for (const key of ["newPassword", "oldPassword", "password"]) {
      if (typeof body[key] === "string") this.passwordsSeen.push(body[key]);
    }
    const ok = (data?: unknown) => this.send(response, 200, { code: 0, data });
    const refuse = (code: number) => this.send(response, 200, { code, message: "refused" });
    const tokenEmail = (token: string | undefined) => {
      const email = token ? this.verifyTokens.get(token) : undefined;
      if (token) this.verifyTokens.delete(token);
      return email;
    };
    switch (request.path) {
      case "/api/users/email/check":
        return ok({ userType: body.email === this.user.email ? "OLD_USER" : "NEW_USER" });
      case "/api/users/email/sendCode": {
        const sent = {
          email: body.email ?? "",
          scene: body.scene ?? "",
          code: String(randomInt(100000, 1000000)),
          challengeId: randomUUID(),
        };
        this.sentCodes.push(sent);
        return ok({ challengeId: sent.challengeId, expireIn: 60 });
      }
      case "/api/users/email/verifyCode": {
        const sent = this.sentCodes.find((c) => c.challengeId === body.challengeId);
        if (!sent || sent.code !== body.code || sent.email !== body.email) return refuse(200013);
        const verifyToken = randomUUID();
        this.verifyTokens.set(verifyToken, sent.email);
        return ok({ verifyToken });
      }
      case "/api/users/email/setPassword":
        if (!tokenEmail(body.verifyToken)) return refuse(200013);
        this.passwordHash = body.newPassword ?? null;
        this.user.emailBindState = "BOUND";
        return ok();
      case "/api/users/email/changePasswordLogin":
        if (body.oldPassword !== this.passwordHash) return refuse(200018);
        this.passwordHash = body.newPassword ?? null;
        return ok();
      case "/api/users/email/resetPasswordLogin":
        if (tokenEmail(body.verifyToken) !== body.email) return refuse(200013);
        this.passwordHash = body.newPassword ?? null;
        return ok();
      case "/api/users/email/bind": {
        const email = tokenEmail(body.verifyToken);
        if (!email || email !== body.email) return refuse(200013);
        this.user.email = email;
        this.user.emailBindState = "BOUND";
        this.passwordHash = body.password ?? null;
        return ok();
      }
    }
  }

  // The native sign-in's exchange, renewal and logout.
  private signInCall(request: RecordedRequest, response: ServerResponse): boolean {
    if (request.method !== "POST") return false;
    if (request.path === "/api/users/pc-auth/tokens") {
      const body = JSON.parse(request.body || "{}") as Record<string, string>;
      const authorization = this.codes.get(body.authorizationCode ?? "");
      if (!authorization || this.sessionEnded) {
        this.send(response, 400, { code: "PC_AUTH_CODE_INVALID", message: "code refused" });
        return true;
      }
      const challenge = createHash("sha256")
        .update(body.codeVerifier ?? "")
        .digest("base64url");
      if (challenge !== authorization.codeChallenge) {
        this.send(response, 400, { code: "PC_PKCE_VERIFY_FAILED", message: "proof refused" });
        return true;
      }
      this.codes.delete(body.authorizationCode ?? "");
      const { accessToken, refreshToken } = this.issueUserTokens();
      this.send(response, 200, {
        code: 0,
        data: {
          userToken: accessToken,
          refreshToken,
          userTokenExpire: Date.now() + (this.options.userTokenLifetimeMs ?? 2 * 3600 * 1000),
          userId: this.accountId,
          nickname: this.user.nickname,
          guestMigrationStatus: request.headers["x-g-token"] ? "COMPLETED" : "NOT_REQUIRED",
        },
      });
      return true;
    }
    if (request.path === "/api/users/tokens") {
      if (!this.userRefresh.delete(request.headers["x-refresh-token"] ?? "")) {
        this.send(response, 401, { code: 200001, message: "session ended" });
        return true;
      }
      const { accessToken, refreshToken } = this.issueUserTokens();
      this.send(response, 200, {
        code: 0,
        data: {
          userToken: accessToken,
          refreshToken,
          userTokenExpire: Date.now() + (this.options.userTokenLifetimeMs ?? 2 * 3600 * 1000),
        },
      });
      return true;
    }
    if (request.path === "/api/users/logout") {
      const token = request.headers["x-token"] ?? "";
      this.logouts.push(token);
      this.userAccess.delete(token);
      this.send(response, 200, { code: 0 });
      return true;
    }
    return false;
  }

  get accountId(): string {
    return this.options.accountId ?? "7001";
  }

  private async sendFont(name: string, response: ServerResponse): Promise<void> {
    const font = this.fontFiles.get(name);
    if (!font) {
      response.writeHead(404, { "Content-Type": "text/plain" });
      response.end("not found");
      return;
    }
    response.writeHead(200, {
      "Content-Type": "font/ttf",
      ...(font.chunked ? {} : { "Content-Length": String(font.body.byteLength) }),
    });
    const pieces = Math.max(1, font.pieces ?? 1);
    const size = Math.ceil(font.body.byteLength / pieces);
    for (let at = 0; at < font.body.byteLength; at += size) {
      if (at > 0 && font.pieceDelayMs) await new Promise((resolve) => setTimeout(resolve, font.pieceDelayMs));
      if (response.destroyed) return;
      response.write(font.body.subarray(at, at + size));
    }
    response.end();
  }

  private send(response: ServerResponse, status: number, envelope: Envelope): void {
    response
      .writeHead(status, { "Content-Type": "application/json; charset=utf-8" })
      .end(JSON.stringify(envelope));
  }

  private builtIn(request: RecordedRequest, response: ServerResponse): void {
    if (request.path.startsWith("/api/stat/reading/") && request.method === "POST") {
      if (this.accepts(request.headers) !== "account") {
        this.send(response, 200, { code: 200000, message: "token invalid" });
        return;
      }
      const calls = this.requestsTo(request.path, "POST");
      const code = this.statisticsCodes[Math.min(calls.length, this.statisticsCodes.length) - 1] ?? 0;
      this.send(response, 200, { code, message: code === 0 ? "ok" : "statistics refused" });
      return;
    }
    if (request.path === "/api/guests/login" && request.method === "POST") {
      const form = new URLSearchParams(request.body);
      const signed = `${request.headers["x-user-agent"] ?? ""}${request.headers["x-device-id"] ?? ""}${form.get("timestamp") ?? ""}${form.get("nonceStr") ?? ""}`;
      const key = this.options.guestSigningKey;
      if (key !== undefined && form.get("sign") !== createHmac("sha256", key).update(signed).digest("hex")) {
        this.send(response, 401, { code: "GUEST_SIGN_INVALID" });
        return;
      }
      this.send(response, 200, { code: 0, data: this.guestSet() });
      return;
    }
    if (request.path === "/api/guests/tokens" && request.method === "POST") {
      const token = request.headers["x-g-refresh-token"] ?? "";
      if (!this.guestRefresh.delete(token)) {
        this.send(response, 400, { code: "INVALID_GUEST_REFRESH_TOKEN" });
        return;
      }
      this.send(response, 200, { code: 0, data: this.guestSet() });
      return;
    }
    if (request.path === SELECTION_TRANSLATE_PATH && request.method === "POST") {
      this.send(response, 200, { code: 0, data: this.selectionTranslation(request.body) });
      return;
    }
    if (request.path === BOOK_TRANSLATE_PATH && request.method === "POST") {
      const { paragraphs = [] } = JSON.parse(request.body || "{}") as {
        paragraphs?: { cfi: string; text: string }[];
      };
      this.send(response, 200, {
        code: 0,
        data: {
          paragraphs: paragraphs.map((p) => ({ cfi: p.cfi, translation: markerKeepingTranslation(p.text) })),
        },
      });
      return;
    }
    if (request.path.startsWith(VOICE_PATH) && request.method === "GET") {
      response.writeHead(200, { "Content-Type": "audio/wav" }).end(silentWav());
      return;
    }
    if (request.path === "/api/configs/font" && request.method === "GET") {
      this.send(response, 200, { code: 0, data: this.fontList });
      return;
    }
    if (request.path.startsWith(FONT_FILES_PATH) && request.method === "GET") {
      void this.sendFont(decodeURIComponent(request.path.slice(FONT_FILES_PATH.length)), response);
      return;
    }
    if (request.path === "/api/configs" && request.method === "GET") {
      const kind = this.accepts(request.headers);
      if (!kind) {
        this.send(response, 200, {
          code: request.headers["x-token"] ? 200000 : 200007,
          message: "token invalid",
        });
        return;
      }
      this.send(response, 200, { code: 0, message: "ok", data: this.options.configs ?? {} });
      return;
    }
    this.send(response, 404, { code: 404, message: "not found" });
  }

  // A word gets a dictionary entry and a voice; a sentence its translation.
  private selectionTranslation(body: string): Record<string, unknown> {
    const { word = "", txt = "" } = JSON.parse(body || "{}") as { word?: string; txt?: string };
    if (!word) return { txtTrans: standInTranslation(txt) };
    return {
      normalizedWord: word.toLowerCase(),
      wordTrans: [
        { posTag: "n.", translation: standInTranslation(word) },
        { posTag: "other", translation: "left out" },
      ],
      wordTransInTxt: standInTranslation(word),
      isHasVoice: true,
      voiceUrl: this.url(`${VOICE_PATH}${encodeURIComponent(word)}.wav`),
    };
  }

  private guestSet(): Record<string, unknown> {
    const { accessToken, refreshToken } = this.issueGuestTokens();
    const now = Date.now();
    return {
      guestToken: accessToken,
      guestRefreshToken: refreshToken,
      guestTokenExpire: now + (this.options.guestTokenLifetimeMs ?? 2 * 3600 * 1000),
      guestRefreshTokenExpire: now + 30 * 24 * 3600 * 1000,
    };
  }

  private async play(
    answer: Scripted,
    recorded: RecordedRequest,
    request: IncomingMessage,
    response: ServerResponse,
  ): Promise<void> {
    if ("hang" in answer) return;
    if ("cut" in answer) {
      request.socket.destroy();
      return;
    }
    if ("handle" in answer) {
      answer.handle(recorded, response);
      return;
    }
    if ("sse" in answer) {
      response.writeHead(200, {
        "Content-Type": "text/event-stream; charset=utf-8",
        "Cache-Control": "no-store",
        ...answer.headers,
      });
      response.flushHeaders();
      let ended = false;
      response.once("close", () => {
        if (!ended) this.leftEarly.push(recorded.path);
      });
      for (const piece of answer.sse) {
        if (response.destroyed) return;
        if (piece === "close") {
          // Flushes what was written, then ends the connection without the body's end.
          ended = true;
          request.socket.end();
          return;
        }
        if (typeof piece === "object" && "delayMs" in piece) await delay(piece.delayMs);
        else if (typeof piece === "object" && "until" in piece) await piece.until;
        else await new Promise<void>((resolve) => response.write(piece, () => resolve()));
      }
      ended = answer.end !== "open";
      if (answer.end === "close") request.socket.end();
      else if (answer.end !== "open") response.end();
      return;
    }
    if (answer.delayMs) await delay(answer.delayMs);
    const body = answer.envelope !== undefined ? JSON.stringify(answer.envelope) : (answer.body ?? "");
    response.writeHead(answer.status ?? 200, {
      ...(answer.envelope !== undefined ? { "Content-Type": "application/json; charset=utf-8" } : {}),
      ...answer.headers,
    });
    response.end(body);
  }
}
