import { describe, expect, it } from "vitest";
import { walkText } from "@/engine/text";
import {
  blockRanges,
  joinAbbreviations,
  segmentBlock,
  speechText,
  TTS,
  TTS_TARGET_INTERSECTING,
  WORD_HIGHLIGHT,
  type SSMLRule,
} from "@/engine/tts";
import type { Overlayer } from "@/engine/overlayer";

const docOf = (body: string, lang = "en") =>
  new DOMParser().parseFromString(`<html lang="${lang}"><body>${body}</body></html>`, "text/html");

// The SSML body without the namespace and the speak element's own attributes.
const inner = (ssml: string) => ssml.replace(/^<speak[^>]*>|<\/speak>$/g, "").replace(/ xmlns="[^"]*"/g, "");

function speak(body: string, granularity: "word" | "sentence" = "sentence", rules: SSMLRule[] = []) {
  const doc = docOf(body);
  const [range] = blockRanges(doc);
  const block = segmentBlock(range!, walkText, granularity, rules);
  return {
    text: inner(speechText(block.ssml, rules)),
    marks: [...block.marks.values()].map((r) => r.toString()),
    ssml: block.ssml,
  };
}

describe("read-aloud segmentation", () => {
  it("cuts the body at block starts, skipping white-space pieces, and reads a body without blocks as one", () => {
    const doc = docOf("intro <p>one</p> <div>two <span>still two</span></div><p> </p>tail");
    expect([...blockRanges(doc)].map((r) => r.toString().trim())).toEqual([
      "intro",
      "one",
      "two still two",
      "tail",
    ]);
    expect([...blockRanges(docOf("just <b>text</b>"))].map((r) => r.toString())).toEqual(["just text"]);
  });

  it.each([
    [
      "a title abbreviation joined with the name",
      [
        { segment: "Mr. ", index: 0 },
        { segment: "Smith left. ", index: 4 },
      ],
      ["Mr. Smith left. "],
    ],
    [
      "not before a lower-case piece",
      [
        { segment: "Mr. ", index: 0 },
        { segment: "smith. ", index: 4 },
      ],
      ["Mr. ", "smith. "],
    ],
    [
      "not an ordinary sentence end",
      [
        { segment: "It rained. ", index: 0 },
        { segment: "Then sun. ", index: 11 },
      ],
      ["It rained. ", "Then sun. "],
    ],
    [
      "not a long word",
      [
        { segment: "Yesterday. ", index: 0 },
        { segment: "Now. ", index: 11 },
      ],
      ["Yesterday. ", "Now. "],
    ],
  ])("%s", (_, segments, expected) => {
    expect(joinAbbreviations(segments).map((s) => s.segment)).toEqual(expected);
  });

  it("gives one mark for a sentence that starts with a title abbreviation", () => {
    expect(speak("<p>Dr. Watson came. He sat.</p>").marks).toEqual(["Dr. Watson came.", "He sat."]);
  });

  it("converts marks, breaks, emphasis and phonemes to SSML and dissolves other elements", () => {
    const { text } = speak(
      `<p>One <em>two</em> <br/>three <span xmlns:ssml="http://www.w3.org/2001/10/synthesis">four</span>.</p>`,
      "word",
    );
    expect(text).toBe(
      '<mark name="0"/>One <emphasis><mark name="1"/>two</emphasis> <break/><mark name="2"/>three <mark name="3"/>four.',
    );
    const doc = new DOMParser().parseFromString(
      `<html xmlns="http://www.w3.org/1999/xhtml" xmlns:ssml="http://www.w3.org/2001/10/synthesis"><body><p ssml:alphabet="ipa">Say <span ssml:ph="təˈmɑːtəʊ">tomato</span></p></body></html>`,
      "application/xhtml+xml",
    );
    const block = segmentBlock([...blockRanges(doc)][0]!, walkText, "word", []);
    expect(inner(speechText(block.ssml, []))).toBe(
      '<mark name="0"/>Say <phoneme alphabet="ipa" ph="təˈmɑːtəʊ"><mark name="1"/>tomato</phoneme>',
    );
    expect(block.ssml.documentElement.getAttribute("xml:lang")).toBe("en");
  });

  it("leaves out skipped elements and applies the rules' patterns, links last", () => {
    const rules: SSMLRule[] = [
      { name: "links", pattern: /https?:\S+/ },
      { name: "notes", skipNames: ["sup"], pattern: "(see" },
    ];
    const { text } = speak(
      "<p>A fact<sup>12</sup> (see https://example.invalid/x) here.</p>",
      "sentence",
      rules,
    );
    expect(text).toBe('<mark name="0"/>A fact   here.');
  });

  it("reads from a mark on", () => {
    const doc = docOf("<p>First one. <b>Second one.</b> Third one.</p>");
    const block = segmentBlock([...blockRanges(doc)][0]!, walkText, "sentence", []);
    expect(inner(speechText(block.ssml, [], "1"))).toBe(
      '<mark name="1"/>Second one. <mark name="2"/>Third one.',
    );
  });
});

