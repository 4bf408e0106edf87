import { render } from "@testing-library/react";
import { readdirSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it, vi } from "vitest";
import { brandRewrite } from "@/frame/brand";
import { addInterfaceTexts, createI18n, i18n, textsLoaded } from "@/frame/i18n";
import { dateLocaleFor, fallbackChain, normalizeLanguage, SUPPORTED_LANGUAGES } from "@/frame/languages";
import "./support";

const localesDir = resolve(import.meta.dirname, "../../../locales");
const locale = (name: string): Record<string, string> =>
  JSON.parse(readFileSync(resolve(localesDir, `${name}.json`), "utf8")) as Record<string, string>;
// Placeholders as written, inner blanks included: "{{count}}" and "{{ count }}" differ.
const placeholders = (text: string) => [...text.matchAll(/\{\{[^}]*\}\}/g)].map((m) => m[0]).sort();
const tags = (text: string) => [...text.matchAll(/<\/?[a-z]+>/g)].map((m) => m[0]).sort();

// Keys whose English text is a name, kept as it is in every language.
const NAMES: Record<string, string> = {
  common_app_name: "the product's name",
  ai_ask_ai: "the assistant's name",
  reader_theme_gruvbox: "name of a colour scheme",
  reader_theme_nord: "name of a colour scheme",
  reader_theme_solarized: "name of a colour scheme",
  download_google_play_name: "store name",
  download_app_store_name: "store name",
  download_chrome_web_store: "store name",
};
// Words a language writes as English does, by language and reason.
const SAME_WORD: Record<string, Record<string, string[]>> = {
  fr: {
    "the same word in French": [
      "reader_note_add",
      "reader_note_label",
      "reader_note_list",
      "reader_annotate",
      "reader_layout_horizontal",
      "reader_layout_vertical",
      "reader_page_number",
      "common_page",
      "profile_avatar",
      "ai_podcast_title",
      "ai_podcast_dialogue",
      "ai_podcast_mode_dialogue",
      "ai_podcast_mode_solo",
      "ai_podcast_mode",
      "str_feedback_attach_image",
    ],
    "the language's French name is the English one": [
      "lang_hindi",
      "lang_catalan",
      "lang_filipino",
      "lang_bengali",
      "lang_kannada",
    ],
  },
  es: {
    "the same word in Spanish": [
      "reader_layout_horizontal",
      "reader_layout_vertical",
      "profile_section_general",
      "reader_theme_sepia",
      "reader_color",
    ],
    "the language's Spanish name is the English one": [
      "lang_hindi",
      "lang_tamil",
      "lang_filipino",
      "lang_telugu",
    ],
  },
};
const sameWord = (language: string) => new Set(Object.values(SAME_WORD[language] ?? {}).flat());

// Product, brand and format names: no words to translate.
const NAME_WORDS =
  /\b(Quorvel|Mirlo|PC|AI|TTS|PDFs?|EPUB|TXT|SVG|PNG|JPE?G|MP[34]|WAV|M4A|MOV|MB|URL|Google|Drive|Apple|WeChat|macOS|Gruvbox|Nord|Solarized|App Store|Google Play|Chrome Web Store|Q&A|iOS|txt|pdf|epub|docx?|mobi|azw3|md|ttf|otf|woff2?)\b/g;
const words = (text: string) =>
  text
    .replace(/\{\{[^}]*\}\}/g, "")
    .replace(/<\/?[a-z]+>/g, "")
    .replace(NAME_WORDS, "");
const hasWords = (text: string) => /[A-Za-z]{2,}/.test(words(text));

// Characters only simplified Chinese writes, common in interface texts.
const SIMPLIFIED_ONLY = /[们这个设载书对说为时关开网页录选择删确认语输动态请务门问题应间读写边话]/u;

// The key set, plus the description of the subtitle switch that names the tray instead of the
// menu bar (in every language), and in ja, ko and ru the switch's title, which the tray shows too.
const ENGLISH_COUNT = 1034;
const LANGUAGES = [
  { name: "zh-CN", count: 1032, script: /\p{Script=Han}/u },
  { name: "zh-TW", count: 1023, script: /\p{Script=Han}/u, not: SIMPLIFIED_ONLY },
  {
    name: "ja",
    count: 971,
    script: /[\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Han}]/u,
    somewhere: /\p{Script=Hiragana}/u,
  },
  { name: "ko", count: 971, script: /\p{Script=Hangul}/u },
  { name: "ru", count: 971, script: /\p{Script=Cyrillic}/u },
  { name: "fr", count: 972, script: /[A-Za-zÀ-ÿœ]/u, somewhere: /[éèêàçùôîœ]/u },
  { name: "es", count: 972, script: /[A-Za-zÀ-ÿ]/u, somewhere: /[áéíóúñ¿¡]/u },
  { name: "hi", count: 972, script: /\p{Script=Devanagari}/u },
];

