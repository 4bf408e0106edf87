// Log entries as the native session log takes them (src/diagnostics/batch.cpp): the
// entry record, its levels, the rules that make every queued entry valid, and its size as the
// native side counts it.
import { cutText, redactText, sanitizeValue, wellFormed } from "./redact";

export type LogLevel = "debug" | "info" | "warn" | "error";
export type LogThreshold = LogLevel | "silent";

export const LEVEL_WEIGHT: Readonly<Record<LogLevel, number>> = { debug: 10, info: 20, warn: 30, error: 40 };

/** True when an entry of `level` passes `threshold` ("silent" admits nothing). */
export function passes(level: LogLevel, threshold: LogThreshold): boolean {
  return threshold !== "silent" && LEVEL_WEIGHT[level] >= LEVEL_WEIGHT[threshold];
}

/** One entry of `append_diagnostic_logs`, members in this order. */
export interface LogEntry {
  timestamp: string;
  level: LogLevel;
  source: "frontend";
  module: string;
  event: string;
  operationId?: string;
  metadata: Record<string, unknown>;
}

/** Native limits (src/diagnostics/batch.h). */
export const MAX_NAME_CHARACTERS = 128;
export const MAX_ENTRY_BYTES = 8192;
export const MAX_BATCH_BYTES = 262_144;
export const MAX_BATCH_ENTRIES = 1024;

const HYPHENATED_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const PLAIN_UUID = /^[0-9a-f]{32}$/i;

/** A UUID as the native side reads one (support::Uuid::parse): 32 hex digits, hyphenated or not,
 * optionally in braces or after "urn:uuid:". */
export function isUuid(text: string): boolean {
  if (text.length === 38 && text.startsWith("{") && text.endsWith("}"))
    return HYPHENATED_UUID.test(text.slice(1, 37));
  if (text.length === 45 && text.slice(0, 9).toLowerCase() === "urn:uuid:")
    return HYPHENATED_UUID.test(text.slice(9));
  return HYPHENATED_UUID.test(text) || PLAIN_UUID.test(text);
}

const NAME_OUTSIDE = /[^A-Za-z0-9._-]/gu;

/** A module or event name the native side accepts: 1 to 128 characters of A–Z, a–z, 0–9, ".",
 * "_" and "-"; every other character (a code point) becomes "_"; empty becomes `fallback`. */
export function validName(name: string, fallback: string): string {
  const replaced = wellFormed(String(name)).replace(NAME_OUTSIDE, "_");
  const cut = replaced.slice(0, MAX_NAME_CHARACTERS);
  return cut.length > 0 ? cut : fallback;
}

/** The event name of an entry: redacted, then made valid. */
export function eventName(name: string): string {
  return validName(redactText(String(name)), "unnamed");
}

/** The module of an event name: its part before the first ".". */
export function moduleOf(event: string): string {
  const dot = event.indexOf(".");
  return validName(dot < 0 ? event : event.slice(0, dot), "app");
}

function isPlainRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** An entry for the logger: now, the level, the redacted event, its module, the metadata's text
 * `operationId` (when a UUID) and the sanitised metadata (which keeps its own `operationId`). */
export function makeEntry(level: LogLevel, name: string, metadata?: unknown): LogEntry {
  const event = eventName(name);
  const sanitized = metadata === undefined || metadata === null ? {} : sanitizeValue(metadata);
  const entry: LogEntry = {
    timestamp: new Date().toISOString(),
    level,
    source: "frontend",
    module: moduleOf(event),
    event,
    metadata: isPlainRecord(sanitized) ? sanitized : { value: sanitized },
  };
  const operationId = isPlainRecord(metadata) ? readOperationId(metadata) : undefined;
  if (operationId !== undefined) entry.operationId = operationId;
  return entry;
}

