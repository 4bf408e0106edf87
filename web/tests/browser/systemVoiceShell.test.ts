// Read-aloud in our binary with no speech service: the guest's session falls back to the system
// voices (WebKitGTK's), and the sentence highlight moves through the book's sentences in order,
// the page following it and the next section after the first. Without a sound server an
// utterance ends at once, so the sequence is judged, not the time.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { buildEpub } from "../support/epub";
import { poll } from "../support/processes";
import { AppHome, ShellApp } from "../support/shell";

const SENTENCES = Array.from(
  { length: 16 },
  (_, i) => `Sentence number ${i + 1} is read by the system voice.`,
);
const SECOND = ["The second section is read next.", "It ends the book."];
// Big type, so that the first section takes several pages.
const big = (text: string) => `<div style="font-size: 56px; line-height: 1.3">${text}</div>`;

// Records, every 10 ms, the text under the sentence highlight whenever it changes, with its
// section and the view's scroll offset.
const RECORDER = `
  window.__qvHighlights = [];
  setInterval(() => {
    const view = document.querySelector("vellis-view");
    for (const content of view?.renderer?.getContents() ?? []) {
      const start = view.renderer.start;
      const overlayer = content.overlayer;
      if (!overlayer?.keys.includes("tts-highlight")) continue;
      const rect = overlayer.element.querySelector('g[fill="rgba(107,121,251,0.2)"] rect');
      if (!rect) continue;
      const x = Number(rect.getAttribute("x")) + Number(rect.getAttribute("width")) / 2;
      const y = Number(rect.getAttribute("y")) + Number(rect.getAttribute("height")) / 2;
      const text = overlayer.hitTest({ x, y })[1]?.toString().trim();
      const seen = window.__qvHighlights;
      if (text && seen[seen.length - 1]?.text !== text) seen.push({ text, section: content.index, start });
    }
    // What the play button showed while a sentence was highlighted.
    const play = document.querySelector('[data-testid="tts-play"]');
    if (play && window.__qvHighlights.length) {
      const shown = play.querySelector(".anticon-loading") ? "spinner" : play.getAttribute("aria-label");
      window.__qvPlayShown = [...new Set([...(window.__qvPlayShown ?? []), shown])];
    }
  }, 10);
`;

describe("read-aloud with the system voices in our binary", () => {
  let home: AppHome | undefined;
  let app: ShellApp | undefined;
  afterAll(async () => {
    await app?.stop().catch(() => undefined);
    home?.remove();
  });

  it("moves the sentence highlight through the sentences in order, over pages and sections", async () => {
    home = new AppHome();
    const book = join(home.root, "Voices.epub");
    writeFileSync(
      book,
      await buildEpub({
        title: "Voices",
        language: "en",
        chapters: [
          { id: "c1", title: "One", body: SENTENCES.map(big).join("") },
          { id: "c2", title: "Two", body: SECOND.map(big).join("") },
        ],
      }),
    );
    app = await ShellApp.launch(home, [book]);
    const run = <T>(script: string) => app!.session.execute<T>(script);
    await poll(
      async () =>
        (await run<boolean>(
          `return !!document.querySelector('[data-testid="tts-start"]') && !!document.querySelector("vellis-view")?.lastLocation`,
        ))
          ? true
          : undefined,
      { what: "the book open with the read-aloud start", timeoutMs: 60_000 },
    );
    await run(RECORDER);
    await run(`document.querySelector('[data-testid="tts-start"]').click()`);
    const seen = await poll(
      async () => {
        const list = await run<{ text: string; section: number; start: number }[]>(
          "return window.__qvHighlights",
        );
        return list.some((h) => h.section === 1) ? list : undefined;
      },
      { what: "the second section highlighted", timeoutMs: 60_000 },
    );
    const order = seen.map(({ text }) => [...SENTENCES, ...SECOND].indexOf(text));
    expect(order.every((i) => i >= 0)).toBe(true);
    expect(order).toEqual([...order].sort((a, b) => a - b));
    expect(new Set(order).size).toBe(order.length);
    expect(order.length).toBeGreaterThanOrEqual(3);
    // The view followed the reading to a later page of the first section.
    expect(seen.some((h) => h.section === 0 && h.start > 0)).toBe(true);
    // The start is over once the voice reads: the play button offers pause, not a spinner.
    expect(await run<string[]>("return window.__qvPlayShown ?? []")).toContain("pause");
  });
});