describe("locale files", () => {
  const english = locale("en");
  const englishKeys = Object.keys(english);

  it("are English and the eight other languages", () => {
    const files = readdirSync(localesDir).filter((name) => name.endsWith(".json"));
    expect(files.map((name) => name.replace(/\.json$/, "")).sort()).toEqual([...SUPPORTED_LANGUAGES].sort());
    expect(LANGUAGES.map((l) => l.name).sort()).toEqual(SUPPORTED_LANGUAGES.filter((l) => l !== "en").sort());
    expect(englishKeys).toHaveLength(ENGLISH_COUNT);
    for (const key of englishKeys) expect(key).toMatch(/^[a-z][a-z0-9]*(_[a-zA-Z0-9]+)*$/);
  });

  // A key written twice parses as its last text and hides the first: one line a key.
  it.each(SUPPORTED_LANGUAGES)("%s holds each key once", (name) => {
    const lines = readFileSync(resolve(localesDir, `${name}.json`), "utf8").match(/^\s*"[^"]+":/gm) ?? [];
    const keys = lines.map((line) => line.trim().slice(1, -2));
    expect(keys.filter((key, i) => keys.indexOf(key) !== i)).toEqual([]);
  });

  describe.each(LANGUAGES)("$name", ({ name, count, script, not, somewhere }) => {
    const texts = locale(name);
    const own = Object.entries(texts);

    it("has only English keys, in the English order, as many as it should", () => {
      const keys = Object.keys(texts);
      expect(keys.filter((key) => !(key in english))).toEqual([]);
      expect(keys).toEqual(englishKeys.filter((key) => key in texts));
      expect(keys).toHaveLength(count);
    });

    it("keeps every placeholder and tag of the English text", () => {
      const wrong = own.filter(
        ([key, text]) =>
          typeof text !== "string" ||
          placeholders(text).join() !== placeholders(english[key] ?? "").join() ||
          tags(text).join() !== tags(english[key] ?? "").join(),
      );
      expect(wrong).toEqual([]);
    });

    it("has its own text for every key with words to translate", () => {
      const same = sameWord(name);
      const copies = own.filter(
        ([key, text]) =>
          text === english[key] && hasWords(english[key] ?? "") && !(key in NAMES) && !same.has(key),
      );
      expect(copies.map(([key]) => key)).toEqual([]);
    });

    it("is written in its script", () => {
      const foreign = own.filter(
        ([key, text]) =>
          hasWords(english[key] ?? "") && !(key in NAMES) && (!script.test(text) || not?.test(text)),
      );
      expect(foreign).toEqual([]);
      if (somewhere) expect(own.some(([, text]) => somewhere.test(text))).toBe(true);
    });
  });
});

describe("brand rewrite", () => {
  it.each([
    ["Log in to Quorvel PC", "Log in to Quorvel AI PC"],
    ["Quorvel AI is here", "Quorvel AI is here"],
    ["Quorvel's shelf, Quorvel.", "Quorvel AI's shelf, Quorvel AI."],
    ["QuorvelX and xQuorvel stay", "QuorvelX and xQuorvel stay"],
    ["Quorvel - Lifelike Text to Speech Reader (TTS)", "Quorvel AI - Lifelike Text to Speech Reader (TTS)"],
  ])("%s → %s", (text, expected) => {
    expect(brandRewrite(text)).toBe(expected);
  });

  it("is off for the old app", () => {
    expect(brandRewrite("Quorvel PC", { isNewApp: false, name: "Quorvel AI" })).toBe("Quorvel PC");
  });

  it("applies to every translated text", () => {
    expect(i18n.t("desktop_auth_title")).toBe("Log in to Quorvel AI PC");
  });
});

