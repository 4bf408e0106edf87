// The paired upload pages' small rules: the six code boxes, the texts of the service's refusals,
// which codes end the session, and the size and speed texts of an entry.

export const CODE_LENGTH = 6;
export const CHUNK_SIZE = 1_048_576;

/** The digits of the six boxes ("" for an empty box) and the box that has the focus. */
export interface CodeBoxes {
  digits: readonly string[];
  focus: number;
}

export const emptyCode = (): CodeBoxes => ({ digits: Array<string>(CODE_LENGTH).fill(""), focus: 0 });

const lastBox = CODE_LENGTH - 1;

/** A box's new value after typing: only the last digit typed stays, and the focus moves on. */
export function typeInto(boxes: CodeBoxes, index: number, value: string): CodeBoxes {
  const digit = value.replace(/\D/g, "").slice(-1);
  if (!digit) return { digits: boxes.digits, focus: index };
  const digits = [...boxes.digits];
  digits[index] = digit;
  return { digits, focus: Math.min(index + 1, lastBox) };
}

/** Backspace or Delete: clears the box (or, when it is empty, the one before) and moves back. */
export function eraseAt(boxes: CodeBoxes, index: number): CodeBoxes {
  const digits = [...boxes.digits];
  const target = digits[index] ? index : Math.max(index - 1, 0);
  digits[target] = "";
  return { digits, focus: Math.max(index - 1, 0) };
}

/** Pasted text: its digits fill the boxes from `index` on. */
export function pasteInto(boxes: CodeBoxes, index: number, text: string): CodeBoxes {
  const pasted = text.replace(/\D/g, "").slice(0, CODE_LENGTH - index);
  if (!pasted) return { digits: boxes.digits, focus: index };
  const digits = [...boxes.digits];
  for (let k = 0; k < pasted.length; k++) digits[index + k] = pasted[k]!;
  return { digits, focus: Math.min(index + pasted.length, lastBox) };
}

/** The code when all six boxes hold a digit, else null. */
export function completeCode(boxes: CodeBoxes): string | null {
  const code = boxes.digits.join("");
  return /^\d{6}$/.test(code) ? code : null;
}

/** A service refusal as the envelope's code and `data.reason`. */
export interface Refusal {
  code: string;
  reason: string;
  message: string;
}

type EnvelopeLike = { code?: unknown; message?: unknown; data?: { reason?: unknown } | null };

/** The service's envelope of a failure: the rejection itself, or the body of an HTTP error. */
export function refusalOf(error: unknown): Refusal | null {
  if (typeof error !== "object" || error === null) return null;
  const body = (error as { response?: { data?: unknown } }).response?.data;
  const found =
    "code" in error ? error : typeof body === "object" && body !== null && "code" in body ? body : null;
  if (!found) return null;
  const envelope = found as EnvelopeLike;
  return {
    code: String(envelope.code),
    reason: String(envelope.data?.reason ?? ""),
    message: typeof envelope.message === "string" ? envelope.message : "",
  };
}

const PAIRING_REFUSED: Record<string, string> = {
  INVALID: "web_import_bind_invalid",
  EXPIRED: "web_import_bind_expired",
  USED: "web_import_bind_used",
  RATE_LIMITED: "web_import_bind_rate_limited",
};
const SESSION_UNUSABLE: Record<string, string> = {
  NOT_FOUND_OR_EXPIRED: "web_import_session_not_found_or_expired",
  CLOSED: "web_import_session_closed",
  ALREADY_BOUND: "web_import_session_already_bound",
};

/** What a failed pairing shows: a text key, or the failure's own message. */
export function bindFailureText(error: unknown): { key: string } | { text: string } {
  const refusal = refusalOf(error);
  if (refusal?.code === "260001")
    return { key: PAIRING_REFUSED[refusal.reason] ?? "web_import_bind_unavailable" };
  if (refusal?.code === "260002")
    return { key: SESSION_UNUSABLE[refusal.reason] ?? "web_import_session_unavailable" };
  const message = refusal?.message || (error instanceof Error ? error.message : "");
  return message ? { text: message } : { key: "web_import_connect_failed" };
}

/** Codes after which the pairing is gone: the page starts over with a new code. */
export function endsSession(error: unknown): boolean {
  const code = refusalOf(error)?.code;
  return code === "260002" || code === "260003";
}

/** The minutes of the connected notice, as the service's other clients show them. */
export const idleTimeText = (idleTimeoutSeconds: number): string =>
  `${Math.ceil(idleTimeoutSeconds / 60)}分钟`;

/** B, KB without decimals, MB with one, GB and TB with two. */
export function sizeText(bytes: number): string {
  const units: [string, number][] = [
    ["TB", 2],
    ["GB", 2],
    ["MB", 1],
    ["KB", 0],
  ];
  for (let i = 0; i < units.length; i++) {
    const scale = 1024 ** (units.length - i);
    if (bytes >= scale) return `${(bytes / scale).toFixed(units[i]![1])} ${units[i]![0]}`;
  }
  return `${Math.max(0, Math.round(bytes))} B`;
}

/** Bytes per second: "-" when not positive, B/s whole, KB/s without decimals, MB/s with two. */
export function speedText(bytesPerSecond: number): string {
  if (!Number.isFinite(bytesPerSecond) || bytesPerSecond <= 0) return "-";
  if (bytesPerSecond < 1024) return `${Math.round(bytesPerSecond)} B/s`;
  if (bytesPerSecond < 1024 * 1024) return `${(bytesPerSecond / 1024).toFixed(0)} KB/s`;
  return `${(bytesPerSecond / 1024 / 1024).toFixed(2)} MB/s`;
}

/** An entry's id: name, size, the time and a random part, so two choices never share one. */
export function entryId(name: string, size: number, now = Date.now()): string {
  const random = Array.from(crypto.getRandomValues(new Uint8Array(4)), (b) =>
    b.toString(16).padStart(2, "0"),
  ).join("");
  return `${name}_${size}_${now}_${random}`;
}
