// A stand-in for the shell's page-side primitives (`window.__QUORVEL_NATIVE__`) for unit tests:
// scripted command handlers, recorded calls and event dispatch. Its `append_diagnostic_logs`
// applies the native session log's batch rules (src/diagnostics/batch.cpp and the command's
// argument reading in src/lib): payloads are read the way nlohmann::json reads them, sizes are
// counted on the native serialisation with its `sessionId` member, and a refused batch fails as
// the native side fails it.

/** One command call as the page made it. */
export interface FakeCall {
  command: string;
  argsText: string;
  /** The arguments parsed with JSON.parse (undefined when they do not parse). */
  args: unknown;
  binary: boolean;
}

/** Answers a call: a JSON value, bytes (ArrayBuffer or a view) or a promise of either; a thrown
 * or rejected value is the command's error value, passed to the page unchanged. */
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type FakeHandler = (args: any, call: FakeCall) => unknown;

/** An entry the fake session log accepted (with the session id it stamps). */
export interface AcceptedEntry {
  timestamp: string;
  level: string;
  source: string;
  module: string;
  event: string;
  sessionId: string;
  operationId?: string;
  metadata: unknown;
}

export interface DiagnosticLogFake {
  readonly entries: AcceptedEntry[];
  /** Accepted batches, each as the list of its entries' events. */
  readonly batches: string[][];
  /** Every refusal: the error value returned. */
  readonly refusals: unknown[];
  /** The page's dropped total of the last accepted batch. */
  frontendDropped: number;
  /** Calls of `finish_diagnostic_shutdown`. */
  finished: number;
  readonly sessionId: string;
  /** While set, every batch fails with this value before it is read (a broken transport). */
  failWith(error: unknown): void;
  /** Ends `failWith`. */
  recover(): void;
  /** Holds every later batch unanswered until `resume`. */
  stall(): void;
  /** Answers the held batches (by the rules) and stops holding. */
  resume(): void;
}

export interface NativeFake {
  readonly calls: FakeCall[];
  readonly log: DiagnosticLogFake;
  /** Sets (or replaces) the handler of a command. */
  handle(command: string, handler: FakeHandler): NativeFake;
  /** The calls of one command. */
  callsOf(command: string): FakeCall[];
  /** Dispatches an event to the page's listeners, as the shell does (payload as JSON text). */
  emit(event: string, payload?: unknown): void;
  listenerCount(event: string): number;
  uninstall(): void;
}

export const BRIDGE_REFUSED = "The command bridge is only available to the application's own pages";
export const LOG_ERROR_MESSAGE = "Diagnostic logging operation failed.";
export const SESSION_ID = "00000000-0000-4000-8000-000000000001";

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

export function unknownCommandText(command: string): string {
  return `Command ${command} not found`;
}

// ---- JSON as nlohmann::json reads and writes it ----------------------------------------------

type Node =
  | { t: "null" }
  | { t: "bool"; v: boolean }
  | { t: "str"; v: string }
  | { t: "int"; v: bigint }
  | { t: "float"; v: number }
  | { t: "arr"; v: Node[] }
  | { t: "obj"; v: Map<string, Node> };

class ParseError extends Error {}

const INT64_MIN = -(2n ** 63n);
const UINT64_MAX = 2n ** 64n - 1n;

