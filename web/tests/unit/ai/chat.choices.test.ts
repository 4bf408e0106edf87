import { describe, expect, it } from "vitest";
import { isAssistantAvailable } from "@/ai/chat/availability";
import { drawSuggestions } from "@/ai/chat/suggestions";
import { nextVote } from "@/ai/chat/votes";

function seeded(seed: number): () => number {
  let state = seed;
  return () => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state / 2147483648;
  };
}

describe("suggested questions", () => {
  it.each([
    ["none given", [], 0],
    ["two given", ["a", "b"], 0],
    ["three with a repeat", ["a", "a", "b"], 0],
    ["three given", ["a", "b", "c"], 3],
    ["many given", ["a", "b", "c", "d", "e", "f"], 3],
  ])("%s", (_name, questions, count) => {
    for (let seed = 1; seed <= 20; seed++) {
      const drawn = drawSuggestions(questions, seeded(seed));
      expect(drawn).toHaveLength(count);
      expect(new Set(drawn).size).toBe(count);
      for (const question of drawn) expect(questions).toContain(question);
    }
  });

  it("draws differently with different seeds and reaches every question", () => {
    const seen = new Set<string>();
    for (let seed = 1; seed <= 50; seed++)
      for (const q of drawSuggestions(["a", "b", "c", "d", "e"], seeded(seed))) seen.add(q);
    expect(seen.size).toBe(5);
    expect(drawSuggestions(["a", "b", "c", "d"], () => 0.9999)).toEqual(["d", "c", "b"]);
  });
});

describe("votes", () => {
  it.each([
    [0, 1, 1],
    [1, 1, 0],
    [-1, 1, 1],
    [1, -1, -1],
    [-1, -1, 0],
    [undefined, -1, -1],
  ] as const)("from %s choosing %s gives %s", (current, chosen, result) => {
    expect(nextVote(current, chosen)).toBe(result);
  });
});

describe("the assistant's availability", () => {
  const guest = { signedIn: false, guest: true };
  it.each([
    ["nobody signed in", { signedIn: false, guest: false }, { format: "EPUB", hasSourceFile: true }, false],
    ["a guest with a stored EPUB", guest, { format: "EPUB", hasSourceFile: true }, true],
    ["a PDF with its file", guest, { format: "PDF", hasSourceFile: true }, false],
    ["a text book with its file", guest, { format: "TXT", hasSourceFile: true }, true],
    ["a text book without a file", guest, { format: "TXT", hasSourceFile: false }, false],
    ["an AZW3 from the service", guest, { format: "AZW3", hasSourceFile: false, sourceBookId: "b1" }, true],
    [
      "an EPUB made from a text file",
      guest,
      { format: "epub", hasSourceFile: false, sourceFileType: "txt" },
      false,
    ],
    [
      "an EPUB made from a text file, on the service",
      guest,
      { format: "EPUB", hasSourceFile: false, sourceFileType: "txt", sourceBookId: "b" },
      true,
    ],
    ["a MOBI of its own", { signedIn: true, guest: false }, { format: "MOBI", hasSourceFile: false }, true],
  ])("%s", (_name, user, book, available) => {
    expect(isAssistantAvailable(user, book)).toBe(available);
  });
});
