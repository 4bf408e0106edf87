// The conversation sent with a question: the newest complete turns, oldest first.
import { stripCitations } from "./citations";
import type { ChatMessage } from "./types";

export const HISTORY_TURNS = 10;

export type HistoryEntry =
  | { question: string; reference: string | null; answer: string }
  | { type: "PODCAST"; podcastId: string; question: string; answer: "" };

interface Turn {
  question?: string;
  reference?: string | null;
  answer?: string;
  podcastId?: string | null;
}

function isPodcast(message: ChatMessage): boolean {
  return Boolean(message.podcast) || Boolean(message.podcastLocalId);
}

function complete(turn: Turn): boolean {
  if (turn.podcastId !== undefined) return Boolean(turn.podcastId);
  return turn.question !== undefined && turn.answer !== undefined;
}

function entry(turn: Turn): HistoryEntry {
  if (turn.podcastId !== undefined)
    return { type: "PODCAST", podcastId: turn.podcastId ?? "", question: turn.question ?? "", answer: "" };
  return { question: turn.question ?? "", reference: turn.reference ?? null, answer: turn.answer ?? "" };
}

/** `podcastQuestion` is the translated text that stands for a podcast of the conversation. */
export function buildHistory(messages: readonly ChatMessage[], podcastQuestion: string): HistoryEntry[] {
  const turns = new Map<string, Turn>();
  const podcastSequences = new Set<string>();
  const all = () => [...turns.values()];
  for (let at = messages.length - 1; at >= 0; at--) {
    if (turns.size >= HISTORY_TURNS && all().every(complete)) break;
    const message = messages[at]!;
    if (isPodcast(message)) {
      podcastSequences.add(message.sequenceId);
      const key = `podcast:${message.podcastLocalId ?? message.localId ?? at}`;
      turns.set(key, { question: podcastQuestion, podcastId: message.podcast?.podcastId ?? null });
      continue;
    }
    if (podcastSequences.has(message.sequenceId)) continue;
    const turn = turns.get(message.sequenceId) ?? {};
    if (message.role === "user") {
      turn.question = stripCitations(message.content);
      turn.reference = message.reference ?? null;
    } else if (message.role === "assistant") {
      turn.answer = stripCitations(message.content);
    } else continue;
    turns.set(message.sequenceId, turn);
  }
  // Turns were collected newest first.
  return all().filter(complete).slice(0, HISTORY_TURNS).reverse().map(entry);
}
