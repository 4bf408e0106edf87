// Engine benchmarks in our binary (WebKitGTK), each against a baseline of the same run (medians of
// five warm runs): opening a 5 MB book to its first "relocate" against inflating and parsing the
// package, navigation and first section (and against inflating everything); showing sections of
// 20, 100 and 500 KB of an open book against the same XHTML in a plain frame with the same columns; a page turn against a
// scroll assignment with forced layout; twenty books opened and closed, with the object URLs left
// after each close and the web process's resident memory after the first and the last.
import { expect, it } from "vitest";
import { buildEpub, paragraphs, xhtml, type EpubSpec } from "../tests/support/epub";
import { bundleTestPage } from "../tests/support/testBundle";
import { benchInOurBinary } from "./benchShell";

const RUNS = 5;
const { call, rssKb } = benchInOurBinary(
  () => bundleTestPage("bench/enginePage.ts", "EngineBench"),
  "engineBench",
);

const base64 = async (spec: EpubSpec) => Buffer.from(await buildEpub(spec)).toString("base64");

// Words from a small generator, so that the text compresses about as well as prose does.
function prose(bytes: number, seed: number): string {
  let state = seed;
  const words: string[] = [];
  let size = 0;
  while (size < bytes) {
    state = (state * 1103515245 + 12345) & 0x7fffffff;
    const word = (state % 50_000).toString(36);
    words.push(word);
    size += word.length + 1;
  }
  const out: string[] = [];
  for (let i = 0; i < words.length; i += 80) out.push(`<p>${words.slice(i, i + 80).join(" ")}</p>`);
  return out.join("\n");
}

// Image stand-ins that do not compress, as real photographs barely do.
function noise(length: number): Uint8Array {
  const data = new Uint8Array(length);
  for (let at = 0; at < length; at += 65_536) crypto.getRandomValues(data.subarray(at, at + 65_536));
  return data;
}

const ratio = (a: number, b: number) => (a / b).toFixed(2);

it("measures the engine against its baselines", async () => {
  const lines: string[] = [];
  const big: EpubSpec = {
    chapters: Array.from({ length: 40 }, (_, i) => ({
      id: `c${i}`,
      title: `Chapter ${i}`,
      body: prose(60_000, i + 1),
    })),
    extras: Array.from({ length: 10 }, (_, i) => ({
      id: `img${i}`,
      href: `images/${i}.png`,
      mediaType: "image/png",
      data: noise(440_000),
    })),
  };
  const size = await call<number>("store", "big", await base64(big));
  if (process.env.QV_BENCH_PROFILE) {
    console.log(await call("profile", "big"));
    const small = await call<number>(
      "store",
      "s100",
      await base64({ chapters: [{ id: "c1", title: "S", body: prose(100_000, 3) }] }),
    );
    console.log(small, await call("profile", "s100"));
    return;
  }
  const open = {
    engine: await call<number>("openEngine", "big", RUNS),
    firstParts: await call<number>("openFirstParts", "big", RUNS),
    inflateAll: await call<number>("openInflateAll", "big", RUNS),
  };
  console.log(open);
  lines.push(
    `open ${(size / 1e6).toFixed(1)} MB to first relocate: ${open.engine.toFixed(1)} ms; ` +
      `package+nav+first section ${open.firstParts.toFixed(1)} ms (x${ratio(open.engine, open.firstParts)}); ` +
      `inflate all ${open.inflateAll.toFixed(1)} ms (x${ratio(open.engine, open.inflateAll)})`,
  );
  for (const kb of [20, 100, 500]) {
    const body = prose(kb * 1000, kb);
    const book = await base64({
      chapters: [
        { id: "c0", title: "Line", body: "<p>One line.</p>" },
        { id: "c1", title: "Section", body },
      ],
    });
    const result = await call<{ engine: number; plainFrame: number }>(
      "section",
      book,
      xhtml({ title: "Section", body }),
      RUNS,
    );
    lines.push(
      `section ${kb} KB: ${result.engine.toFixed(1)} ms; plain frame ${result.plainFrame.toFixed(1)} ms (x${ratio(result.engine, result.plainFrame)})`,
    );
  }
  const turnsBook = await base64({ chapters: [{ id: "c1", title: "Turns", body: paragraphs(200, 60) }] });
  const turns = await call<{ engine: number; baseline: number }>("turns", turnsBook, RUNS, 10);
  lines.push(
    `page turn: ${turns.engine.toFixed(2)} ms; scroll assignment with layout ${turns.baseline.toFixed(2)} ms (x${ratio(turns.engine, turns.baseline)})`,
  );
  const cycleBook = await base64({
    chapters: [
      { id: "c1", title: "One", body: paragraphs(40), head: `<link rel="stylesheet" href="s.css"/>` },
    ],
    extras: [{ id: "s", href: "s.css", mediaType: "text/css", data: "p { margin: 0 }" }],
  });
  const leftovers: number[] = [];
  let firstRss = 0;
  for (let i = 0; i < 20; i++) {
    leftovers.push(await call<number>("openClose", cycleBook));
    if (i === 0) firstRss = rssKb();
  }
  const lastRss = rssKb();
  lines.push(
    `20 books opened and closed: object URLs left after each close ${JSON.stringify(leftovers)}; ` +
      `web process RSS ${firstRss} kB after the first, ${lastRss} kB after the last (x${ratio(lastRss, firstRss)})`,
  );
  console.log(lines.join("\n"));
  expect(leftovers.every((n) => n === 0)).toBe(true);
});
