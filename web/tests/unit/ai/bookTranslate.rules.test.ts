import { describe, expect, it } from "vitest";
import {
  effectiveConfig,
  readConfig,
  savedConfig,
  targetLanguages,
  voiceLanguages,
} from "@/ai/bookTranslate/config";
import { groupParagraphs, requestBatches } from "@/ai/bookTranslate/grouping";
import { insertStoredTranslation, insertTranslation, serialiseInsertion } from "@/ai/bookTranslate/insert";
import { markText, restoreFormatting } from "@/ai/bookTranslate/markers";
import { parseStoredTranslation } from "@/ai/bookTranslate/stored";

const NOW = 1_700_000_000_000;

const page = (body: string) => {
  const doc = document.implementation.createHTMLDocument("section");
  doc.body.innerHTML = body;
  return doc;
};
const html = (fragment: DocumentFragment) => {
  const holder = document.createElement("div");
  holder.append(fragment);
  return holder.innerHTML;
};

describe("configurations", () => {
  it("replaces unknown values by their defaults", () => {
    const config = readConfig(
      {
        targetLanguage: "<script>",
        displayMode: "sideBySide",
        readMode: "bilingual",
        sourceLanguage: "fr",
        translateEnabled: "yes",
        uploadStatus: "uploaded",
        uploadProgress: 250,
        updatedAt: "soon",
      },
      "de",
      NOW,
    );
    expect(config).toMatchObject({
      targetLanguage: "de",
      displayMode: "bilingual",
      readMode: "bilingual",
      sourceLanguage: "fr",
      translateEnabled: false,
      uploadStatus: "uploaded",
      uploadProgress: 100,
      updatedAt: NOW,
    });
    expect(savedConfig(config, NOW + 1)).toMatchObject({ readMode: "originalOnly", updatedAt: NOW + 1 });
  });

  it("takes the book's configuration, else only the global default's four fields", () => {
    const global = {
      targetLanguage: "ja",
      displayMode: "translationOnly",
      translateEnabled: true,
      uploadStatus: "uploaded",
    };
    expect(effectiveConfig(undefined, global, "en", NOW)).toMatchObject({
      targetLanguage: "ja",
      displayMode: "translationOnly",
      translateEnabled: false,
      uploadStatus: "idle",
    });
    expect(effectiveConfig({ targetLanguage: "ko" }, global, "en", NOW).targetLanguage).toBe("ko");
    expect(effectiveConfig(undefined, undefined, "en", NOW).targetLanguage).toBe("en");
  });

  it.each([
    [[], "ja", ["ja", "en", "zh", "es", "pt", "de", "fr", "it", "ko", "ru", "th", "vi"]],
    [[], "en", ["en", "zh", "es", "pt", "de", "fr", "it", "ja", "ko", "ru", "th", "vi"]],
    [["sv-SE", "en-GB", "en-US", "ar", "zh-CN"], "nl", ["en", "zh", "ar", "sv"]],
  ])("offers targets from voices %j for interface %s in order", (voices, ui, order) => {
    expect(targetLanguages(voices, ui)).toEqual(order);
  });

  it.each([
    ["none listed", [], [], [], ["en", "zh", "es", "pt", "de", "fr", "it", "ja", "ko", "ru", "th", "vi"]],
    [
      "cloud and system voices, by primary language",
      [
        { name: "A", voiceEngine: "ja-JP-a", lang: "ja-JP" },
        { name: "B", voiceEngine: "ko_KR-b", lang: "ko_KR" },
      ],
      [{ name: "C", lang: "EN-gb" }],
      [],
      ["en", "ja", "ko"],
    ],
    [
      "without the never-offered engine, unlabelled or missing languages",
      [
        { name: "D", voiceEngine: "yunjiaxin", lang: "zh-CN" },
        { name: "E", voiceEngine: "x", lang: "xx-YY" },
        { name: "F", voiceEngine: "y" },
        { name: "G", voiceEngine: "z", lang: "toString" },
      ],
      [{ name: "H", lang: "de-DE" }],
      [],
      ["de"],
    ],
    [
      "only unusable voices: the fixed list",
      [{ name: "D", voiceEngine: "yunjiaxin", lang: "zh-CN" }],
      [{ name: "I", lang: "" }],
      [{ voiceId: 9, ttsId: "c9", title: "Failed", lang: "fr", status: 3 }],
      ["en", "zh", "es", "pt", "de", "fr", "it", "ja", "ko", "ru", "th", "vi"],
    ],
    [
      "ready cloned voices add theirs (no language: Chinese), cloning or failed ones not",
      [{ name: "A", voiceEngine: "ja-JP-a", lang: "ja-JP" }],
      [],
      [
        { voiceId: 1, ttsId: "c1", title: "Mine", lang: "fr", status: 1 },
        { voiceId: 2, ttsId: "c2", title: "Bare", status: 1 },
        { voiceId: 3, ttsId: "c3", title: "Failed", lang: "ru", status: 3 },
        { voiceId: 4, ttsId: "c4", title: "Cloning", lang: "ko", status: 0 },
      ],
      ["zh", "fr", "ja"],
    ],
  ])("targets from the voice lists: %s", (_name, cloud, system, clones, order) => {
    expect(targetLanguages(voiceLanguages(cloud, system, clones), "en")).toEqual(order);
  });
});

