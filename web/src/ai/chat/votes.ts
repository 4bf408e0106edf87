export type Vote = -1 | 0 | 1;

/** Choosing the current vote again takes it back. */
export function nextVote(current: number | undefined, chosen: 1 | -1): Vote {
  return current === chosen ? 0 : chosen;
}