/** Parses JSON text strictly, as nlohmann::json::parse does (a lone surrogate escape fails). */
export function parseNlohmann(text: string): Node | undefined {
  let at = 0;
  const fail = (): never => {
    throw new ParseError(`bad JSON at ${at}`);
  };
  const space = () => {
    while (at < text.length && " \t\n\r".includes(text[at] as string)) at += 1;
  };
  const hex4 = (): number => {
    const digits = text.slice(at, at + 4);
    if (!/^[0-9a-fA-F]{4}$/.test(digits)) fail();
    at += 4;
    return parseInt(digits, 16);
  };
  const string = (): string => {
    at += 1;
    let out = "";
    for (;;) {
      if (at >= text.length) fail();
      const c = text[at] as string;
      const unit = text.charCodeAt(at);
      if (c === '"') {
        at += 1;
        return out;
      }
      if (unit < 0x20) fail();
      if (c !== "\\") {
        out += c;
        at += 1;
        continue;
      }
      const e = text[at + 1];
      at += 2;
      const simple: Record<string, string> = {
        '"': '"',
        "\\": "\\",
        "/": "/",
        b: "\b",
        f: "\f",
        n: "\n",
        r: "\r",
        t: "\t",
      };
      if (e !== undefined && e in simple) {
        out += simple[e];
        continue;
      }
      if (e !== "u") fail();
      const first = hex4();
      if (first >= 0xdc00 && first <= 0xdfff) fail();
      if (first >= 0xd800 && first <= 0xdbff) {
        if (text.slice(at, at + 2) !== "\\u") fail();
        at += 2;
        const second = hex4();
        if (second < 0xdc00 || second > 0xdfff) fail();
        out += String.fromCharCode(first, second);
      } else out += String.fromCharCode(first);
    }
  };
  const number = (): Node => {
    const match = /^-?(?:0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(at));
    if (!match) fail();
    const token = (match as RegExpExecArray)[0];
    at += token.length;
    if (!/[.eE]/.test(token)) {
      const value = BigInt(token);
      if (value >= INT64_MIN && value <= UINT64_MAX) return { t: "int", v: value };
    }
    return { t: "float", v: Number(token) };
  };
  const value = (): Node => {
    space();
    const c = text[at];
    if (c === "{") {
      at += 1;
      const members = new Map<string, Node>();
      space();
      if (text[at] === "}") {
        at += 1;
        return { t: "obj", v: members };
      }
      for (;;) {
        space();
        if (text[at] !== '"') fail();
        const key = string();
        space();
        if (text[at] !== ":") fail();
        at += 1;
        members.set(key, value());
        space();
        if (text[at] === ",") {
          at += 1;
          continue;
        }
        if (text[at] === "}") {
          at += 1;
          return { t: "obj", v: members };
        }
        fail();
      }
    }
    if (c === "[") {
      at += 1;
      const items: Node[] = [];
      space();
      if (text[at] === "]") {
        at += 1;
        return { t: "arr", v: items };
      }
      for (;;) {
        items.push(value());
        space();
        if (text[at] === ",") {
          at += 1;
          continue;
        }
        if (text[at] === "]") {
          at += 1;
          return { t: "arr", v: items };
        }
        fail();
      }
    }
    if (c === '"') return { t: "str", v: string() };
    for (const [word, node] of [
      ["true", { t: "bool", v: true }],
      ["false", { t: "bool", v: false }],
      ["null", { t: "null" }],
    ] as const) {
      if (text.startsWith(word, at)) {
        at += word.length;
        return node;
      }
    }
    return number();
  };
  try {
    const node = value();
    space();
    if (at !== text.length) fail();
    return node;
  } catch (error) {
    if (error instanceof ParseError) return undefined;
    throw error;
  }
}

function dumpString(text: string): string {
  const short: Record<string, string> = {
    '"': '\\"',
    "\\": "\\\\",
    "\b": "\\b",
    "\f": "\\f",
    "\n": "\\n",
    "\r": "\\r",
    "\t": "\\t",
  };
  let out = '"';
  for (const c of text) {
    if (c in short) out += short[c];
    else if (c.charCodeAt(0) < 0x20) out += `\\u${c.charCodeAt(0).toString(16).padStart(4, "0")}`;
    else out += c;
  }
  return `${out}"`;
}

/** nlohmann's text of a double: shortest digits, fixed from 1e-4 up to 15 digits before the
 * point ("100.0", "0.0001"), else "d.ddde+XX" with at least two exponent digits. */
export function dumpDouble(x: number): string {
  if (!Number.isFinite(x)) return "null";
  const sign = x < 0 || Object.is(x, -0) ? "-" : "";
  const a = Math.abs(x);
  if (a === 0) return `${sign}0.0`;
  const [mantissa = "0", exponent = "0"] = a.toExponential().split("e");
  const digits = mantissa.replace(".", "");
  const k = digits.length;
  const n = Number(exponent) + 1;
  if (k <= n && n <= 15) return `${sign}${digits}${"0".repeat(n - k)}.0`;
  if (0 < n && n <= 15) return `${sign}${digits.slice(0, n)}.${digits.slice(n)}`;
  if (-4 < n && n <= 0) return `${sign}0.${"0".repeat(-n)}${digits}`;
  const e = n - 1;
  const body = k === 1 ? digits : `${digits[0]}.${digits.slice(1)}`;
  return `${sign}${body}e${e < 0 ? "-" : "+"}${String(Math.abs(e)).padStart(2, "0")}`;
}