describe("format markers", () => {
  it("round-trips italics, keeps code literal, voids and drops what is not text", () => {
    const doc = page(
      `<p id="p">Read <i class="x" onclick="alert(1)">this</i> and <code>x = 1</code>,<br>then <a href="javascript:alert(1)">go</a><sup>1</sup><img src="a.png"><script>bad()</script>.</p>`,
    );
    const marked = markText(doc.getElementById("p")!);
    expect(marked.markedText).toBe(
      "Read [[FMT_1]]this[[/FMT_1]] and [[FMT_2]]x = 1[[/FMT_2]],[[FMT_3]][[/FMT_3]]then [[FMT_4]]go[[/FMT_4]][[FMT_5]]1[[/FMT_5]].",
    );
    expect(marked.formatMarkers.map((m) => [m.tag, m.attrs, m.lockedText, m.isVoid])).toEqual([
      ["i", { class: "x" }, null, false],
      ["code", {}, "x = 1", false],
      ["br", {}, null, true],
      ["a", {}, null, false],
      ["sup", {}, null, false],
    ]);
    const translated =
      "Lies [[FMT_1]]dies[[/FMT_1]] und [[FMT_2]]übersetzt[[/FMT_2]],[[FMT_3]]junk[[/FMT_3]]dann [[FMT_4]]los[[/FMT_4]].";
    expect(html(restoreFormatting(doc, translated, marked.formatMarkers))).toBe(
      'Lies <i class="x">dies</i> und <code>x = 1</code>,<br>dann <a>los</a>.',
    );
  });

  it.each([
    [
      "unknown ids are ignored",
      "[[FMT_9]]<b onclick=x>hi</b>[[/FMT_9]] [[FMT_1]]a[[/FMT_1]]",
      "&lt;b onclick=x&gt;hi&lt;/b&gt; <i>a</i>",
    ],
    ["a missing close ends at the text's end", "[[FMT_1]]open", "<i>open</i>"],
    ["a stray close is ignored", "a[[/FMT_1]]b", "ab"],
    [
      "markup in a translation stays text",
      '<img src=x onerror="window.__pwned=1">',
      '&lt;img src=x onerror="window.__pwned=1"&gt;',
    ],
  ])("%s", (_name, translated, expected) => {
    const doc = page("<p>x</p>");
    const markers = [{ id: 1, tag: "i", attrs: {}, lockedText: null, isVoid: false }];
    expect(html(restoreFormatting(doc, translated, markers))).toBe(expected);
  });

  it("makes a span of a recorded tag that cannot be created", () => {
    const doc = page("<p>x</p>");
    const markers = [
      { id: 1, tag: "bad tag", attrs: { onclick: "x", title: "t" }, lockedText: null, isVoid: false },
    ];
    expect(html(restoreFormatting(doc, "[[FMT_1]]a[[/FMT_1]]", markers))).toBe('<span title="t">a</span>');
  });
});

describe("grouping", () => {
  const paragraphs = (words: number[]) => words.map((count, order) => ({ order, words: count }));

  it.each([
    ["130 one-word paragraphs", Array(130).fill(1), [[50, 50, 30]]],
    ["130 four-word paragraphs", Array(130).fill(4), [[44], [43], [43]]],
    ["one long and some short", [500, 10, 10, 10], [[1], [2], [1]]],
  ])("%s → request sizes %j per group", (_name, words, sizes) => {
    const groups = groupParagraphs(paragraphs(words));
    expect(groups.map((group) => requestBatches(group).map((batch) => batch.length))).toEqual(sizes);
    for (const group of groups)
      expect(group.map((p) => p.order)).toEqual([...group.map((p) => p.order)].sort((a, b) => a - b));
  });

  it("places the longest paragraphs first into the lightest group", () => {
    const groups = groupParagraphs(paragraphs([300, 10, 290, 20, 5]));
    expect(groups.map((group) => group.map((p) => p.order))).toEqual([[0], [1, 4], [2], [3]]);
  });
});

