import { describe, expect, it, vi } from "vitest";
import type { ChunkLocation } from "@/engine";
import type { SystemSpeechEvent } from "@/tts/system/client";
import { PdfSystemVoicePlayer, pdfSentences, type PdfPlayerDeps } from "@/tts/system/pdfPlayer";

const loc = (
  sectionIndex: number,
  textStart: number,
  textEnd: number,
  startTextOffset: number,
  isHeading = false,
) => ({ sectionIndex, blockIndex: 0, isHeading, textStart, textEnd, startTextOffset }) as ChunkLocation;

const word = (charIndex: number, charLength = 1, boundaryType = "word"): SystemSpeechEvent => ({
  code: "boundary",
  mark: "",
  message: "",
  charIndex,
  charLength,
  plainText: "",
  boundaryType,
});

/** A player over a feed of chunks and a speech whose calls follow scripts ("hold" waits for the abort). */
function world(
  chunks: { text: string; locations: ChunkLocation[] }[],
  scripts: (SystemSpeechEvent | "hold")[][],
) {
  const spoken: string[] = [];
  const events: [string, unknown][] = [];
  const words: number[] = [];
  const paragraphs: [number, number][] = [];
  let last = chunks[0];
  const deps: PdfPlayerDeps = {
    bookKey: "b",
    feed: {
      nextText: async () => {
        last = chunks.shift();
        return last ? last.text : "";
      },
      locationsFor: () => last?.locations,
    },
    lang: () => "en",
    async *speak(_ssml, signal, text) {
      spoken.push(text);
      for (const step of scripts.shift() ?? [{ code: "end", message: "Speech finished" }]) {
        if (step === "hold") {
          await new Promise((resolve) => signal.addEventListener("abort", resolve, { once: true }));
          return;
        }
        yield step;
      }
    },
    pauseSpeech: vi.fn(),
    view: {
      highlightPdfParagraph: (page, offset) => (paragraphs.push([page, offset]), null),
      highlightPdfWord: (_p, _o, _s, at) => (words.push(at), false),
    },
    dispatch: (name, detail) => void events.push([name, detail]),
    wait: async () => undefined,
  };
  return { player: new PdfSystemVoicePlayer(deps), spoken, events, words, paragraphs };
}

const end: SystemSpeechEvent = { code: "end", message: "Speech finished" };

describe("the PDF system-voice player", () => {
  it("keeps each sentence's page and offset, clips one that starts before a location, marks headings", () => {
    const text = "Title here. First line. Second one.";
    const sentences = pdfSentences(text, [loc(0, 0, 11, 0, true), loc(1, 14, 35, 100)], "en");
    expect(sentences.map((s) => [s.text, s.pageIndex, s.pageOffset])).toEqual([
      ["Title here.", 0, 0],
      ["rst line.", 1, 100],
      ["Second one.", 1, 110],
    ]);
    expect([sentences[0]!.pauseBefore, sentences[2]!.pauseAfter, sentences[1]!.pauseBefore]).toEqual([
      true,
      true,
      false,
    ]);
  });

  it("reads sentence after sentence, words only strictly increasing, and ends the book", async () => {
    const w = world(
      [{ text: "One two. Three.", locations: [loc(0, 0, 15, 0)] }],
      [[word(0, 3), word(0, 3), word(4, 3, "sentence"), word(4, 3), word(99), end], [end]],
    );
    await w.player.start();
    expect(w.spoken).toEqual(["One two.", "Three."]);
    expect(w.words).toEqual([0, 4]);
    expect(w.paragraphs).toEqual([
      [0, 0],
      [0, 9],
    ]);
    expect(w.events.at(-1)).toEqual(["ws-tts-book-finished", { bookKey: "b", isEnd: true }]);
  });

  it("resumes a paused sentence from the word it reached", async () => {
    const w = world(
      [{ text: "Alpha beta gamma delta.", locations: [loc(3, 0, 23, 50)] }],
      [
        [word(0, 5), word(6, 4), "hold"],
        [word(5, 5), end],
      ],
    );
    const running = w.player.start();
    await vi.waitFor(() => expect(w.words).toEqual([0, 6]));
    w.player.pause();
    await running;
    await w.player.resume();
    expect(w.spoken).toEqual(["Alpha beta gamma delta.", "beta gamma delta."]);
    // The resumed text's offsets count from where it resumed.
    expect(w.words).toEqual([0, 6, 11]);
  });

  it("a move while paused only highlights the sentence; an error ends the book unfinished", async () => {
    const w = world(
      [{ text: "First. Second.", locations: [loc(0, 0, 14, 0)] }],
      [["hold"], [{ code: "error", message: "x" }]],
    );
    const running = w.player.start();
    await vi.waitFor(() => expect(w.spoken).toHaveLength(1));
    w.player.pause();
    await running;
    await w.player.move(1);
    expect(w.paragraphs.at(-1)).toEqual([0, 7]);
    expect(w.spoken).toHaveLength(1);
    expect(w.player.current.offset).toBe(0);
    await w.player.resume();
    expect(w.spoken).toEqual(["First.", "Second."]);
    expect(w.events.at(-1)).toEqual(["ws-tts-book-finished", { bookKey: "b", isEnd: false }]);
  });
});
