import { describe, expect, it } from "vitest";
import { placeInText, SentenceBuffer, type BufferedSentence } from "@/tts/playback/sentenceBuffer";
import { buildSectionText } from "@/tts/feed/sectionText";
import { rulesInForce } from "@/tts/feed/rules";
import { takeBatch } from "@/tts/feed/batch";
import type { SynthesizedSentence } from "@/tts/engine/messages";

const sentence = (batch: number, seq: number, pdf = false): BufferedSentence => ({
  voiceData: "d100",
  voiceTime: [],
  isLastSentence: seq === 1,
  textSeq: seq,
  text: `b${batch}s${seq}`,
  spokenText: `b${batch}s${seq}`,
  batchId: String(batch),
  sectionIndex: 0,
  ...(pdf ? { textOffset: seq } : {}),
});

async function* stream(...items: SynthesizedSentence[]) {
  for (const item of items) yield item;
}
const said = (text: string, textSeq: number, isLastSentence = false): SynthesizedSentence => ({
  voiceData: "d100",
  voiceTime: [],
  isLastSentence,
  textSeq,
  text,
});

describe("the sentence buffer", () => {
  it.each([
    ["reflowable keeps three batches", false, [0, 0, 0, 2], 4],
    ["PDF keeps two", true, [0, 0, 2, 4], 2],
  ])("%s", (_, pdf, droppedAtBatchStart, cursorAfter) => {
    const buffer = new SentenceBuffer();
    // Each batch arrives when the one before it starts playing.
    const arrive = (b: number) => buffer.sentenceArray.push(sentence(b, 0, pdf), sentence(b, 1, pdf));
    arrive(1);
    arrive(2);
    const dropped: number[] = [];
    for (let step = 1; step <= 7; step++) {
      buffer.advanceReadCursor();
      const current = buffer.getCurrentSentence()!;
      if (current.textSeq !== 0) continue;
      dropped.push(buffer.droppedSentenceCount);
      if (Number(current.batchId) < 4) arrive(Number(current.batchId) + 1);
    }
    expect([0, ...dropped]).toEqual(droppedAtBatchStart);
    expect(buffer.getCurrentSentenceText()).toBe("b4s1");
    expect(buffer.getReadIndex()).toBe(cursorAfter + 1);
    expect(buffer.getReadWindowStartIndex() + buffer.getReadIndex()).toBe(7);
  });

  it("moves its cursor within the buffer, or one past it when pending, and clamps on reading", () => {
    const buffer = new SentenceBuffer();
    buffer.sentenceArray.push(sentence(1, 0), sentence(1, 1));
    expect([
      buffer.moveReadCursorBackward(),
      buffer.moveReadCursorForward(),
      buffer.moveReadCursorForward(),
    ]).toEqual([false, true, false]);
    expect(buffer.moveReadCursorForwardPending()).toBe(true);
    expect(buffer.hasCurrentSentence()).toBe(false);
    expect(buffer.getCurrentSentenceText()).toBe("b1s1");
  });

  it("marks its own navigation for a while and clears everything with the sentences", () => {
    let now = 1_000;
    const buffer = new SentenceBuffer(() => now);
    buffer.markTTSSelfNavigate();
    expect(buffer.isTTSSelfNavigating()).toBe(true);
    now += 801;
    expect(buffer.isTTSSelfNavigating()).toBe(false);
    buffer.markTTSSelfNavigate(1_200);
    buffer.setReadingSection(3);
    buffer.setUserBrowsing();
    buffer.clearSentenceArray();
    expect([buffer.isTTSSelfNavigating(), buffer.getReadingSection(), buffer.getUserBrowsing()]).toEqual([
      false,
      null,
      false,
    ]);
  });

  it("puts the skipped pieces back into the display text and counts sections", async () => {
    const rules = rulesInForce(["parentheses", "brackets"]);
    const doc = new DOMParser().parseFromString(
      "<p>It grows (see figure 3) fast [12]. Next.</p>",
      "text/html",
    );
    const section = buildSectionText(doc, 4, rules);
    const batch = (await takeBatch(
      { sectionCount: 1, getSection: () => section },
      { sectionIndex: 0, textOffset: 0 },
      200,
      "en",
    ))!;
    expect(batch.text).toBe("It grows  fast . Next..");
    const buffer = new SentenceBuffer();
    await buffer.preloadAudioStream({
      sentences: stream(said("It grows  fast . ", 0), said("Next..", 1), said("Other.", 2, true)),
      // The service gives the separator back trimmed; the batch text still holds it.
      text: batch.text + " \n\n\nOther.",
      batchId: "1",
      segments: batch.segments,
      startSection: 4,
    });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(buffer.getSentenceArray().map((s) => [s.text, s.spokenText, s.sectionIndex])).toEqual([
      ["It grows (see figure 3) fast [12]. ", "It grows  fast . ", 4],
      ["Next..", "Next..", 4],
      ["Other.", "Other.", 5],
    ]);
  });

  it.each([
    ["as written", "One. Two three.", "Two three.", 0, 5],
    ["without white space", "One. Two\nthree.", "Two three.", 0, 5],
    ["not beyond 96 characters", "x".repeat(120) + "Two.", "Two.", 0, null],
    ["from the last match", "A. B. A.", "A.", 1, 6],
  ])("places PDF sentences: %s", (_, text, wanted, from, at) => {
    expect(placeInText(text, wanted, from)).toBe(at);
  });
});
