// After an answer is stored, its cited passages are found in the book one after another (a pause
// between searches keeps the reader responsive): each found CFI is written into the source and the
// stored answer updated, so a later click goes straight to the place.
import type { ChatMessage } from "../chat/types";

export const LOCATE_PAUSE_MS = 2000;

export interface LocateDeps {
  /** The CFI of a passage in the open book, or "". */
  cfiOf: (passage: string) => Promise<string>;
  /** Stores and shows the answer with its sources as they now stand. */
  update: (answer: ChatMessage) => Promise<void>;
  wait: (ms: number) => Promise<void>;
  /** False once the panel has gone: the rest is left. */
  live?: () => boolean;
}

/** Finds the answer's cited sources in citation order; a search that fails leaves that source without CFI. */
export async function locateSources(answer: ChatMessage, deps: LocateDeps): Promise<ChatMessage> {
  const cited = Object.values(answer.sourceMap ?? {})
    .filter((source) => source.index !== -1)
    .sort((a, b) => a.index - b.index);
  let current = answer;
  for (const [at, source] of cited.entries()) {
    if (at > 0) await deps.wait(LOCATE_PAUSE_MS);
    if (deps.live && !deps.live()) break;
    const cfi = await deps.cfiOf(source.sources).catch(() => "");
    current = {
      ...current,
      sourceMap: { ...current.sourceMap, [source.sourceName]: { ...source, cfi } },
    };
    await deps.update(current);
  }
  return current;
}