describe("TTS", () => {
  function setup(body: string) {
    const doc = docOf(body);
    const highlighted: string[] = [];
    const drawn: string[] = [];
    const overlayer = {
      add: (key: string, range: Range) => drawn.push(`${key}:${range.toString()}`),
      remove: (key: string) => drawn.push(`-${key}`),
    } as unknown as Overlayer;
    const tts = new TTS(doc, walkText, (r) => highlighted.push(r.toString()), "sentence", {
      getContents: () => [{ doc, overlayer }],
    });
    return { doc, tts, highlighted, drawn };
  }

  it("moves by block and by sentence", () => {
    const { tts, highlighted } = setup("<p>It is one. It is two.</p><p>It is three.</p>");
    expect(inner(tts.start()!)).toBe('<mark name="0"/>It is one. <mark name="1"/>It is two.');
    expect(inner(tts.nextSentence()!)).toBe('<mark name="0"/>It is one. <mark name="1"/>It is two.');
    expect(inner(tts.nextSentence()!)).toBe('<mark name="1"/>It is two.');
    expect(inner(tts.nextSentence()!)).toBe('<mark name="0"/>It is three.');
    expect(highlighted).toEqual(["It is one.", "It is two.", "It is three."]);
    expect(inner(tts.prevSentence()!)).toBe('<mark name="1"/>It is two.');
    expect(tts.getCurrentRange()!.toString()).toBe("It is two.");
    expect(tts.next()).toContain("It is three.");
    expect(tts.next()).toBeUndefined();
  });

  it("starts from a range at the first mark at or after it", () => {
    const { doc, tts } = setup("<p>It is one. It is two.</p><p>It is three. It is four.</p>");
    const range = doc.createRange();
    const text = doc.querySelectorAll("p")[1]!.firstChild!;
    range.setStart(text, 8);
    expect(inner(tts.from(range, true)!)).toBe('<mark name="1"/>It is four.');
    expect(tts.getCurrentRange()!.toString()).toBe("It is four.");
  });

  it("highlights a repeated word first at its first, then at its second occurrence", () => {
    const { tts, drawn } = setup("<p>the cat saw the dog</p>");
    tts.start();
    const range = tts.setMark("0")!;
    const the = { charIndex: 0, charLength: 3, plainText: "the cat saw the dog" };
    tts.setHighlightWordsByRange(range, the);
    tts.setHighlightWordsByRange(range, { ...the, charIndex: 12 });
    const remove = tts.setHighlightWordsByRange(range, { charIndex: 4, currentChar: "dog" });
    remove!();
    expect(drawn).toEqual([
      `${WORD_HIGHLIGHT}:the`,
      `${WORD_HIGHLIGHT}:the`,
      `${WORD_HIGHLIGHT}:dog`,
      `-${WORD_HIGHLIGHT}`,
    ]);
    expect(tts.setHighlightWordsByRange(range, { charIndex: -1 })).toBeUndefined();
  });

  it("tells the shown section's document that the target left and stops highlighting until it is back", () => {
    const { doc, tts, highlighted } = setup("<p>It is one. It is two.</p>");
    const shown = docOf("<p>Another section</p>");
    const heard = (target: Document) => {
      const details: unknown[] = [];
      target.addEventListener(TTS_TARGET_INTERSECTING, (e) => details.push((e as CustomEvent).detail));
      return details;
    };
    const own = heard(doc);
    const other = heard(shown);
    tts.start();
    tts.setTargetIntersecting({ intersecting: false, sectionIndex: 3, doc: shown, dir: "before" });
    expect(other).toEqual([expect.objectContaining({ intersecting: false, sectionIndex: 3, dir: "before" })]);
    expect(own).toEqual([]);
    tts.setMark("1");
    expect(highlighted).toEqual([]);
  });
});