function dump(node: Node): string {
  switch (node.t) {
    case "null":
      return "null";
    case "bool":
      return node.v ? "true" : "false";
    case "str":
      return dumpString(node.v);
    case "int":
      return node.v.toString();
    case "float":
      return dumpDouble(node.v);
    case "arr":
      return `[${node.v.map(dump).join(",")}]`;
    case "obj": {
      const keys = [...node.v.keys()].sort((a, b) => compareBytes(a, b));
      return `{${keys.map((key) => `${dumpString(key)}:${dump(node.v.get(key) as Node)}`).join(",")}}`;
    }
  }
}

const encoder = new TextEncoder();

function compareBytes(a: string, b: string): number {
  const x = encoder.encode(a);
  const y = encoder.encode(b);
  for (let i = 0; i < Math.min(x.length, y.length); i += 1) {
    if (x[i] !== y[i]) return (x[i] as number) - (y[i] as number);
  }
  return x.length - y.length;
}

function toPlain(node: Node): unknown {
  switch (node.t) {
    case "null":
      return null;
    case "bool":
    case "str":
    case "float":
      return node.v;
    case "int":
      return Number(node.v);
    case "arr":
      return node.v.map(toPlain);
    case "obj":
      return Object.fromEntries([...node.v].map(([key, value]) => [key, toPlain(value)]));
  }
}

// ---- The session log's batch rules ------------------------------------------------------------

const MEMBERS = [
  "timestamp",
  "level",
  "source",
  "module",
  "event",
  "sessionId",
  "operationId",
  "metadata",
] as const;
const LEVELS = new Set(["debug", "info", "warn", "error"]);

interface NativeEntry {
  timestamp: string;
  level: string;
  source: string;
  module: string;
  event: string;
  sessionId: string;
  operationId?: string;
  metadata: Node;
}

function readMember(entry: NativeEntry, index: number, value: Node): boolean {
  const name = MEMBERS[index];
  if (name === "metadata") {
    entry.metadata = value;
    return true;
  }
  if (name === "operationId") {
    if (value.t === "null") return true;
    if (value.t !== "str") return false;
    entry.operationId = value.v;
    return true;
  }
  if (value.t !== "str") return false;
  if (name === "level" && !LEVELS.has(value.v)) return false;
  (entry as unknown as Record<string, string>)[name as string] = value.v;
  return true;
}

function readEntry(value: Node): NativeEntry | undefined {
  const entry: NativeEntry = {
    timestamp: "",
    level: "info",
    source: "",
    module: "",
    event: "",
    sessionId: "",
    metadata: { t: "null" },
  };
  if (value.t === "arr") {
    if (value.v.length < 5 || value.v.length > MEMBERS.length) return undefined;
    return value.v.every((member, index) => readMember(entry, index, member)) ? entry : undefined;
  }
  if (value.t !== "obj") return undefined;
  const seen = new Set<number>();
  for (const [key, member] of value.v) {
    const index = MEMBERS.indexOf(key as (typeof MEMBERS)[number]);
    if (index < 0 || !readMember(entry, index, member)) return undefined;
    seen.add(index);
  }
  return [0, 1, 2, 3, 4].every((index) => seen.has(index)) ? entry : undefined;
}

function serializeEntry(entry: NativeEntry): string {
  let out = `{"timestamp":${dumpString(entry.timestamp)},"level":"${entry.level}","source":${dumpString(entry.source)}`;
  out += `,"module":${dumpString(entry.module)},"event":${dumpString(entry.event)},"sessionId":${dumpString(entry.sessionId)}`;
  if (entry.operationId !== undefined) out += `,"operationId":${dumpString(entry.operationId)}`;
  return `${out},"metadata":${dump(entry.metadata)}}`;
}

function validName(name: string): boolean {
  return /^[A-Za-z0-9._-]{1,128}$/.test(name);
}

function isNativeUuid(text: string): boolean {
  const hyphenated = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
  if (text.length === 32) return /^[0-9a-fA-F]{32}$/.test(text);
  if (text.length === 36) return hyphenated.test(text);
  if (text.length === 38 && text.startsWith("{") && text.endsWith("}"))
    return hyphenated.test(text.slice(1, -1));
  if (text.length === 45 && text.slice(0, 9).toLowerCase() === "urn:uuid:")
    return hyphenated.test(text.slice(9));
  return false;
}

function isRfc3339(text: string): boolean {
  const match =
    /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.\d+)?(?:[Zz]|[+-](\d{2}):(\d{2}))$/.exec(text);
  if (!match) return false;
  const [, year, month, day, hour, minute, second, offsetHour, offsetMinute] = match.map(Number) as number[];
  const days = new Date(Date.UTC(year as number, month as number, 0)).getUTCDate();
  return (
    (month as number) >= 1 &&
    (month as number) <= 12 &&
    (day as number) >= 1 &&
    (day as number) <= days &&
    (hour as number) <= 23 &&
    (minute as number) <= 59 &&
    (second as number) <= 60 &&
    (match[7] === undefined || ((offsetHour as number) <= 23 && (offsetMinute as number) <= 59))
  );
}

