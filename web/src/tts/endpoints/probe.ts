// Latency probing: every candidate opens a WebSocket to its own token URL at once; the fastest
// open wins, unless the preferred candidate opened and is at most 300 ms slower.
import { discardSocket, type SpeechSocket, type WebSocketFactory } from "../engine/socketPort";

export const PROBE_TIMEOUT_MS = 3000;
export const PREFERENCE_MARGIN_MS = 300;
export const ALL_PROBES_FAILED = "All TTS endpoint probes failed";

export interface ProbeCandidate<K> {
  key: K;
  label: string;
  /** The candidate's WebSocket URL with a fresh token. */
  url(): Promise<string>;
}

export interface ProbeDeps {
  socketFactory: WebSocketFactory;
  now: () => number;
  /** Every socket the probe opens, so that a disconnect can close those still open. */
  track?: (socket: SpeechSocket) => () => void;
}

/** Milliseconds until the socket opened; the socket is closed at once. */
export async function probeCandidate<K>(candidate: ProbeCandidate<K>, deps: ProbeDeps): Promise<number> {
  const url = await candidate.url();
  const started = deps.now();
  const socket = deps.socketFactory(url);
  const untrack = deps.track?.(socket) ?? (() => undefined);
  try {
    return await new Promise<number>((resolve, reject) => {
      const timer = setTimeout(
        () => reject(new Error(`TTS ${candidate.label} probe timeout`)),
        PROBE_TIMEOUT_MS,
      );
      const fail = () => {
        clearTimeout(timer);
        reject(new Error(`TTS ${candidate.label} probe failed`));
      };
      socket.onopen = () => {
        clearTimeout(timer);
        resolve(deps.now() - started);
      };
      socket.onerror = fail;
      socket.onclose = fail;
    });
  } finally {
    untrack();
    discardSocket(socket);
  }
}

export interface ProbeOutcome<K> {
  key: K;
  elapsedMs: number;
}

/** Picks among probe results; `complete` says the candidates were the whole set. */
export function choosePreferred<K>(results: readonly ProbeOutcome<K>[], preferred: K, complete: boolean): K {
  const sorted = [...results].sort((a, b) => a.elapsedMs - b.elapsedMs);
  const fastest = sorted[0];
  if (!fastest) {
    if (complete) return preferred;
    throw new Error(ALL_PROBES_FAILED);
  }
  const own = sorted.find((result) => result.key === preferred);
  if (own && own.elapsedMs - fastest.elapsedMs <= PREFERENCE_MARGIN_MS) return preferred;
  return fastest.key;
}

export async function selectFastest<K>(
  candidates: readonly ProbeCandidate<K>[],
  preferred: K,
  complete: boolean,
  deps: ProbeDeps,
): Promise<K> {
  const settled = await Promise.allSettled(candidates.map((candidate) => probeCandidate(candidate, deps)));
  const results: ProbeOutcome<K>[] = [];
  settled.forEach((outcome, index) => {
    const candidate = candidates[index];
    if (candidate && outcome.status === "fulfilled")
      results.push({ key: candidate.key, elapsedMs: outcome.value });
  });
  return choosePreferred(results, preferred, complete);
}
