// Sections of many megabytes in our binary: the first page comes, the window keeps answering, pages
// turn (also from one shown stretch of the section to the next) and the web process stays bounded.
// The books are generated here, one long chapter each, and each is opened in a binary of its own so
// that its memory is its own.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { webProcessRssKb } from "../../bench/benchShell";
import { WINDOW_CHARS } from "../../src/engine/sectionWindows";
import { buildEpub } from "../support/epub";
import { buildPageBundle, launchPageShell, type PageBundle, type PageShell } from "../support/pageShell";
import { poll } from "../support/processes";
import { AppHome } from "../support/shell";
import { callPage } from "../support/testBundle";

interface State {
  location: { fraction: number; text: string };
  page: number;
  pages: number;
}

const MB = 1024 * 1024;
const RSS_LIMIT_KB = 1024 * 1024;

let bundle: PageBundle;
let home: AppHome;
let app: PageShell | null = null;

beforeAll(async () => {
  bundle = await buildPageBundle("tests/support/engineTestPage.html", "engine-test");
  home = new AppHome();
});

afterEach(async () => {
  await app?.stop();
  app = null;
});

afterAll(() => {
  home?.remove();
  bundle?.remove();
});

const call = <T>(name: string, ...args: unknown[]): Promise<T> =>
  callPage<T>(app!.session, "engineTest", name, args, { serialise: true });

const paragraph = (i: number) =>
  `<p id="p${i}">Para ${i}: ${Array.from({ length: 60 }, (_, w) => `word${(i * 60 + w) % 997}`).join(" ")}</p>\n`;

function chapter(bytes: number): { body: string; count: number } {
  const parts: string[] = [];
  for (let size = 0; size < bytes;) {
    const p = paragraph(parts.length);
    parts.push(p);
    size += p.length;
  }
  return { body: parts.join(""), count: parts.length };
}

async function openChapter(megabytes: number): Promise<{ state: State; count: number }> {
  app = await launchPageShell(bundle, home);
  await app.session.setTimeouts({ script: 120_000 });
  const { body, count } = chapter(megabytes * MB);
  const bytes = await buildEpub({
    chapters: [
      { id: "c1", title: "Long", body },
      { id: "c2", title: "After", body: "<p>After the long chapter.</p>" },
    ],
  });
  const state = await call<State>("open", Buffer.from(bytes).toString("base64"));
  return { state, count };
}

// A script answered in a few seconds: the page is not held by the section's layout.
async function answers(): Promise<boolean> {
  const limit = new Promise<false>((r) => setTimeout(() => r(false), 10_000));
  return Promise.race([app!.session.execute<boolean>("return document.readyState === 'complete'"), limit]);
}

async function turnUntil(direction: "next" | "prev", text: string): Promise<State> {
  let state = await call<State>("state");
  for (let i = 0; i < 15 && !state.location.text.includes(text); i++) state = await call<State>(direction);
  return state;
}

async function goesAnywhere(count: number): Promise<void> {
  const half = Math.floor(count / 2);
  const middle = await call<State>("goTo", `OEBPS/c1.xhtml#p${half}`);
  expect(middle.location.text).toContain(`Para ${half}:`);
  expect(middle.location.fraction).toBeGreaterThan(0.4);
  expect(middle.location.fraction).toBeLessThan(0.6);
  // The first shown stretch ends near paragraph `edge`; a few turns cross it both ways.
  const edge = Math.round(WINDOW_CHARS / paragraph(300).length);
  await call("goTo", `OEBPS/c1.xhtml#p${edge - 4}`);
  const forward = await turnUntil("next", `Para ${edge + 4}:`);
  expect(forward.location.text).toContain(`Para ${edge + 4}:`);
  expect(forward.pages).toBeLessThan(400);
  const back = await turnUntil("prev", `Para ${edge - 4}:`);
  expect(back.location.text).toContain(`Para ${edge - 4}:`);
  expect(back.location.fraction).toBeLessThan(forward.location.fraction);
}

describe("a section of many megabytes in our binary", () => {
  it.each([
    [5, true],
    [25, false],
    [60, false],
  ])(
    "%d MB: shows its first page, answers, turns and stays under 1 GB",
    async (megabytes, anywhere) => {
      const { state, count } = await openChapter(megabytes);
      expect(state.location.text).toContain("Para 0:");
      // Only a stretch of the section is laid out: a whole 5 MB chapter would be thousands of pages.
      expect(state.pages).toBeLessThan(400);
      expect(await answers()).toBe(true);
      const turned = await call<State>("next");
      expect(turned.location.fraction).toBeGreaterThan(state.location.fraction);
      expect(turned.location.text).not.toBe(state.location.text);
      expect(await answers()).toBe(true);
      if (anywhere) await goesAnywhere(count);
      await poll(() => webProcessRssKb(app!.driver.process.pid) < RSS_LIMIT_KB || undefined, {
        what: "the web process under 1 GB",
        timeoutMs: 30_000,
      });
    },
    240_000,
  );
});
