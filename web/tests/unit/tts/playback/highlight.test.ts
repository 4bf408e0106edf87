import { describe, expect, it, vi } from "vitest";
import type { Overlayer } from "@/engine";
import { findSentence } from "@/tts/playback/matching";
import { SentenceHighlighter, SENTENCE_HIGHLIGHT } from "@/tts/playback/highlighter";
import { SentenceBuffer, type BufferedSentence } from "@/tts/playback/sentenceBuffer";

const at = (text: string, sentence: string, expected: number, extra = {}) => {
  const span = findSentence(text, sentence, { expected, ...extra });
  return span && [span.start, text.slice(span.start, span.end)];
};

describe("finding a sentence again", () => {
  const twice = "Yes. " + "x".repeat(100) + " Yes. " + "y".repeat(30) + " Yes. End.";
  it.each([
    ["at the expected offset", "One. Two three. Four.", "Two three. ", 5, [5, "Two three."]],
    ["near it", "One. Two three. Four.", "Two three.", 9, [5, "Two three."]],
    [
      "despite white space and final punctuation",
      "One. Two\n three！ Four.",
      "Two three.",
      5,
      [5, "Two\n three！"],
    ],
    ["the nearest of two occurrences", twice, "Yes.", 115, [106, "Yes."]],
    ["the nearest of two occurrences, other side", twice, "Yes.", 130, [142, "Yes."]],
    ["not there", "One. Two.", "Three.", 0, null],
  ])("%s", (_, text, sentence, expected, result) => {
    expect(at(text, sentence, expected)).toEqual(result);
  });

  it("searches forward from the end or backward before the start of the previous highlight", () => {
    const text = "A b. A b. A b.";
    expect(at(text, "A b.", 5, { direction: "forward", previous: { start: 5, end: 9 } })).toEqual([
      10,
      "A b.",
    ]);
    expect(at(text, "A b.", 5, { direction: "backward", previous: { start: 5, end: 9 } })).toEqual([
      0,
      "A b.",
    ]);
  });
});

const sentence = (text: string, sectionIndex = 0): BufferedSentence => ({
  voiceData: "d1",
  voiceTime: [],
  isLastSentence: false,
  textSeq: 0,
  text,
  spokenText: text,
  batchId: "1",
  sectionIndex,
});

function setup(html: string) {
  const doc = new DOMParser().parseFromString(`<body>${html}</body>`, "text/html");
  const added: [string, string][] = [];
  const overlayer = {
    add: vi.fn((key: string, range: Range) => void added.push([key, range.toString()])),
    remove: vi.fn(),
  } as unknown as Overlayer;
  const buffer = new SentenceBuffer();
  const view = {
    displayed: vi.fn((index: number) => (index === 0 ? { doc, overlayer } : null)),
    goToSection: vi.fn(async () => undefined),
    isOutOfView: vi.fn(() => true),
    scrollToRange: vi.fn(),
    setHighlightWordsByRange: vi.fn(),
    dispatch: vi.fn(),
  };
  return { doc, added, overlayer, buffer, view, highlighter: new SentenceHighlighter(view, buffer) };
}