describe("insertion", () => {
  const fragment = (doc: Document, text: string) => {
    const f = doc.createDocumentFragment();
    f.append(doc.createTextNode(text));
    return f;
  };

  it("appends a break, an indentation and the wrapped translation with the target's language and direction", () => {
    const doc = page(`<p id="p">Hello</p>`);
    const p = doc.getElementById("p")!;
    const insertion = insertTranslation(p, fragment(doc, "مرحبا"), "ar", 24)!;
    expect(p.innerHTML).toBe(
      'Hello<br data-translation="yes" data-translation-lang="ar"><span data-translation="yes" data-translation-lang="ar" data-translation-indent="yes" style="display: inline-block; margin-left: 24px;"></span>' +
        '<span data-translation="yes" data-translation-lang="ar" lang="ar" xml:lang="ar" dir="rtl" style="word-break: normal; hyphens: none;">مرحبا</span>',
    );
    expect(serialiseInsertion(insertion)).toContain("مرحبا");
  });

  it("keeps a translation in the same language, and replaces one in another", () => {
    const doc = page(`<p id="p">Hello</p>`);
    const p = doc.getElementById("p")!;
    insertTranslation(p, fragment(doc, "Bonjour"), "fr");
    expect(insertTranslation(p, fragment(doc, "Salut"), "fr")).toBeNull();
    insertTranslation(p, fragment(doc, "Hallo"), "de");
    expect(p.textContent).toBe("HelloHallo");
    expect(p.querySelectorAll('br[data-translation="yes"]')).toHaveLength(1);
  });

  it.each([
    ["a list item gets no indentation", `<li id="p">Item</li>`, "ul", 20, 0],
    ["a cell breaks words", `<table><tr><td id="p">Cell</td></tr></table>`, "td", 0, 0],
  ])("%s", (_name, body, _tag, indent, indents) => {
    const doc = page(body);
    const p = doc.getElementById("p")!;
    insertTranslation(p, fragment(doc, "T"), "en", indent);
    expect(p.querySelectorAll("[data-translation-indent]")).toHaveLength(indents);
    if (p.localName === "td")
      expect(p.querySelector("span[lang]")!.getAttribute("style")).toContain("break-word");
  });

  it("appends a container's translation directly and skips table structure", () => {
    const doc = page(`<ul id="u"><li>One</li></ul><table><tr id="r"><td>x</td></tr></table>`);
    const list = doc.getElementById("u")!;
    const items = doc.createDocumentFragment();
    items.append(doc.createElement("li"), doc.createTextNode("tail"));
    items.firstChild!.textContent = "Eins";
    insertTranslation(list, items, "de");
    expect(
      [...list.children].map((c) => [
        c.localName,
        c.getAttribute("data-translation"),
        c.getAttribute("lang"),
      ]),
    ).toEqual([
      ["li", null, null],
      ["br", "yes", null],
      ["li", "yes", "de"],
      ["span", "yes", "de"],
    ]);
    expect(insertTranslation(doc.getElementById("r")!, fragment(doc, "T"), "de")).toBeNull();
  });

  it("rebuilds a stored translation without anything but its text, markers and own styles", () => {
    const doc = page(`<p id="p">Hi</p>`);
    const stored =
      '<span data-translation="yes" data-translation-lang="fr" lang="fr" dir="ltr" style="word-break:normal;hyphens:none" onclick="window.__pwned=1"><i>Salut</i><img src=x onerror="window.__pwned=1"><script>window.__pwned=1</script><b style="background:url(https://x)">!</b></span>';
    const p = doc.getElementById("p")!;
    insertStoredTranslation(p, parseStoredTranslation(doc, stored), "fr");
    expect(p.innerHTML).toBe(
      'Hi<br data-translation="yes" data-translation-lang="fr"><span lang="fr" dir="ltr" data-translation="yes" data-translation-lang="fr" xml:lang="fr" style="word-break:normal;hyphens:none"><i>Salut</i><b>!</b></span>',
    );
  });
});
