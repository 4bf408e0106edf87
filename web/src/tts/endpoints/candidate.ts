// A reliability-check candidate: a fresh connection that must open within 3 s and, once text
// may be sent, return the remaining text's first complete sentence within 5 s. Every response
// is kept, so that an adopted candidate's sentences are not lost.
import { logger } from "@/log";
import {
  parseResponse,
  SUCCESS_CODE,
  type SynthesisRequest,
  type SynthesisResponse,
} from "../engine/messages";
import { discardSocket, type SpeechSocket, type WebSocketFactory } from "../engine/socketPort";
import type { ProbeCandidate } from "./probe";

export const CANDIDATE_OPEN_TIMEOUT_MS = 3000;
export const CANDIDATE_SENTENCE_TIMEOUT_MS = 5000;

export interface CandidateResult<K> {
  key: K;
  socket: SpeechSocket;
  responses: SynthesisResponse[];
  firstSentenceMs: number;
}

export interface CandidateDeps {
  socketFactory: WebSocketFactory;
  now: () => number;
  waitForSubmission: (signal?: AbortSignal) => Promise<void>;
  track: (socket: SpeechSocket) => () => void;
}

/** " businessCode=…; businessMessage=…; traceId=…" from a JSON close reason; "" otherwise. */
export function closeReasonDetails(reason: string): string {
  let value: unknown;
  try {
    value = JSON.parse(reason);
  } catch {
    return "";
  }
  if (typeof value !== "object" || value === null) return "";
  const record = value as Record<string, unknown>;
  const text = (entry: unknown) =>
    typeof entry === "string" || typeof entry === "number" ? String(entry) : "";
  const parts: string[] = [];
  if (text(record.code)) parts.push(`businessCode=${text(record.code)}`);
  const message = text(record.msg) || text(record.message);
  if (message) parts.push(`businessMessage=${message}`);
  if (text(record.traceId)) parts.push(`traceId=${text(record.traceId)}`);
  return parts.map((part) => `; ${part}`).join("");
}

const CAUSES: readonly [RegExp, string][] = [
  [/鉴权|auth|token/i, "token invalid or not matching the path"],
  [/businessCode=|closeCode=4\d{3}/, "the server closed for business reasons"],
  [/first sentence timeout/, "node overloaded or voice unavailable"],
  [/connection timeout/, "handshake time-out (network, DNS, firewall)"],
  [/connection failed|response failed/, "network or TLS instability"],
  [/TTS API error/, "business error of the service"],
];

export function likelyCause(message: string): string {
  return CAUSES.find(([pattern]) => pattern.test(message))?.[1] ?? "unknown";
}

export async function testCandidateWithText<K>(
  candidate: ProbeCandidate<K>,
  request: SynthesisRequest,
  signal: AbortSignal | undefined,
  deps: CandidateDeps,
): Promise<CandidateResult<K>> {
  const url = await candidate.url();
  const socket = deps.socketFactory(url);
  const untrack = deps.track(socket);
  const label = candidate.label;
  try {
    return await new Promise<CandidateResult<K>>((resolve, reject) => {
      const responses: SynthesisResponse[] = [];
      let sentAt = 0;
      let sentenceTimer: ReturnType<typeof setTimeout> | undefined;
      let settled = false;
      const fail = (message: string) => {
        if (settled) return;
        settled = true;
        clearTimeout(openTimer);
        clearTimeout(sentenceTimer);
        signal?.removeEventListener("abort", aborted);
        discardSocket(socket);
        reject(new Error(message));
      };
      const aborted = () => fail(`TTS ${label} candidate aborted`);
      const openTimer = setTimeout(
        () => fail(`TTS ${label} candidate connection timeout`),
        CANDIDATE_OPEN_TIMEOUT_MS,
      );
      signal?.addEventListener("abort", aborted, { once: true });
      socket.onerror = () => fail(`TTS ${label} candidate connection failed`);
      socket.onclose = (event) =>
        fail(
          `TTS ${label} candidate connection closed; closeCode=${event.code}; wasClean=${event.wasClean}` +
            closeReasonDetails(String(event.reason ?? "")),
        );
      socket.onopen = () => {
        clearTimeout(openTimer);
        deps.waitForSubmission(signal).then(
          () => {
            if (settled) return;
            sentAt = deps.now();
            sentenceTimer = setTimeout(
              () => fail(`TTS ${label} candidate first sentence timeout`),
              CANDIDATE_SENTENCE_TIMEOUT_MS,
            );
            try {
              socket.send(JSON.stringify(request));
            } catch {
              fail(`TTS ${label} candidate connection failed`);
            }
          },
          () => fail(`TTS ${label} candidate aborted`),
        );
      };
      socket.onmessage = (event) => {
        let message: SynthesisResponse;
        try {
          message = parseResponse(event.data);
        } catch {
          return fail(`TTS ${label} candidate response failed`);
        }
        responses.push(message);
        if (message.code !== SUCCESS_CODE) {
          return fail(`TTS API error: ${String(message.code)} - ${String(message.msg ?? "")}`);
        }
        if (settled || message.data?.textLastPkg !== 1) return;
        settled = true;
        clearTimeout(sentenceTimer);
        signal?.removeEventListener("abort", aborted);
        resolve({ key: candidate.key, socket, responses, firstSentenceMs: deps.now() - sentAt });
      };
    });
  } catch (error) {
    const message = (error as Error).message;
    logger.warn("tts.endpoint.candidate_failed", { label, cause: likelyCause(message), reason: message });
    throw error;
  } finally {
    untrack();
  }
}
