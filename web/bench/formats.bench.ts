// Format benchmarks in our binary (WebKitGTK), medians of five warm runs against a baseline of the
// same run: `view.search` to "done" over a generated novel of 1.2 million characters in 60
// sections (documents made before timing) against indexOf over the same walked texts, on the
// collator path (diacritics ignored) and on the plain path (case and diacritics matched).
import { afterAll, beforeAll, expect, it } from "vitest";
import { AppHome, ShellApp } from "../tests/support/shell";
import { bundleTestPage, callPage } from "../tests/support/testBundle";

const RUNS = 5;
let home: AppHome;
let app: ShellApp;

beforeAll(async () => {
  const bundle = await bundleTestPage("bench/formatsPage.ts", "FormatsBench");
  home = new AppHome();
  app = await ShellApp.launch(home);
  await app.session.setTimeouts({ script: 600_000 });
  await app.session.execute(bundle);
});

afterAll(async () => {
  await app?.stop();
  home?.remove();
});

const call = <T>(name: string, ...args: unknown[]): Promise<T> =>
  callPage<T>(app.session, "formatsBench", name, args);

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
