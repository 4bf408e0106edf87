// Page side of the format benchmarks: `view.search` to "done" over a generated novel whose section
// documents are made before timing, against indexOf over the same walked texts; a KF8 book from
// its file to the first "relocate" against decompressing the text records its first section
// needs; each in the same run.
import { defineView, type View } from "../src/engine";
import { MobiFile, PalmDatabase } from "../src/engine/mobiFile";
import { textNodes } from "../src/engine/text";
import { median } from "./benchPageTools";
import { bookOf, novel } from "./novelBook";

defineView();

const decode = (base64: string) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
const quiet = { debug() {}, info() {}, warn() {}, error() {} };
const frame = () => new Promise((r) => requestAnimationFrame(r));
const BATCH = 5;

const api = {
  async search(query: string, options: { matchCase?: boolean; matchDiacritics?: boolean }, runs: number) {
    const docs = novel(60, 20_000, 12);
    const characters = docs.reduce((n, d) => n + (d.body.textContent ?? "").length, 0);
    const view = document.createElement("vellis-view") as View;
    document.body.append(view);
    await view.open(bookOf(docs));
    const searchRuns: number[] = [];
    const firstResults: number[] = [];
    const baselineRuns: number[] = [];
    let found = 0;
    let baselineFound = 0;
    // WebKit's clock ticks in whole milliseconds: each run times a batch of searches and a batch
    // of baselines, so that a few milliseconds' work is not read to the tick.
    const search = async () => {
      const start = performance.now();
      let first = 0;
      found = 0;
      for await (const result of view.search({ query, ...options })) {
        if (typeof result !== "object" || !result || !("subitems" in result)) continue;
        const subitems = result.subitems as { excerpt: { match: string } }[];
        if (!found) first = performance.now() - start;
        for (const item of subitems) if (item.excerpt.match) found++;
      }
      return first;
    };
    const needle = options.matchCase ? query : query.toLowerCase();
    const baseline = () => {
      baselineFound = 0;
      for (const doc of docs) {
        const text = textNodes(doc)
          .map((n) => n.nodeValue ?? "")
          .join("");
        const haystack = options.matchCase ? text : text.toLowerCase();
        for (let i = haystack.indexOf(needle); i >= 0; i = haystack.indexOf(needle, i + needle.length))
          baselineFound++;
      }
    };
    for (let run = 0; run <= runs; run++) {
      const start = performance.now();
      const first = await search();
      for (let b = 1; b < BATCH; b++) await search();
      const searched = (performance.now() - start) / BATCH;
      const baselineStart = performance.now();
      for (let b = 0; b < BATCH; b++) baseline();
      const baselineTime = (performance.now() - baselineStart) / BATCH;
      // The first run warms the engine's caches and is left out.
      if (run === 0) continue;
      searchRuns.push(searched);
      firstResults.push(first);
      baselineRuns.push(baselineTime);
    }
    view.close();
    view.remove();
    return {
      characters,
      found,
      baselineFound,
      search: median(searchRuns),
      firstResult: median(firstResults),
      baseline: median(baselineRuns),
    };
  },
};

// The book shown as the reader page shows it, from its file to the first "relocate".
async function openToRelocate(file: File): Promise<number> {
  const start = performance.now();
  const view = document.createElement("vellis-view") as View;
  view.logger = quiet;
  view.style.cssText =
    "display: block; position: fixed; left: 0; top: 0; width: 1000px; height: 700px; z-index: 2147483647; background: white";
  document.body.append(view);
  await view.open(file);
  const relocated = new Promise((r) => view.addEventListener("relocate", r, { once: true }));
  await view.init({});
  await relocated;
  const time = performance.now() - start;
  view.close();
  view.remove();
  return time;
}

// The least any reader does: the header, the HUFF/CDIC tables and the records holding the first
// section's `firstSectionBytes`, read in one go as the book reads them.
async function decompressFirstSection(file: File, firstSectionBytes: number): Promise<number> {
  const start = performance.now();
  const mobi = await MobiFile.open(await PalmDatabase.open(file));
  await mobi.loadTexts(0, Math.ceil(firstSectionBytes / mobi.header.recordSize));
  return performance.now() - start;
}

const kf8 = {
  async kf8Open(base64: string, firstSectionBytes: number, runs: number) {
    const file = new File([decode(base64)], "book.azw3");
    const opened: number[] = [];
    const baseline: number[] = [];
    for (let run = 0; run <= runs; run++) {
      const time = await openToRelocate(file);
      await frame();
      const least = await decompressFirstSection(file, firstSectionBytes);
      await frame();
      if (run === 0) continue;
      opened.push(time);
      baseline.push(least);
    }
    return { size: file.size, open: median(opened), baseline: median(baseline) };
  },
};

Object.assign(window, { formatsBench: { ...api, ...kf8 } });
