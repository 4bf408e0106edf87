// The ask answer's events folded into one answer, and the rules that decide how the stream ended.
import { logger } from "@/log";
import { rewriteCitations, type SourceMap } from "./citations";
import type { ChatStreamEvent } from "./stream";

export const DAILY_LIMIT_CODE = "100003";
export const DAILY_LIMIT_ERROR = "Daily max request limit reached";

export interface AnswerState {
  raw: string;
  /** The raw text with its citations rewritten, as shown. */
  content: string;
  sources: SourceMap;
  sessionId: string | null;
  sequenceId: string | null;
  chunks: number;
  errors: string[];
  /** The message of the first event with a non-zero `code`. */
  failure: string | null;
  /** The loading state is over (ERROR or END). */
  ended: boolean;
}

export function emptyAnswer(): AnswerState {
  return {
    raw: "",
    content: "",
    sources: {},
    sessionId: null,
    sequenceId: null,
    chunks: 0,
    errors: [],
    failure: null,
    ended: false,
  };
}

function record(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : null;
}

function jsonRecord(value: unknown): Record<string, unknown> | null {
  return typeof value === "string" ? record(JSON.parse(value)) : record(value);
}

function text(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

function applyChunk(state: AnswerState, data: Record<string, unknown>): AnswerState {
  const piece = text(data.data) ?? "";
  const raw = state.raw + piece;
  const { content, sources } = rewriteCitations(raw, state.sources);
  return {
    ...state,
    raw,
    content,
    sources,
    chunks: state.chunks + 1,
    sessionId: state.sessionId ?? text(data.sessionId),
    sequenceId: state.sequenceId ?? text(data.sequenceId),
  };
}

function applySource(state: AnswerState, data: Record<string, unknown>): AnswerState {
  const inner = jsonRecord(data.data);
  const id = text(inner?.contentId);
  if (!inner || !id || !/^[A-Za-z0-9]{4}$/.test(id)) throw new Error("source without a valid contentId");
  if (state.sources[id]) return state;
  const sources = {
    ...state.sources,
    [id]: { index: -1, sourceName: id, sources: text(inner.content) ?? "" },
  };
  return { ...state, ...rewriteCitations(state.raw, sources) };
}

function applyKnown(state: AnswerState, event: ChatStreamEvent): AnswerState {
  const code = event.code;
  if (code !== undefined && code !== 0 && code !== "0" && state.failure === null)
    return { ...state, failure: text(event.message) ?? String(code), ended: true };
  switch (event.event) {
    case "AI_ANSWER_CHUNK":
      return applyChunk(state, jsonRecord(event.data) ?? {});
    case "AI_ANSWER_SOURCE_INDEX":
      return applySource(state, jsonRecord(event.data) ?? {});
    case "ERROR":
      return { ...state, errors: [...state.errors, text(event.data) ?? ""], ended: true };
    case "END":
      return { ...state, ended: true };
    default:
      return state;
  }
}

/** The answer after one event; an event that cannot be read is logged and leaves it as it was. */
export function applyEvent(state: AnswerState, event: ChatStreamEvent): AnswerState {
  try {
    return applyKnown(state, event);
  } catch (error) {
    logger.warn("ai chat event skipped", { event: String(event.event ?? ""), error: String(error) });
    return state;
  }
}

export type AnswerOutcome =
  | { kind: "dailyLimit"; error: string }
  | { kind: "failed"; error: string }
  | { kind: "answered" }
  | { kind: "noAnswer" };

/** How a finished stream ends: the daily limit, a failure, an answer to store, or nothing to store. */
export function answerOutcome(state: AnswerState): AnswerOutcome {
  if (state.errors.includes(DAILY_LIMIT_CODE)) return { kind: "dailyLimit", error: DAILY_LIMIT_ERROR };
  if (state.errors.length > 0) return { kind: "failed", error: state.errors[0]! };
  if (state.failure !== null) return { kind: "failed", error: state.failure };
  return state.chunks > 0 ? { kind: "answered" } : { kind: "noAnswer" };
}
