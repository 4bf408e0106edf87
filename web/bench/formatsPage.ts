// Page side of the format benchmarks: the in-book search matcher over a generated novel's section
// documents (made before timing) against indexOf over the same walked texts, in the same run.
import { textNodes, walkText } from "../src/engine/text";
import { matchTexts } from "../src/engine/search";

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;

function novel(sections: number, charsPerSection: number): Document[] {
  const words = ["the", "river", "café", "night", "Élan", "walked", "slowly", "under", "a", "grey", "sky"];
  let seed = 7;
  const next = () => (seed = (seed * 16807) % 2147483647);
  return Array.from({ length: sections }, (_, s) => {
    const paragraphs: string[] = [];
    let length = 0;
    while (length < charsPerSection) {
      const sentence = Array.from({ length: 12 }, () => words[next() % words.length]).join(" ") + ". ";
      paragraphs.push(`<p>${sentence.repeat(4)}</p>`);
      length += sentence.length * 4;
    }
    return new DOMParser().parseFromString(
      `<html lang="en"><body><h1>Chapter ${s}</h1>${paragraphs.join("")}</body></html>`,
      "text/html",
    );
  });
}

const api = {
  async search(query: string, options: { matchCase?: boolean; matchDiacritics?: boolean }, runs: number) {
    const docs = novel(60, 20_000);
    const characters = docs.reduce((n, d) => n + (d.body.textContent ?? "").length, 0);
    const matcherRuns: number[] = [];
    const firstResults: number[] = [];
    const baselineRuns: number[] = [];
    let found = 0;
    let baselineFound = 0;
    for (let run = 0; run <= runs; run++) {
      const start = performance.now();
      let first = 0;
      found = 0;
      for (const doc of docs)
        for (const _ of walkText(doc, matchTexts(query, "en", options))) {
          if (!found) first = performance.now() - start;
          found++;
        }
      const matcher = performance.now() - start;
      const baselineStart = performance.now();
      baselineFound = 0;
      const needle = options.matchCase ? query : query.toLowerCase();
      for (const doc of docs) {
        const text = textNodes(doc)
          .map((n) => n.nodeValue ?? "")
          .join("");
        const haystack = options.matchCase ? text : text.toLowerCase();
        for (let i = haystack.indexOf(needle); i >= 0; i = haystack.indexOf(needle, i + needle.length))
          baselineFound++;
      }
      const baseline = performance.now() - baselineStart;
      // The first run warms the engine's caches and is left out.
      if (run === 0) continue;
      matcherRuns.push(matcher);
      firstResults.push(first);
      baselineRuns.push(baseline);
    }
    return {
      characters,
      found,
      baselineFound,
      matcher: median(matcherRuns),
      firstResult: median(firstResults),
      baseline: median(baselineRuns),
    };
  },
};

Object.assign(window, { formatsBench: api });
