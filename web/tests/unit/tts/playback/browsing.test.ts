import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  backToSentence,
  BrowsingWatcher,
  sentenceInView,
  SENTENCE_IN_VIEW_EVENT,
} from "@/tts/playback/browsing";
import { SentenceBuffer, type BufferedSentence } from "@/tts/playback/sentenceBuffer";

const buffered = (texts: string[], index: number) => {
  const buffer = new SentenceBuffer();
  buffer.sentenceArray.push(
    ...texts.map((text, i): BufferedSentence => ({
      voiceData: "d1",
      voiceTime: [],
      isLastSentence: false,
      textSeq: i,
      text,
      spokenText: text,
      batchId: "1",
      sectionIndex: 2,
    })),
  );
  buffer.currentReadIndex = index;
  return buffer;
};

describe("whether the spoken sentence is in view", () => {
  const buffer = buffered(["First one.", "Second  one\nhere.", "Third."], 1);
  it.each([
    ["shown whole, white space aside", "…First one. Second one here. Third…", true],
    ["its start at the end of the page, after the previous sentence", "First one. S", true],
    ["its end at the start of the page, before the next", ".Third.", true],
    ["elsewhere", "Something else entirely.", false],
  ])("%s", (_, visible, expected) => {
    expect(sentenceInView(visible, buffer)).toBe(expected);
  });
});

describe("browsing away and back", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("sets browsing 200 ms after the user's move, ignores read-aloud's own moves, and clears on return", async () => {
    const buffer = buffered(["One.", "Two."], 0);
    const dispatch = vi.fn();
    let visible = "Elsewhere.";
    const watcher = new BrowsingWatcher({
      buffer,
      bookKey: "b",
      dispatch,
      visibleText: () => visible,
      direction: () => "before",
    });
    buffer.markTTSSelfNavigate(800);
    watcher.onRelocate();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(dispatch).not.toHaveBeenCalled();
    watcher.onRelocate();
    await vi.advanceTimersByTimeAsync(199);
    expect(buffer.getUserBrowsing()).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(buffer.getUserBrowsing()).toBe(true);
    expect(dispatch).toHaveBeenLastCalledWith(SENTENCE_IN_VIEW_EVENT, {
      bookKey: "b",
      inView: false,
      dir: "before",
    });
    visible = "One. Two.";
    watcher.onRelocate();
    await vi.advanceTimersByTimeAsync(200);
    expect(buffer.getUserBrowsing()).toBe(false);
    expect(dispatch).toHaveBeenLastCalledWith(SENTENCE_IN_VIEW_EVENT, { bookKey: "b", inView: true });
  });

  it("asks a page view whether the paragraph read is shown, and counts the user's own scroll during read-aloud's moves", async () => {
    const buffer = buffered(["One."], 0);
    const dispatch = vi.fn();
    let userMoved = false;
    const watcher = new BrowsingWatcher({
      buffer,
      bookKey: "b",
      dispatch,
      sentenceShown: () => false,
      direction: () => "after",
      userMovedRecently: () => userMoved,
    });
    buffer.markTTSSelfNavigate(3_000);
    watcher.onRelocate();
    await vi.advanceTimersByTimeAsync(200);
    expect(buffer.getUserBrowsing()).toBe(false);
    userMoved = true;
    watcher.onRelocate();
    await vi.advanceTimersByTimeAsync(200);
    expect(buffer.getUserBrowsing()).toBe(true);
    expect(dispatch).toHaveBeenCalledExactlyOnceWith(SENTENCE_IN_VIEW_EVENT, {
      bookKey: "b",
      inView: false,
      dir: "after",
    });
  });

  it("goes back to the spoken sentence in the reading section and highlights it again", async () => {
    const buffer = buffered(["One.", "Two\nlines.. \n\n\n"], 1);
    buffer.setReadingSection(5);
    buffer.setUserBrowsing();
    const goToSentence = vi.fn(async () => undefined);
    const highlightAgain = vi.fn();
    await backToSentence({ buffer, bookKey: "b", dispatch: vi.fn(), goToSentence, highlightAgain });
    expect(goToSentence).toHaveBeenCalledWith(5, "Two lines.");
    expect(highlightAgain).toHaveBeenCalled();
    expect([buffer.getUserBrowsing(), buffer.isTTSSelfNavigating()]).toEqual([false, true]);
  });
});