function readOperationId(metadata: Record<string, unknown>): string | undefined {
  try {
    const value = metadata.operationId;
    return typeof value === "string" && isUuid(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

const LEVELS: readonly LogLevel[] = ["debug", "info", "warn", "error"];
const RFC3339_UTC = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?Z$/;

/** The entry with every member made valid for the native side (names, level, source,
 * timestamp, operation id, metadata object). */
export function normalizeEntry(entry: LogEntry): LogEntry {
  const event = validName(typeof entry.event === "string" ? entry.event : "", "unnamed");
  const timestamp =
    typeof entry.timestamp === "string" &&
    RFC3339_UTC.test(entry.timestamp) &&
    !Number.isNaN(Date.parse(entry.timestamp))
      ? entry.timestamp
      : new Date().toISOString();
  const out: LogEntry = {
    timestamp,
    level: LEVELS.includes(entry.level) ? entry.level : "info",
    source: "frontend",
    module: validName(typeof entry.module === "string" ? entry.module : "", moduleOf(event)),
    event,
    metadata: isPlainRecord(entry.metadata) ? entry.metadata : {},
  };
  if (typeof entry.operationId === "string" && isUuid(entry.operationId)) out.operationId = entry.operationId;
  return out;
}

/** The replacement of an entry that is too large: event cut, metadata {truncated: true}. */
export function truncatedEntry(entry: LogEntry): LogEntry {
  const out: LogEntry = {
    ...entry,
    event: cutText(entry.event, MAX_NAME_CHARACTERS),
    metadata: { truncated: true },
  };
  return out;
}

// ---- Sizes as the native side counts them ---------------------------------------------------

function utf8Length(text: string): number {
  let bytes = 0;
  for (let index = 0; index < text.length; index += 1) {
    const unit = text.charCodeAt(index);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && index + 1 < text.length) {
      const next = text.charCodeAt(index + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        index += 1;
      } else bytes += 3;
    } else bytes += 3;
  }
  return bytes;
}

const INT64_MIN = -(2n ** 63n);
const UINT64_MAX = 2n ** 64n - 1n;

/**
 * How many bytes nlohmann::json writes for the number it reads from JavaScript's text of `x`:
 * integer texts within 64 bits unchanged; anything else as a double, in its own format ("1.5",
 * "100.0", "1e-07", "1.8446744073709552e+19"). Its shortest-digit search may take one digit
 * more than JavaScript's, so a double is allowed one byte more.
 */
export function nativeNumberBytes(x: number): number {
  const text = JSON.stringify(x);
  if (!/[.eE]/.test(text)) {
    const value = BigInt(text);
    if (value >= INT64_MIN && value <= UINT64_MAX) return text.length;
  }
  const sign = x < 0 ? 1 : 0;
  const [mantissa = "0", exponent = "0"] = Math.abs(x).toExponential().split("e");
  const k = mantissa.replace(".", "").length;
  const n = Number(exponent) + 1;
  let length: number;
  if (k <= n && n <= 15) length = n + 2;
  else if (0 < n && n <= 15) length = k + 1;
  else if (-4 < n && n <= 0) length = 2 - n + k;
  else {
    const e = Math.abs(n - 1);
    length = (k === 1 ? 1 : k + 1) + 2 + (e < 100 ? 2 : 3);
  }
  return sign + length + 1;
}

/** An entry's JSON text as sent (lone surrogates replaced) and its size as the native side
 * counts it: its serialised line with the `sessionId` member it adds (empty on arrival). */
export interface WireEntry {
  text: string;
  nativeBytes: number;
}

const SESSION_ID_MEMBER = ',"sessionId":""';

function writeValue(value: unknown, out: string[], adjust: { bytes: number }): void {
  switch (typeof value) {
    case "string":
      out.push(JSON.stringify(wellFormed(value)));
      return;
    case "number":
      if (!Number.isFinite(value)) {
        out.push("null");
        return;
      }
      {
        const text = JSON.stringify(value);
        out.push(text);
        adjust.bytes += nativeNumberBytes(value) - text.length;
      }
      return;
    case "boolean":
      out.push(value ? "true" : "false");
      return;
    case "bigint":
      out.push(JSON.stringify(value.toString()));
      return;
    case "object":
      break;
    default:
      out.push("null");
      return;
  }
  if (value === null) {
    out.push("null");
    return;
  }
  if (Array.isArray(value)) {
    out.push("[");
    value.forEach((element, index) => {
      if (index > 0) out.push(",");
      writeValue(
        element === undefined || typeof element === "function" || typeof element === "symbol"
          ? null
          : element,
        out,
        adjust,
      );
    });
    out.push("]");
    return;
  }
  out.push("{");
  let first = true;
  for (const [key, element] of Object.entries(value as Record<string, unknown>)) {
    if (element === undefined || typeof element === "function" || typeof element === "symbol") continue;
    if (!first) out.push(",");
    first = false;
    out.push(JSON.stringify(wellFormed(key)), ":");
    writeValue(element, out, adjust);
  }
  out.push("}");
}

/** The wire text and native size of a (normalised) entry. */
export function wireEntry(entry: LogEntry): WireEntry {
  const out: string[] = [];
  const adjust = { bytes: 0 };
  const head = (name: string, value: string) =>
    `${JSON.stringify(name)}:${JSON.stringify(wellFormed(value))}`;
  out.push(
    "{",
    head("timestamp", entry.timestamp),
    ",",
    head("level", entry.level),
    ",",
    head("source", entry.source),
    ",",
    head("module", entry.module),
    ",",
    head("event", entry.event),
  );
  if (entry.operationId !== undefined) out.push(",", head("operationId", entry.operationId));
  out.push(',"metadata":');
  writeValue(entry.metadata, out, adjust);
  out.push("}");
  const text = out.join("");
  return { text, nativeBytes: utf8Length(text) + SESSION_ID_MEMBER.length + adjust.bytes };
}
