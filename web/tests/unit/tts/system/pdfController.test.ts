// A PDF read with a system voice as the panel drives it: a fake speech synthesis like WebKitGTK's
// (no word boundaries, a cancelled utterance's late "end"), a feed of page chunks and a book that
// records its paragraph highlights and the view's moves.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ChunkLocation } from "@/engine";
import { setLogSink } from "@/log";
import { NO_TEXT_KEY } from "@/tts/controller/controller";
import { SystemVoiceClient } from "@/tts/system/client";
import { PdfSystemVoiceController, followingView, type PdfFollowView } from "@/tts/system/pdfController";
import { useVoiceStore } from "@/tts/voices/store";

interface FakeUtterance {
  text: string;
  rate: number;
  voice: SpeechSynthesisVoice | null;
  onend: (() => void) | null;
  onerror: ((e: { error: string }) => void) | null;
}

const flite = (name: string) =>
  ({ name, lang: "en-US", voiceURI: "", localService: false, default: false }) as SpeechSynthesisVoice;

class FakeSynth {
  voices = [flite("Kal"), flite("Awb")];
  spoken: FakeUtterance[] = [];
  paused = false;
  getVoices = () => this.voices;
  addEventListener = () => undefined;
  speak = (u: SpeechSynthesisUtterance) => void this.spoken.push(u as unknown as FakeUtterance);
  cancel = () => {
    const old = this.spoken.at(-1);
    if (old) queueMicrotask(() => (old.onend?.(), old.onerror?.({ error: "canceled" })));
  };
  pause = () => void (this.paused = true);
  resume = () => void (this.paused = false);
  get texts() {
    return this.spoken.map((u) => u.text);
  }
  /** Ends the utterance spoken last, and waits for the next one (or the given count). */
  async end(count = this.spoken.length + 1) {
    this.spoken.at(-1)!.onend!();
    await until(() => this.spoken.length >= count);
  }
}

const until = async (condition: () => boolean) => {
  for (let i = 0; i < 200 && !condition(); i++) await new Promise((r) => setTimeout(r, 0));
  expect(condition()).toBe(true);
};

const loc = (sectionIndex: number, blockIndex: number, textStart: number, textEnd: number) =>
  ({ sectionIndex, blockIndex, isHeading: false, textStart, textEnd, startTextOffset: 0 }) as ChunkLocation;

/** Two pages, one paragraph each, one chunk per page. */
const PAGES = [
  { text: "First page opens. It goes on.", locations: [loc(0, 0, 0, 29)] },
  { text: "Second page ends it.", locations: [loc(1, 0, 0, 20)] },
];

let synth: FakeSynth;

beforeEach(() => {
  setLogSink(() => undefined);
  useVoiceStore.setState({ webVoices: [], webLoaded: false });
  synth = new FakeSynth();
});
afterEach(() => setLogSink(null));

function book(recentScroll = () => false) {
  const paragraphs: [number, number][] = [];
  const scrolled: number[] = [];
  const view: PdfFollowView = {
    highlightPdfParagraph: (pageIndex, textOffset) => (
      paragraphs.push([pageIndex, textOffset]),
      { pageIndex, matchedOffset: textOffset, blockIndex: 0 }
    ),
    highlightPdfWord: (pageIndex) => ({ pageIndex, blockIndex: 0 }),
    clearPdfParagraphHighlight: () => void paragraphs.push([-1, -1]),
    scrollParagraphToReadingAreaTop: (pageIndex) => (scrolled.push(pageIndex), true),
    hasRecentUserScroll: recentScroll,
  };
  return { view, paragraphs, scrolled };
}

function world() {
  const chunks = PAGES.slice(1);
  let last = PAGES[0];
  const events: [string, unknown][] = [];
  const client = new SystemVoiceClient({
    synth: synth as never,
    makeUtterance: (text) => ({ text, rate: 1, voice: null, onend: null, onerror: null }) as never,
    wait: () => Promise.resolve(),
  });
  client.init();
  const shelf = book();
  const controller = new PdfSystemVoiceController({
    bookKey: "b",
    client,
    bookLang: () => "en",
    view: shelf.view,
    dispatch: (name, detail) => void events.push([name, detail]),
    wait: async () => undefined,
    feed: {
      nextText: async () => ((last = chunks.shift()), last?.text ?? ""),
      locationsFor: (text) => (last?.text === text ? last.locations : undefined),
      stop: () => undefined,
    },
  });
  return { controller, client, events, ...shelf };
}

