// A generated novel for the search benchmarks: section documents made before timing, and a book
// whose sections hand them out.
import type { Book } from "../src/engine/types";

// Sentences of common words; every `nameEvery`-th sentence names "Vellmore" (a name, as one
// searches for in a novel) and every sentence may hold "café" (one word in eleven: far more often
// than a search finds a word).
export function novel(sections: number, charsPerSection: number, nameEvery: number): Document[] {
  const words = ["the", "river", "café", "night", "Élan", "walked", "slowly", "under", "a", "grey", "sky"];
  let seed = 7;
  let sentences = 0;
  const next = () => (seed = (seed * 16807) % 2147483647);
  return Array.from({ length: sections }, (_, s) => {
    const paragraphs: string[] = [];
    let length = 0;
    while (length < charsPerSection) {
      const run: string[] = [];
      for (let k = 0; k < 4; k++) {
        const sentence = Array.from({ length: 12 }, () => words[next() % words.length]);
        if (++sentences % nameEvery === 0) sentence[5] = "Vellmore";
        run.push(sentence.join(" ") + ". ");
      }
      const text = run.join("");
      paragraphs.push(`<p>${text}</p>`);
      length += text.length;
    }
    return new DOMParser().parseFromString(
      `<html lang="en"><body><h1>Chapter ${s}</h1>${paragraphs.join("")}</body></html>`,
      "text/html",
    );
  });
}

// A book whose sections hand out the documents made before timing.
export const bookOf = (docs: Document[]): Book => ({
  sections: docs.map((doc, i) => ({
    id: String(i),
    load: () => "about:blank",
    createDocument: async () => doc,
    size: 1,
  })),
  metadata: { language: "en" },
  resolveHref: () => null,
  isExternal: () => false,
  getCover: async () => null,
  destroy() {},
});