describe("the sentence highlighter", () => {
  it("draws one piece per text node, the skipped pieces included, and scrolls to it", async () => {
    const t = setup("<p>Before. It grows <i>(see figure 3)</i> fast [12]. After.</p>");
    await t.highlighter.highlightSentence(sentence("It grows (see figure 3) fast [12]. "));
    expect(t.added).toEqual([
      [SENTENCE_HIGHLIGHT, "It grows "],
      [`${SENTENCE_HIGHLIGHT}-1`, "(see figure 3)"],
      [`${SENTENCE_HIGHLIGHT}-2`, " fast [12]."],
    ]);
    expect(t.view.scrollToRange).toHaveBeenCalledTimes(1);
    expect(t.buffer.isTTSSelfNavigating()).toBe(true);
    t.highlighter.highlightWord(sentence(""), {
      code: "boundary",
      charIndex: 1,
      charOffset: 2,
      charLength: 5,
      currentChar: "grows",
      plainText: "It grows",
    });
    expect(t.view.setHighlightWordsByRange).toHaveBeenCalledWith(expect.anything(), {
      charIndex: 1,
      currentChar: "grows",
      plainText: "It grows",
    });
  });

  it("does not move the view while the user browses, and goes to a section not shown otherwise", async () => {
    const t = setup("<p>One.</p>");
    t.buffer.setUserBrowsing();
    await t.highlighter.highlightSentence(sentence("One."));
    await t.highlighter.highlightSentence(sentence("Two.", 1));
    expect([t.view.scrollToRange.mock.calls.length, t.view.goToSection.mock.calls.length]).toEqual([0, 0]);
    t.buffer.clearUserBrowsing();
    vi.useFakeTimers();
    const moving = t.highlighter.highlightSentence(sentence("Two.", 1));
    await vi.advanceTimersByTimeAsync(300);
    await moving;
    vi.useRealTimers();
    expect(t.view.goToSection).toHaveBeenCalledWith(1);
  });

  it("treats the service's sentence as text: markup in it changes no element", async () => {
    const t = setup("<p>Say &lt;img src=x onerror=alert(1)&gt; now.</p>");
    const before = t.doc.body.innerHTML;
    await t.highlighter.highlightSentence(sentence("Say <img src=x onerror=alert(1)> now."));
    expect(t.doc.body.innerHTML).toBe(before);
    expect(t.doc.querySelector("img")).toBeNull();
    expect(t.added).toEqual([[SENTENCE_HIGHLIGHT, "Say <img src=x onerror=alert(1)> now."]]);
  });

  it("turns the page once, when the spoken words reach the page's last character, and not while browsing", async () => {
    const words = ["It", "runs", "over", "the", "page."];
    const speak = (t: ReturnType<typeof setup>, turnPage: () => void, pageEnd: number) => {
      const view = t.view as typeof t.view & { pageEndWithin: () => number; turnPage: () => void };
      view.pageEndWithin = () => pageEnd;
      view.turnPage = turnPage;
      let charOffset = 0;
      const turnedAt: string[] = [];
      for (const [charIndex, word] of words.entries()) {
        const before = vi.mocked(turnPage).mock.calls.length;
        t.highlighter.highlightWord(sentence(""), {
          code: "boundary",
          charIndex,
          charOffset,
          charLength: word.length,
          currentChar: word,
          plainText: words.join(" "),
        });
        if (vi.mocked(turnPage).mock.calls.length > before) turnedAt.push(word);
        charOffset += word.length;
      }
      return turnedAt;
    };
    // "It runs ov" is on the page: 8 characters, reached by "over".
    const t = setup("<p>It runs over the page.</p>");
    await t.highlighter.highlightSentence(sentence("It runs over the page."));
    const turnPage = vi.fn();
    expect(speak(t, turnPage, 8)).toEqual(["over"]);
    expect(t.buffer.isTTSSelfNavigating()).toBe(true);

    const browsing = setup("<p>It runs over the page.</p>");
    await browsing.highlighter.highlightSentence(sentence("It runs over the page."));
    browsing.buffer.setUserBrowsing();
    expect(speak(browsing, vi.fn(), 8)).toEqual([]);
  });
});

describe("a found range whose text differs at its edges", () => {
  // The section's text is read once; the page's text nodes then change under it.
  it.each<[string, string, (doc: Document) => void, string]>([
    [
      "two characters put before it",
      "<p>One. Two three. Four.</p>",
      (d) => void (d.querySelector("p")!.firstChild as Text).insertData(0, "Xy"),
      "Two three.",
    ],
    [
      "three taken away before it",
      "<p>Zero. One. Two three. Four.</p>",
      (d) => void (d.querySelector("p")!.firstChild as Text).deleteData(0, 3),
      "Two three.",
    ],
    [
      "a move across text nodes",
      "<p>Abc Two <b>three.</b> Four.</p>",
      (d) => void (d.querySelector("p")!.firstChild as Text).insertData(0, "Xy"),
      "Two three.",
    ],
    ["no change needed", "<p>One. Two three. Four.</p>", () => undefined, "Two three."],
    [
      "more than four characters: left as found",
      "<p>One. Two three. Four.</p>",
      (d) => void (d.querySelector("p")!.firstChild as Text).insertData(0, "Vwxyz"),
      "One. Two t",
    ],
  ])("%s", async (_, html, change, drawn) => {
    const t = setup(html);
    await t.highlighter.highlightSentence(sentence("One."));
    change(t.doc);
    t.added.length = 0;
    await t.highlighter.highlightSentence(sentence("Two three. "));
    expect(t.added.map(([, text]) => text).join("")).toBe(drawn);
  });
});
