import { describe, expect, it } from "vitest";
import { detectLanguage, isChinese, twoLetterCode } from "@/ai/translate/detect";
import {
  buildRequest,
  offersTranslation,
  selectionMaterial,
  sourceLanguage,
  wordOf,
} from "@/ai/translate/material";
import { readerLanguage } from "@/ai/translate/selection";
import { sentenceAround } from "@/ai/translate/sentences";

const EN = "The quick brown fox jumps over the lazy dog while the farmer watches from the gate.";
const ZH = "今天的天气非常好，我们一起去公园散步吧。";
const FR = "Le renard brun saute par-dessus le chien paresseux pendant que le fermier regarde.";

describe("language detection", () => {
  it.each([
    [EN, "en"],
    [ZH, "zh"],
    [FR, "fr"],
    ["これは日本語の文章です。ひらがなとカタカナがあります。", "ja"],
  ])("names %s as %s, reliably", (text, language) => {
    const detected = detectLanguage(text);
    expect(detected.language).toBe(language);
    expect(detected.confidence).toBeGreaterThanOrEqual(0.5);
  });

  it("gives nothing with no confidence for text without letters", () => {
    expect(detectLanguage("1234 — 5678")).toEqual({ language: "", confidence: 0 });
  });

  it.each([
    ["ind", "ms"],
    ["zsm", "ms"],
    ["zyb", "za"],
    ["cmn", "zh"],
    ["arz", "ar"],
    ["nno", "no"],
    ["ckb", "ku"],
    ["uzn", "uz"],
    ["azj", "az"],
    ["plt", "mg"],
    ["fuv", "ff"],
    ["swh", "sw"],
    ["pes", "fa"],
    ["qug", "qu"],
    ["sco", undefined],
  ])("folds %s to %s", (code, two) => {
    expect(twoLetterCode(code)).toBe(two);
  });

  it("counts every Chinese variety as Chinese", () => {
    expect(["zh", "zh-CN", "cmn", "yue", "wuu", "hak", "nan", "gan", "hsn"].every(isChinese)).toBe(true);
    expect(isChinese("ja")).toBe(false);
  });
});

describe("the sentence around a selection", () => {
  const around = (paragraph: string, selected: string) => {
    const at = paragraph.indexOf(selected);
    return sentenceAround(paragraph, at, at + selected.length).text;
  };

  it.each([
    ["First one. Pick e.g. this word here. Last one.", "e.g.", "Pick e.g. this word here."],
    ["Before. It costs 3.50 dollars today. After.", "dollars", "It costs 3.50 dollars today."],
    ["Before. Mr. Smith met Dr. Jones. After.", "Smith", "Mr. Smith met Dr. Jones."],
    ["Before. He left at 5 p.m. sharp. After.", "sharp", "He left at 5 p.m. sharp."],
    ["Before! Mail me at a.b@example.com soon. After.", "soon", "Mail me at a.b@example.com soon."],
    [
      "Before? Open https://www.example.org/a.html now. After.",
      "now",
      "Open https://www.example.org/a.html now.",
    ],
    ["Before. Edit the file notes.txt today. After.", "file", "Edit the file notes.txt today."],
    ['He said. "Quoted words here." After.', "words", "Quoted words here."],
    ["第一句。第二句很好！第三句？", "很好", "第二句很好！"],
    ["Line one\nline two here\nline three", "two", "line two here"],
    ["Ends with the selected stop. Next.", "stop.", "Ends with the selected stop."],
  ])("in %j around %j is %j", (paragraph, selected, sentence) => {
    expect(around(paragraph, selected)).toBe(sentence);
  });

  it("keeps at most fifteen sentences of a long selection", () => {
    const paragraph = Array.from({ length: 20 }, (_, i) => `S${i}.`).join(" ");
    const text = sentenceAround(paragraph, 0, paragraph.length).text;
    expect(text.split(". ").length).toBe(15);
    expect(text.endsWith("S14.")).toBe(true);
  });
});

describe("word or sentence", () => {
  const word = (paragraph: string, selected: string, language = "en") => {
    const at = paragraph.indexOf(selected);
    return wordOf(paragraph, at, at + selected.length, language)?.word ?? null;
  };

  it.each([
    ["a word", EN, "brown", "brown"],
    ["part of a word widens to the whole word", EN, "row", "brown"],
    ["blanks and punctuation are trimmed", EN, " fox ", "fox"],
    ["five words are still a word", EN, "quick brown fox jumps over", "quick brown fox jumps over"],
    ["six words are a sentence", EN, "quick brown fox jumps over the", null],
    ["a comma makes a sentence", "One, two three.", "One, two", null],
    ["a sentence's full stop makes a sentence", "One two. Three four.", "two. Three", null],
    ["quotes make a sentence", 'He said "go" now.', 'said "go', null],
    ["an abbreviation's stops do not", "Use e.g. this.", "e.g", "e.g"],
    ["a Chinese word", ZH, "天气", "天气"],
    ["a Chinese clause", ZH, "非常好，我们", null],
    ["only punctuation", EN, ".", null],
  ])("%s", (_name, paragraph, selected, expected) => {
    expect(word(paragraph, selected, paragraph === ZH ? "zh" : "en")).toBe(expected);
  });
});