describe("languages", () => {
  it.each([
    ["zh-CN", "zh-CN"],
    ["zh-cn", "zh-CN"],
    ["zh", "zh-CN"],
    ["zh-Hans-SG", "zh-CN"],
    ["zh-Hant", "zh-TW"],
    ["zh-HK", "zh-HK"],
    ["en-US", "en"],
    ["fr-CA", "fr"],
    ["pt-BR", "en"],
    ["kk-KZ", "kk"],
    ["", "en"],
  ])("detected %s is used as %s", (tag, language) => {
    expect(normalizeLanguage(tag)).toBe(language);
  });

  it.each([
    ["zh-HK", ["zh-TW", "zh-CN", "en"]],
    ["zh-TW", ["zh-CN", "en"]],
    ["kk", ["ru", "en"]],
    ["uz", ["ru", "en"]],
    ["de", ["en"]],
  ])("%s falls back along %o", (language, chain) => {
    expect(fallbackChain(language)).toEqual(chain);
  });

  it("resolves a missing text along the chain to English", () => {
    const instance = createI18n({
      http: false,
      detect: false,
      language: "zh-HK",
      resources: {
        "zh-TW": { common_save: "儲存" },
        "zh-CN": { common_save: "保存", common_cancel: "取消" },
        ru: { common_save: "Сохранить" },
      },
    });
    expect(instance.t("common_save")).toBe("儲存");
    expect(instance.t("common_cancel")).toBe("取消");
    expect(instance.t("common_delete")).toBe("Delete");
    void instance.changeLanguage("kk");
    expect(instance.t("common_save")).toBe("Сохранить");
    expect(instance.t("common_cancel")).toBe("Cancel");
  });

  it("carries every language's own texts, and what traditional Chinese lacks comes from simplified Chinese, then English", async () => {
    const instance = createI18n({ http: false, detect: false, language: "zh-TW" });
    await textsLoaded(instance);
    expect(instance.t("common_save")).toBe("儲存");
    expect(instance.t("reader_theme_gray")).toBe("灰色");
    expect(instance.t("reader_theme_nord")).toBe("Nord");
    await instance.changeLanguage("ja");
    expect(instance.t("common_save")).toBe("保存");
  });

  it("reads a language's built-in texts when it is first needed, and a change takes effect with them in", async () => {
    const instance = createI18n({ http: false, detect: false, language: "ja" });
    expect(instance.hasResourceBundle("ja", "translation")).toBe(false);
    await textsLoaded(instance);
    expect(instance.t("common_save")).toBe(locale("ja").common_save);
    // Only the start-up language and English are in.
    expect(SUPPORTED_LANGUAGES.filter((l) => instance.hasResourceBundle(l, "translation")).sort()).toEqual([
      "en",
      "ja",
    ]);
    // At the change the new language's texts are already there: nothing shows English meanwhile.
    const seen: string[] = [];
    instance.on("languageChanged", () => seen.push(instance.t("common_save")));
    await instance.changeLanguage("ko");
    expect(seen).toEqual([locale("ko").common_save]);
  });

  it("keeps a group added for a language that is not in yet under its texts once they are read", async () => {
    addInterfaceTexts("ru", { extra_group: { label: "extra" }, common_save: "overridden" });
    await i18n.changeLanguage("ru");
    expect(i18n.t("extra_group.label")).toBe("extra");
    expect(i18n.t("common_save")).toBe(locale("ru").common_save);
    await i18n.changeLanguage("en");
  });

  it.each([
    ["en", "en"],
    ["en-GB", "en"],
    ["zh-CN", "zh-cn"],
    ["zh-TW", "zh-tw"],
    ["hi", "hi"],
    ["de", "en"],
  ])("dates for %s use the %s locale", (language, date) => {
    expect(dateLocaleFor(language)).toBe(date);
  });

  it("moves the date locale with the language", async () => {
    const dayjs = (await import("dayjs")).default;
    const instance = createI18n({ http: false, detect: false, language: "en" });
    await instance.changeLanguage("fr");
    expect(dayjs.locale()).toBe("fr");
    await instance.changeLanguage("zh-HK");
    expect(dayjs.locale()).toBe("zh-tw");
    await instance.changeLanguage("de");
    expect(dayjs.locale()).toBe("en");
  });

  it("takes the stored choice first, else the browser's language, and stores what it found", () => {
    window.localStorage.setItem("i18nextLng", "ja");
    expect(createI18n({ http: false }).language).toBe("ja");
    window.localStorage.removeItem("i18nextLng");
    const languages = vi.spyOn(navigator, "languages", "get").mockReturnValue(["fr-CA", "en-US"]);
    expect(createI18n({ http: false }).language).toBe("fr");
    expect(window.localStorage.getItem("i18nextLng")).toBe("fr");
    languages.mockRestore();
    window.localStorage.removeItem("i18nextLng");
  });
});

describe("texts are inserted as text", () => {
  const markup = '<img src=x onerror="alert(1)">';

  it("in a text and in a placeholder value, they make no element", () => {
    const instance = createI18n({
      http: false,
      detect: false,
      resources: { en: { hostile: markup, greeting: "Hello {{name}}" } },
    });
    const { container } = render(
      <div>
        <p>{instance.t("hostile")}</p>
        <p>{instance.t("greeting", { name: markup })}</p>
      </div>,
    );
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toBe(`${markup}Hello ${markup}`);
  });
});
