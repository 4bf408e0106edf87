// The search states and the signals that move them. A signal that does not apply to the current
// state (a late event of a stopped stream) leaves it as it is.

export type SearchStatus =
  "idle" | "checking" | "searching" | "end" | "end_hidden" | "ai_searching" | "ai_end" | "ai_search_error";

export type SearchSignal =
  | "start"
  | "keywordQuery"
  | "keywordEnd"
  | "endShown"
  | "aiResult"
  | "aiEnd"
  | "streamError"
  | "stopKeyword"
  | "stopAi"
  | "back";

export const END_SHOWN_MS = 2_000;

const MOVES: Record<SearchSignal, { from: readonly SearchStatus[] | "any"; to: SearchStatus }> = {
  start: { from: "any", to: "checking" },
  keywordQuery: { from: ["checking"], to: "searching" },
  keywordEnd: { from: ["searching"], to: "end" },
  endShown: { from: ["end"], to: "end_hidden" },
  aiResult: { from: ["checking", "ai_searching"], to: "ai_searching" },
  aiEnd: { from: ["checking", "ai_searching"], to: "ai_end" },
  streamError: { from: ["checking", "searching", "ai_searching"], to: "ai_search_error" },
  stopKeyword: { from: ["searching", "end"], to: "end_hidden" },
  stopAi: { from: ["checking", "ai_searching", "ai_search_error"], to: "ai_end" },
  back: { from: "any", to: "idle" },
};

export function nextStatus(status: SearchStatus, signal: SearchSignal): SearchStatus {
  const move = MOVES[signal];
  return move.from === "any" || move.from.includes(status) ? move.to : status;
}

/** Whether a stop control shows, and which stream it stops. */
export function stopKindOf(status: SearchStatus): "keyword" | "ai" | null {
  if (status === "searching") return "keyword";
  if (status === "checking" || status === "ai_searching") return "ai";
  return null;
}