describe("the request of a selection", () => {
  const material = (paragraph: string, selected: string) => ({
    text: selected,
    paragraph,
    offset: paragraph.indexOf(selected),
  });

  it("sends a word with its sentence and its place in it", () => {
    const paragraph = `Intro here. ${EN} Outro there.`;
    expect(buildRequest(material(paragraph, "lazy"))).toEqual({
      word: "lazy",
      txt: EN,
      fromLang: "en",
      wordStartIndex: EN.indexOf("lazy"),
    });
  });

  it("sends a sentence without a word", () => {
    expect(buildRequest(material(ZH, "非常好，我们一起"))).toEqual({
      word: "",
      txt: ZH,
      fromLang: "zh",
      wordStartIndex: 0,
    });
  });

  it.each([
    ["", "", undefined, "en"],
    ["", ZH, "en", "zh"],
    ["", FR, "en", "fr"],
    ["Hello", `我很喜欢Hello这个词。`, "zh", "en"],
    ["天气", ZH, "en", "zh"],
    ["", "12345", "de", "de"],
    ["", "12345", undefined, "en"],
  ])("the source language of word %j in %j (book %s) is %s", (word, context, book, expected) => {
    expect(sourceLanguage(word, context, book)).toBe(expected);
  });
});

describe("offering translation", () => {
  it.each([
    [["zh-CN", "en"], "zh"],
    [["en-US"], "en"],
    [["C"], "en"],
    [["", "fr-FR"], "fr"],
    [[], "en"],
  ])("takes the reader's language from %j as %s", (preferred, language) => {
    expect(readerLanguage(preferred)).toBe(language);
  });

  it.each([
    ["a Chinese sentence, English reader, English book", "", ZH, "en", "en", true],
    ["an English sentence, English reader, English book", "", EN, "en", "en", false],
    ["a French sentence, English reader, English book", "", FR, "en", "en", true],
    ["an English word, Chinese reader, Chinese book", "fox", EN, "zh", "zh", true],
    ["a Chinese word, Chinese reader, Chinese book", "天气", ZH, "zh", "zh", false],
    ["nothing to detect, Chinese reader and book", "", "", "zh", "zh", false],
    ["nothing to detect, English reader and book", "", "", "en", "en", false],
    ["an English sentence, English reader, French book", "", EN, "en", "fr", false],
    ["a French sentence, English reader, French book", "", FR, "en", "fr", true],
    ["no context, English reader, French book", "", "", "en", "fr", true],
    ["an English sentence, English reader, unknown book", "", EN, "en", undefined, false],
    ["a Chinese sentence, English reader, unknown book", "", ZH, "en", undefined, true],
    ["no context, unknown book", "", "", "en", undefined, true],
  ])("%s → %s", (_name, word, txt, ui, book, shown) => {
    expect(offersTranslation({ word, txt }, ui, book)).toBe(shown);
  });
});

describe("the selection's paragraph", () => {
  const doc = () => {
    const page = document.implementation.createHTMLDocument("t");
    page.body.innerHTML = `<p id="a">  First <i>block</i> text.  </p><div><p id="b">Second block text.</p></div>`;
    return page;
  };

  it("is the block around the selection, trimmed, with the offset mapped through its text nodes", () => {
    const page = doc();
    const range = page.createRange();
    const italic = page.querySelector("i")!.firstChild!;
    range.setStart(italic, 1);
    range.setEnd(italic, 4);
    expect(selectionMaterial(range)).toEqual({ text: "loc", paragraph: "First block text.", offset: 7 });
  });

  it("joins the start block's text before and the end block's text after a selection across blocks", () => {
    const page = doc();
    const range = page.createRange();
    range.setStart(page.querySelector("i")!.firstChild!, 0);
    range.setEnd(page.querySelector("#b")!.firstChild!, 6);
    const material = selectionMaterial(range);
    expect(material.paragraph).toBe("  First block text.  Second block text.");
    expect(material.paragraph.slice(material.offset, material.offset + material.text.length)).toBe(
      material.text,
    );
    expect(material.offset).toBe(8);
  });
});
