// The ask request: the question, its context and history go to the service, which answers with an
// event stream (or one JSON object). The token and device headers come from the shell's request
// context, so none are built here; accepting an event stream spares the request the page's time limit.
import { authenticatedFetch } from "@/services/authenticatedFetch";
import { apiBase } from "@/services/config";
import { httpClient, type Envelope, type HttpClient } from "@/services/httpClient";
import { answerOutcome, applyEvent, emptyAnswer, type AnswerOutcome, type AnswerState } from "./events";
import type { HistoryEntry } from "./history";
import { readChatStream } from "./stream";

export const ASK_PATH = `${apiBase}/reading/chats`;
export const ASK_ACCEPT = "text/event-stream, application/json";

// Events that arrive together are folded in slices: once a slice took this long, other tasks (a
// frame, the shown answer's update) run before the next event.
const SLICE_MS = 16;
const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export type AskMode = "NORMAL" | "DEEP_SOURCE_INDEX";

export interface AskRequest {
  bookId: string;
  mode: AskMode;
  title: string;
  author: string;
  question: string;
  sessionId: string;
  sequenceId: string;
  reference: string | null;
  referenceExtends: string | null;
  history: HistoryEntry[];
}

export interface AskOptions {
  signal?: AbortSignal;
  /** Called with the answer after every event. */
  onUpdate?: (answer: AnswerState) => void;
  fetch?: typeof authenticatedFetch;
}

export type AskResult = { answer: AnswerState; outcome: AnswerOutcome | { kind: "aborted" } };

/** Streams one answer; a user abort ends as "aborted", every other failure as "failed". */
export async function askQuestion(request: AskRequest, options: AskOptions = {}): Promise<AskResult> {
  const send = options.fetch ?? authenticatedFetch;
  let answer = emptyAnswer();
  try {
    const response = await send(ASK_PATH, {
      method: "POST",
      headers: { "Content-Type": "application/json", Accept: ASK_ACCEPT },
      body: JSON.stringify(request),
      signal: options.signal,
    });
    let slice = performance.now();
    for await (const event of readChatStream(response)) {
      answer = applyEvent(answer, event);
      options.onUpdate?.(answer);
      if (performance.now() - slice >= SLICE_MS) {
        await nextTask();
        slice = performance.now();
      }
    }
  } catch (error) {
    if (options.signal?.aborted) return { answer, outcome: { kind: "aborted" } };
    return {
      answer,
      outcome: { kind: "failed", error: error instanceof Error ? error.message : String(error) },
    };
  }
  if (options.signal?.aborted) return { answer, outcome: { kind: "aborted" } };
  return { answer, outcome: answerOutcome(answer) };
}

export interface GuideQuestionRequest {
  bookId: string;
  md5: string;
  title: string;
  author: string;
  /** The labels of the top-level contents entries joined by ",". */
  toc: string;
}

export interface ChatApi {
  /** The book's guide questions; any failure gives none. */
  guideQuestions(request: GuideQuestionRequest): Promise<string[]>;
  vote(sessionId: string, sequenceId: string, vote: number): Promise<unknown>;
}

export function chatApi(client: HttpClient = httpClient): ChatApi {
  const quiet = { skipGlobalBusinessError: true } as const;
  return {
    guideQuestions: async (request) => {
      try {
        const envelope = await client.post<Envelope<unknown>>(`${ASK_PATH}/guideQuestion`, request, quiet);
        const data = envelope?.data;
        return Array.isArray(data) ? data.filter((item): item is string => typeof item === "string") : [];
      } catch {
        return [];
      }
    },
    vote: (sessionId, sequenceId, vote) =>
      client.post(`${ASK_PATH}/vote`, { sessionId, sequenceId, vote }, quiet),
  };
}
