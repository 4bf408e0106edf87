// Business exceptions are recorded in the session log only (the desktop program sends no remote
// exception report), and the one normal form of an error for reports.
import { logger } from "@/log";

export const BUSINESS_EXCEPTION_TYPES: readonly string[] = Object.freeze([
  "SOUND_STUTTERING",
  "CLONE_FAILED",
  "TTS_FAILED",
  "TTS_ENDPOINT_CIRCUIT_OPEN",
  "REQ_FAILED",
  "OPEN_BOOK_FAILED",
  "LOGIN_FAILED",
  "HTMLBOOK_FETCH_FAILED",
  "HTMLBOOK_PARSE_FAILED",
]);

const EVENT_TYPE = /^[A-Z_]{1,64}$/;

/** Records "app.business_exception" {eventType, errorCode (numbers only)}; resolves false. */
export function reportBusinessException(eventType: string, value?: unknown): Promise<boolean> {
  const metadata: Record<string, unknown> = {
    eventType: typeof eventType === "string" && EVENT_TYPE.test(eventType) ? eventType : "UNKNOWN",
  };
  const errorCode =
    typeof value === "object" && value !== null ? (value as { errorCode?: unknown }).errorCode : undefined;
  if (typeof errorCode === "number") metadata.errorCode = errorCode;
  logger.error("app.business_exception", metadata);
  return Promise.resolve(false);
}

export interface NormalizedError {
  errorCode: number | string;
  errorMsg: string;
}

type Bag = Record<string, unknown>;

function bag(value: unknown): Bag | undefined {
  return typeof value === "object" && value !== null ? (value as Bag) : undefined;
}

function present(value: unknown): boolean {
  return value !== undefined && value !== null && value !== "";
}

function first(candidates: readonly unknown[]): unknown {
  return candidates.find(present);
}

/** {errorCode, errorMsg} from the error itself, then its response's data, then its response. */
export function normalizeError(error: unknown): NormalizedError {
  const own = bag(error);
  const response = bag(own?.response);
  const data = bag(response?.data);
  const code = first([own?.errorCode, own?.code, own?.status, data?.errorCode, data?.code, response?.status]);
  const message = first([
    own?.errorMsg,
    own?.message,
    own?.msg,
    own?.reason,
    data?.errorMsg,
    data?.message,
    data?.msg,
  ]);
  return {
    errorCode: code === undefined ? "UNKNOWN" : typeof code === "number" ? code : String(code),
    errorMsg: message === undefined ? "Unknown error" : String(message),
  };
}