function validEntry(entry: NativeEntry): boolean {
  return (
    entry.source === "frontend" &&
    validName(entry.module) &&
    validName(entry.event) &&
    (entry.operationId === undefined || isNativeUuid(entry.operationId)) &&
    isRfc3339(entry.timestamp) &&
    encoder.encode(serializeEntry(entry)).length <= 8192
  );
}

function logError(code: string) {
  return { code, message: LOG_ERROR_MESSAGE, retryable: false };
}

function invalidArgs(key: string, detail: string): string {
  return `invalid args \`${key}\` for command \`append_diagnostic_logs\`: ${detail}`;
}

function describe(node: Node): string {
  switch (node.t) {
    case "null":
      return "null";
    case "bool":
      return `boolean \`${node.v}\``;
    case "str":
      return "a string";
    case "int":
      return `integer \`${node.v}\``;
    case "float":
      return `floating point \`${dumpDouble(node.v)}\``;
    case "arr":
      return "a sequence";
    case "obj":
      return "a map";
  }
}

export type BatchVerdict =
  { ok: true; entries: AcceptedEntry[]; dropped: number } | { ok: false; error: unknown };

/** The verdict of the native side on an `append_diagnostic_logs` payload. */
export function judgeDiagnosticBatch(argsText: string, sessionId: string = SESSION_ID): BatchVerdict {
  let payload = parseNlohmann(argsText);
  if (!payload || payload.t !== "obj") payload = { t: "obj", v: new Map() };
  const raw = payload.v.get("entries");
  if (!raw) return { ok: false, error: "command append_diagnostic_logs missing required key entries" };
  const entries: NativeEntry[] = [];
  for (const element of raw.t === "arr" ? raw.v : []) {
    const entry = readEntry(element);
    if (!entry) break;
    entries.push(entry);
  }
  if (raw.t !== "arr" || entries.length !== raw.v.length) {
    return {
      ok: false,
      error: invalidArgs("entries", `invalid type: ${describe(raw)}, expected a sequence of log entries`),
    };
  }
  let dropped = 0;
  const droppedNode = payload.v.get("dropped");
  if (droppedNode && droppedNode.t !== "null") {
    if (droppedNode.t !== "int")
      return {
        ok: false,
        error: invalidArgs("dropped", `invalid type: ${describe(droppedNode)}, expected u64`),
      };
    if (droppedNode.v < 0n) {
      return {
        ok: false,
        error: invalidArgs("dropped", `invalid value: integer \`${droppedNode.v}\`, expected u64`),
      };
    }
    dropped = Number(droppedNode.v);
  }
  if (entries.length > 1024) return { ok: false, error: logError("LOG_INVALID_BATCH") };
  if (encoder.encode(`[${entries.map(serializeEntry).join(",")}]`).length > 262_144) {
    return { ok: false, error: logError("LOG_INVALID_BATCH") };
  }
  if (!entries.every(validEntry)) return { ok: false, error: logError("LOG_INVALID_ENTRY") };
  const accepted = entries.map((entry): AcceptedEntry => {
    const out: AcceptedEntry = {
      timestamp: entry.timestamp,
      level: entry.level,
      source: entry.source,
      module: entry.module,
      event: entry.event,
      sessionId,
      metadata: toPlain(entry.metadata),
    };
    if (entry.operationId !== undefined) out.operationId = entry.operationId;
    return out;
  });
  return { ok: true, entries: accepted, dropped };
}

/** The native serialised size of one entry object as the page would send it (sessionId added). */
export function nativeEntryBytes(entry: unknown): number {
  const node = parseNlohmann(JSON.stringify(entry));
  const read = node ? readEntry(node) : undefined;
  if (!read) throw new Error("not a log entry");
  return encoder.encode(serializeEntry(read)).length;
}

// ---- The fake ---------------------------------------------------------------------------------

