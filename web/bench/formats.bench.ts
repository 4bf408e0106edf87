// Format benchmarks in our binary (WebKitGTK), medians of five warm runs against a baseline of the
// same run: `view.search` to "done" over a generated novel of 1.2 million characters in 60
// sections (documents made before timing) against indexOf over the same walked texts, on the
// collator path (diacritics ignored) and on the plain path (case and diacritics matched), each run
// a batch of five of each (WebKit's clock ticks in milliseconds); a generated 5 MB HUFF/CDIC KF8
// book to its first "relocate" against decompressing the text records its first section needs,
// read in one go as the book reads them.
import { expect, it } from "vitest";
import { kf8File, type KF8Section } from "../tests/support/mobiWriter";
import { bundleTestPage } from "../tests/support/testBundle";
import { benchInOurBinary } from "./benchShell";

const RUNS = 5;
const { call } = benchInOurBinary(
  () => bundleTestPage("bench/formatsPage.ts", "FormatsBench"),
  "formatsBench",
);

interface SearchMeasure {
  characters: number;
  found: number;
  baselineFound: number;
  search: number;
  firstResult: number;
  baseline: number;
}

// The limits hold for a name's frequency; a word found every eleventh word is measured beside
// them, where making each result's range, CFI and excerpt outweighs finding it.
it.each([
  ["collator path (diacritics ignored), a name", "vellmore", {}, 10],
  [
    "plain path (case and diacritics matched), a name",
    "Vellmore",
    { matchCase: true, matchDiacritics: true },
    2,
  ],
  ["collator path, every eleventh word", "cafe", {}, null],
  ["plain path, every eleventh word", "café", { matchCase: true, matchDiacritics: true }, null],
] as const)("view.search on the %s", async (name, query, options, limit) => {
  const m = await call<SearchMeasure>("search", query, options, RUNS);
  const ratio = m.search / m.baseline;
  console.log(
    `view.search, ${name}: ${m.characters} characters, ${m.found} results; ${m.search.toFixed(1)} ms ` +
      `(first result ${m.firstResult.toFixed(2)} ms) against indexOf ${m.baseline.toFixed(1)} ms (${m.baselineFound} found): ` +
      `${ratio.toFixed(2)}x${limit ? ` (limit ${limit}x)` : ""}`,
  );
  expect(m.characters).toBeGreaterThan(1_150_000);
  expect(m.found).toBeGreaterThan(0);
  if (limit) expect(ratio).toBeLessThanOrEqual(limit);
});

// About 5 MB of text in 100 sections, coded with HUFF/CDIC.
function kf8Book(): { bytes: Uint8Array; firstSectionBytes: number } {
  let state = 11;
  const word = () => {
    state = (state * 1103515245 + 12345) & 0x7fffffff;
    return (state % 50_000).toString(36);
  };
  const paragraph = () => `<p>${Array.from({ length: 110 }, word).join(" ")}</p>`;
  const sections: KF8Section[] = Array.from({ length: 100 }, (_, i) => ({
    head: `<html xmlns="http://www.w3.org/1999/xhtml"><head><title>Chapter ${i}</title></head><body>`,
    fragments: Array.from({ length: 10 }, () => Array.from({ length: 10 }, paragraph).join("\n")),
    tail: "</body></html>",
  }));
  const size = (s: KF8Section) => new TextEncoder().encode(s.head + s.tail + s.fragments.join("")).length;
  return { bytes: kf8File({ sections, compression: 17480 }), firstSectionBytes: size(sections[0]!) };
}

it("a 5 MB HUFF/CDIC KF8 book to its first relocate", async () => {
  const { bytes, firstSectionBytes } = kf8Book();
  const m = await call<{ size: number; open: number; baseline: number }>(
    "kf8Open",
    Buffer.from(bytes).toString("base64"),
    firstSectionBytes,
    RUNS,
  );
  const ratio = m.open / m.baseline;
  console.log(
    `KF8 (HUFF/CDIC), ${(m.size / 1e6).toFixed(1)} MB file: first relocate ${m.open.toFixed(1)} ms against ` +
      `decompressing its first section's records ${m.baseline.toFixed(1)} ms: ${ratio.toFixed(2)}x (limit 3x)`,
  );
  expect(m.size).toBeGreaterThan(5_000_000);
  expect(ratio).toBeLessThanOrEqual(3);
});
