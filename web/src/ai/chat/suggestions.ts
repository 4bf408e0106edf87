// Suggested questions: three distinct guide questions drawn at random. Fewer than three gives
// none: the panel never offers stand-in questions of its own.
export const SUGGESTION_COUNT = 3;
export const SUGGESTION_DELAY_MS = 500;

export function drawSuggestions(questions: readonly string[], random: () => number = Math.random): string[] {
  const pool = [...new Set(questions.filter((question) => question.trim() !== ""))];
  if (pool.length < SUGGESTION_COUNT) return [];
  const drawn: string[] = [];
  while (drawn.length < SUGGESTION_COUNT) {
    const at = Math.min(pool.length - 1, Math.floor(random() * pool.length));
    drawn.push(pool.splice(at, 1)[0]!);
  }
  return drawn;
}

/** A drawn placeholder prompt key from one of the two lists. */
export function drawPrompt(keys: readonly string[], random: () => number = Math.random): string {
  return keys[Math.min(keys.length - 1, Math.floor(random() * keys.length))] ?? "";
}