function createDiagnosticLog(): DiagnosticLogFake & { append: FakeHandler; finish: FakeHandler } {
  let failure: { error: unknown } | null = null;
  let held: Array<() => void> | null = null;
  const log = {
    entries: [] as AcceptedEntry[],
    batches: [] as string[][],
    refusals: [] as unknown[],
    frontendDropped: 0,
    finished: 0,
    sessionId: SESSION_ID,
    failWith(error: unknown) {
      failure = { error };
    },
    recover() {
      failure = null;
    },
    stall() {
      held ??= [];
    },
    resume() {
      const waiting = held ?? [];
      held = null;
      for (const release of waiting) release();
    },
    append(_args: unknown, call: FakeCall): unknown {
      const answer = () => {
        if (failure) throw failure.error;
        const verdict = judgeDiagnosticBatch(call.argsText, SESSION_ID);
        if (!verdict.ok) {
          log.refusals.push(verdict.error);
          throw verdict.error;
        }
        log.entries.push(...verdict.entries);
        log.batches.push(verdict.entries.map((entry) => entry.event));
        log.frontendDropped = verdict.dropped;
        return null;
      };
      if (!held) return answer();
      const queue = held;
      return new Promise((resolve, reject) => {
        queue.push(() => {
          try {
            resolve(answer());
          } catch (error) {
            reject(error);
          }
        });
      });
    },
    finish(): unknown {
      log.finished += 1;
      return null;
    },
  };
  return log;
}

function toArrayBuffer(bytes: ArrayBuffer | ArrayBufferView): ArrayBuffer {
  if (bytes instanceof ArrayBuffer) return bytes;
  const copy = new Uint8Array(bytes.byteLength);
  copy.set(new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength));
  return copy.buffer;
}

function isBytes(value: unknown): value is ArrayBuffer | ArrayBufferView {
  return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
}

/**
 * Installs the fake as `window.__QUORVEL_NATIVE__` (replacing an earlier fake). Commands without
 * a handler fail with the shell's "Command … not found"; `append_diagnostic_logs` and
 * `finish_diagnostic_shutdown` are answered by `log` unless replaced.
 */
export function installNativeFake(handlers: Record<string, FakeHandler> = {}): NativeFake {
  const calls: FakeCall[] = [];
  const table = new Map<string, FakeHandler>();
  const listeners = new Map<string, Map<number, (payload: string, event: string) => void>>();
  let nextListener = 1;
  const log = createDiagnosticLog();
  table.set("append_diagnostic_logs", log.append);
  table.set("finish_diagnostic_shutdown", log.finish);
  for (const [command, handler] of Object.entries(handlers)) table.set(command, handler);

  const run = async (command: string, argsText: string, binary: boolean): Promise<string | ArrayBuffer> => {
    const text = typeof argsText === "string" ? argsText : JSON.stringify(argsText ?? {});
    let args: unknown;
    try {
      args = JSON.parse(text);
    } catch {
      args = undefined;
    }
    const call: FakeCall = { command, argsText: text, args, binary };
    calls.push(call);
    // The shell reads the whole message as JSON first; a lone surrogate makes it unreadable.
    if (LONE_SURROGATE.test(text)) throw BRIDGE_REFUSED;
    const handler = table.get(command);
    if (!handler) throw unknownCommandText(command);
    const result = await handler(args, call);
    if (isBytes(result)) return toArrayBuffer(result);
    const json = JSON.stringify(result === undefined ? null : result);
    return binary ? encoder.encode(json).buffer : json;
  };

  const primitives = Object.freeze({
    call: (command: string, argsText: string) => run(command, argsText, false),
    fetchBinary: (command: string, argsText: string) =>
      run(command, argsText, true).then((result) =>
        result instanceof ArrayBuffer ? result : encoder.encode(result).buffer,
      ),
    listen: (event: string, handler: (payload: string, event: string) => void) => {
      const id = nextListener++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event)?.set(id, handler);
      return Promise.resolve(() => {
        listeners.get(event)?.delete(id);
      });
    },
  });
  Object.defineProperty(window, "__QUORVEL_NATIVE__", {
    value: primitives,
    configurable: true,
    writable: false,
  });

  const fake: NativeFake = {
    calls,
    log,
    handle(command, handler) {
      table.set(command, handler);
      return fake;
    },
    callsOf(command) {
      return calls.filter((call) => call.command === command);
    },
    emit(event, payload) {
      const text = JSON.stringify(payload === undefined ? null : payload);
      for (const handler of Array.from(listeners.get(event)?.values() ?? [])) {
        try {
          handler(text, event);
        } catch (error) {
          console.error(error);
        }
      }
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    uninstall() {
      if (window.__QUORVEL_NATIVE__ === primitives)
        delete (window as { __QUORVEL_NATIVE__?: unknown }).__QUORVEL_NATIVE__;
    },
  };
  return fake;
}
