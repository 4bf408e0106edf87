// Format benchmarks in our binary (WebKitGTK), medians of five warm runs against a baseline of the
// same run: the in-book search matcher over a generated novel of 1.2 million characters in 60
// sections (documents made before timing) against indexOf over the same walked texts, on the
// collator path (diacritics ignored) and on the plain path (case and diacritics matched).
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { build } from "vite";
import { afterAll, beforeAll, expect, it } from "vitest";
import { AppHome, ShellApp } from "../tests/support/shell";

const webRoot = resolve(import.meta.dirname, "..");
const RUNS = 5;
let home: AppHome;
let app: ShellApp;
let outDir: string;

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), "formats-bench-"));
  await build({
    configFile: false,
    root: webRoot,
    logLevel: "error",
    build: {
      outDir,
      target: "es2022",
      lib: {
        entry: join(webRoot, "bench/formatsPage.ts"),
        formats: ["iife"],
        name: "FormatsBench",
        fileName: () => "bench.js",
      },
    },
  });
  home = new AppHome();
  app = await ShellApp.launch(home);
  await app.session.setTimeouts({ script: 600_000 });
  await app.session.execute(readFileSync(join(outDir, "bench.js"), "utf8"));
});

afterAll(async () => {
  await app?.stop();
  home?.remove();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

async function call<T>(name: string, ...args: unknown[]): Promise<T> {
  const answer = await app.session.executeAsync<{ value?: T; error?: string }>(
    `window.formatsBench[arguments[0]](...arguments[1]).then((value) => done({ value }), (error) => done({ error: String(error) }));`,
    name,
    args,
  );
  if (answer?.error !== undefined) throw new Error(answer.error);
  return answer!.value as T;
}

interface SearchMeasure {
  characters: number;
  found: number;
  baselineFound: number;
  matcher: number;
  firstResult: number;
  baseline: number;
}

it.each([
  ["collator path (diacritics ignored)", "cafe", {}, 10],
  ["plain path (case and diacritics matched)", "café", { matchCase: true, matchDiacritics: true }, 2],
])("search on the %s", async (name, query, options, limit) => {
  const m = await call<SearchMeasure>("search", query, options, RUNS);
  const ratio = m.matcher / m.baseline;
  console.log(
    `search, ${name}: ${m.characters} characters, ${m.found} results; matcher ${m.matcher.toFixed(1)} ms ` +
      `(first result ${m.firstResult.toFixed(2)} ms) against indexOf ${m.baseline.toFixed(1)} ms (${m.baselineFound} results): ${ratio.toFixed(2)}x (limit ${limit}x)`,
  );
  expect(m.characters).toBeGreaterThan(1_150_000);
  expect(m.found).toBeGreaterThan(0);
  expect(ratio).toBeLessThanOrEqual(limit);
});
