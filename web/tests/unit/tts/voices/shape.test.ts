import { describe, expect, it } from "vitest";
import {
  filterChoices,
  fromCloud,
  genderOf,
  initialFilters,
  isPlayableUrl,
  isSelected,
  NO_FILTERS,
  offeredVoices,
  pickerBookLang,
  preferenceKey,
  tabRows,
  tagsOf,
  voicesOfEntries,
  widenLocale,
  type ClonedVoice,
} from "@/tts/voices/shape";
import type { CloudVoice, SystemVoice } from "@/tts/voices/store";

const cloud = (id: number | string, lang: string, extra: Partial<CloudVoice> = {}): CloudVoice => ({
  id,
  name: `c${id}`,
  voiceEngine: `e${id}`,
  lang,
  voiceType: "PUBLIC",
  ...extra,
});
const system = (name: string, lang: string): SystemVoice => ({
  name,
  lang,
  voiceURI: name,
  localService: true,
});
const clone = (voiceId: number, lang: string, status = 1): ClonedVoice => ({
  voiceId,
  ttsId: `t${voiceId}`,
  title: `k${voiceId}`,
  lang,
  status,
});

describe("voice shaping", () => {
  it.each([
    [
      ["a", { name: "b" }, 3, "a"],
      ["a", "b"],
    ],
    ["warm, calm|deep/ soft", ["warm", "calm", "deep", "soft"]],
    [undefined, []],
    [{ name: "x" }, []],
  ])("tags of %j", (value, tags) => expect(tagsOf(value)).toEqual(tags));

  it("takes the first tag field present, in its order", () => {
    const voice = fromCloud(cloud(1, "en-US", { labels: "x", tags: ["y"], scenes: [{ name: "news" }] }));
    expect(voice.textures).toEqual(["y"]);
    expect(voice.scenes).toEqual(["news"]);
  });

  it.each([
    ["Male", "male"],
    ["男声", "male"],
    ["woman", "female"],
    ["女", "female"],
    ["neutral", undefined],
    [3, undefined],
  ])("gender %j", (value, gender) => expect(genderOf(value)).toBe(gender));

  it.each([
    ["https://cdn.test/a.mp3", true],
    ["http://cdn.test/a.mp3", false],
    ["data:audio/wav;base64,AAAA", true],
    ["data:text/html,<b>", false],
    ["javascript:alert(1)", false],
    ["", false],
  ])("preview URL %s plays: %s", (url, ok) => expect(isPlayableUrl(url)).toBe(ok));

  it("a preview over http or a data: URL from the service is dropped, the first safe field taken", () => {
    expect(
      fromCloud(cloud(1, "en", { demoFile: "data:audio/wav;base64,AAAA", demoAudio: "https://x/b" }))
        .previewUrl,
    ).toBe("https://x/b");
    expect(fromCloud(cloud(1, "en", { demoFile: "http://x/a", demoAudio: "https://x/b" })).previewUrl).toBe(
      "https://x/b",
    );
  });

  it("merges cloud, system, then ready clones before the first voice of their language", () => {
    const list = offeredVoices(
      [
        cloud(1, "zh-CN"),
        cloud(2, "en-US"),
        cloud(3, "en-GB", { voiceEngine: "yunjiaxin" }),
        cloud(1, "zh-CN"),
      ],
      [system("Flite", "en-US")],
      [clone(7, "en"), clone(8, "fr"), clone(9, "en", 3)],
    );
    expect(list.map((v) => `${v.kind}:${v.id}`)).toEqual([
      "clone:8",
      "cloud:1",
      "clone:7",
      "cloud:2",
      "system:Flite",
    ]);
    expect(list.find((v) => v.id === "7")).toMatchObject({
      lang: "en-US",
      voiceEngine: "t7",
      voiceType: "CLONE",
    });
  });

  it.each([
    ["en", "en-US"],
    ["PT", "pt-BR"],
    ["", "zh-CN"],
    ["en-GB", "en-GB"],
    ["xx", "xx"],
  ])("widens %j to %s", (lang, locale) => expect(widenLocale(lang)).toBe(locale));

  it.each([
    [{ kind: "cloud", id: "12", voiceType: "PUBLIC" }, "PUBLIC:12"],
    [{ kind: "cloud", id: "abc", voiceType: "PUBLIC" }, undefined],
    [{ kind: "cloud", id: "12", voiceType: "PRIVATE" }, undefined],
    [{ kind: "clone", id: "x7", voiceType: "CLONE" }, "CLONE:x7"],
    [{ kind: "system", id: "Flite", voiceType: "SYSTEM" }, undefined],
  ] as const)("preference key of %j", (voice, key) => expect(preferenceKey(voice)).toBe(key));

  it("preference entries map to their voices in order; a gone voice drops out", () => {
    const voices = offeredVoices([cloud(1, "en"), cloud(2, "en")], [], [clone(5, "en")]);
    const rows = voicesOfEntries(
      [
        { voiceId: "5", voiceType: "CLONE" },
        { voiceId: "9", voiceType: "CLONE" },
        { voiceId: "1", voiceType: "PUBLIC" },
      ],
      voices,
    );
    expect(rows.map((v) => v.id)).toEqual(["5", "1"]);
  });

  it("filters by primary language and every non-empty filter (any chosen tag)", () => {
    const voices = offeredVoices(
      [
        cloud(1, "en-US", { gender: "male", tags: ["warm"], scenes: "news" }),
        cloud(2, "en-GB", { gender: "female", tags: ["calm", "warm"] }),
        cloud(3, "zh-CN", { gender: "female", tags: ["bright"] }),
      ],
      [],
      [],
    );
    const rows = (f: Partial<typeof NO_FILTERS>) =>
      tabRows(voices, { ...NO_FILTERS, ...f }, "en").map((v) => v.id);
    expect(rows({ lang: "en-US" })).toEqual(["1", "2"]);
    expect(rows({ lang: "en-US", gender: "female" })).toEqual(["2"]);
    expect(rows({ textures: ["warm", "bright"] })).toEqual(["1", "2", "3"]);
    expect(rows({ scenes: ["news"] })).toEqual(["1"]);
    expect(filterChoices(voices, "zh-CN")).toEqual({ genders: ["female"], textures: ["bright"], scenes: [] });
  });

  it("orders without a language: the book's, then Chinese, then the rest", () => {
    const voices = offeredVoices(
      [cloud(1, "fr-FR"), cloud(2, "zh-CN"), cloud(3, "de-DE"), cloud(4, "de-AT")],
      [],
      [],
    );
    expect(tabRows(voices, NO_FILTERS, "de").map((v) => v.id)).toEqual(["3", "4", "2", "1"]);
  });

  it.each([
    ["plaza", "en", ["de-DE", "en-GB", "en-US"], "en-GB"],
    ["plaza", "en-US", ["en-GB", "en-US"], "en-US"],
    ["offline", "fr", ["en-US"], ""],
    ["recent", "en", ["en-US"], ""],
  ] as const)("tab %s on a %s book starts with language %j", (tab, book, locales, lang) =>
    expect(initialFilters(tab, book, locales).lang).toBe(lang),
  );

  it.each([
    [{ lang: "fr", fallback: false }, "de", "fr"],
    [{ lang: "fr", fallback: true }, "de", "de"],
    [undefined, "", "en"],
  ])("book language of %j with interface %s", (detected, ui, lang) =>
    expect(pickerBookLang(detected, ui)).toBe(lang),
  );

  it("marks a clone by id, others only within their kind", () => {
    const [c] = offeredVoices([], [], [clone(5, "en")]);
    const [v] = offeredVoices([cloud(1, "en")], [], []);
    const [s] = offeredVoices([], [system("Flite", "en-US")], []);
    expect(isSelected(c!, { kind: "clone", id: "5" })).toBe(true);
    expect(isSelected(v!, { kind: "cloud", voiceEngine: "e1" })).toBe(true);
    expect(isSelected(v!, { kind: "system", voiceURI: "e1", voiceEngine: "e1" })).toBe(false);
    expect(isSelected(s!, { kind: "system", voiceURI: "Flite" })).toBe(true);
  });
});