describe("a PDF read with a system voice", () => {
  it("reads the first chunk, then the next page's, highlighting and following each paragraph, and ends the book", async () => {
    const w = world();
    w.controller.init();
    await w.controller.speak(PAGES[0]!.text);
    expect(w.controller.state).toBe("playing");
    await until(() => synth.spoken.length === 1);
    await synth.end();
    await synth.end();
    synth.spoken.at(-1)!.onend!();
    await until(() => w.controller.state === "stopped");
    expect(synth.texts).toEqual(["First page opens.", "It goes on.", "Second page ends it."]);
    expect(w.paragraphs).toEqual([
      [0, 0],
      [0, 18],
      [1, 0],
    ]);
    // The view moves once per paragraph: onto page 0's, then page 1's.
    expect(w.scrolled).toEqual([0, 1]);
    expect(w.events).toContainEqual(["ws-tts-book-finished", { bookKey: "b", isEnd: true }]);
  });

  it("pauses and resumes the sentence, and a voice change goes on with the new voice", async () => {
    const w = world();
    await w.controller.speak(PAGES[0]!.text);
    await until(() => synth.spoken.length === 1);
    await w.controller.pause();
    expect([w.controller.state, w.controller.canResume()]).toEqual(["paused", true]);
    await w.controller.resume();
    await until(() => synth.spoken.length === 2);
    w.controller.setVoice("Awb");
    await until(() => synth.spoken.length === 3);
    expect(synth.texts).toEqual(["First page opens.", "First page opens.", "First page opens."]);
    expect(synth.spoken.map((u) => u.voice?.name)).toEqual(["Kal", "Kal", "Awb"]);
    await synth.end();
    expect(synth.texts.at(-1)).toBe("It goes on.");
    w.controller.kill();
    expect(w.controller.state).toBe("stopped");
    expect(w.paragraphs.at(-1)).toEqual([-1, -1]);
  });

  it("starts paused on its first sentence; moves while paused only highlight, then reading goes on from there", async () => {
    const w = world();
    await w.controller.speak(PAGES[0]!.text, true);
    expect([w.controller.state, synth.spoken.length, w.paragraphs]).toEqual(["paused", 0, [[0, 0]]]);
    await w.controller.backwardSentence();
    await w.controller.forwardSentence();
    expect(w.controller.state).toBe("forward-paused");
    expect(w.paragraphs).toEqual([
      [0, 0],
      [0, 0],
      [0, 18],
    ]);
    expect(synth.spoken).toEqual([]);
    await w.controller.resume();
    await until(() => synth.spoken.length === 1);
    expect(synth.texts).toEqual(["It goes on."]);
    // Backward while playing restarts the sentence before.
    await w.controller.backwardSentence();
    await until(() => synth.spoken.length === 2);
    expect(synth.texts.at(-1)).toBe("First page opens.");
    w.controller.kill();
  });

  it("a chunk without text stops at once with the panel's message", async () => {
    const w = world();
    await w.controller.speak("  ");
    expect(w.controller.state).toBe("stopped");
    expect(w.events).toEqual([["tts-stop-no-text", { bookKey: "b", msgKey: NO_TEXT_KEY }]]);
  });
});

describe("the PDF view following the reading", () => {
  it("moves to each new paragraph or word page once, and not while the user scrolled lately", () => {
    let recent = false;
    const shelf = book(() => recent);
    const view = followingView(shelf.view);
    view.highlightPdfParagraph(0, 0, "A.");
    view.highlightPdfParagraph(0, 3, "B.");
    view.highlightPdfWord(1, 0, "B.", 0, 1);
    view.highlightPdfWord(1, 0, "B.", 1, 1);
    recent = true;
    view.highlightPdfParagraph(2, 0, "C.");
    expect(shelf.scrolled).toEqual([0, 1]);
  });

  it("stays while the user browses away; back brings the paragraph read to the top and following goes on", async () => {
    const shelf = book();
    const view = followingView(shelf.view);
    view.highlightPdfParagraph(0, 0, "A.");
    // Its own move is read-aloud's, not the user's.
    expect(view.isTTSSelfNavigating()).toBe(true);
    view.setUserBrowsing();
    view.highlightPdfParagraph(1, 0, "B.");
    expect(shelf.scrolled).toEqual([0]);
    expect(view.shown).toEqual({ pageIndex: 1, blockIndex: 0 });
    await view.back();
    expect([shelf.scrolled, view.getUserBrowsing()]).toEqual([[0, 1], false]);
    view.highlightPdfParagraph(2, 0, "C.");
    expect(shelf.scrolled).toEqual([0, 1, 2]);
    view.clear();
    expect(view.shown).toBeNull();
  });

  it("a sentence move ends the user's browsing: the view returns to the reading", async () => {
    const w = world();
    await w.controller.speak(PAGES[0]!.text);
    await until(() => synth.spoken.length === 1);
    w.controller.following.setUserBrowsing();
    await w.controller.forwardSentence();
    await until(() => synth.spoken.length === 2);
    expect([w.controller.following.getUserBrowsing(), w.scrolled, synth.texts.at(-1)]).toEqual([
      false,
      [0, 0],
      "It goes on.",
    ]);
    w.controller.kill();
  });
});
