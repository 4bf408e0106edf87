import { render } from "@testing-library/react";
import { readdirSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it, vi } from "vitest";
import { brandRewrite } from "@/frame/brand";
import { createI18n, i18n } from "@/frame/i18n";
import { dateLocaleFor, fallbackChain, normalizeLanguage, SUPPORTED_LANGUAGES } from "@/frame/languages";
import "./support";

const localesDir = resolve(import.meta.dirname, "../../../locales");
const locale = (name: string): Record<string, unknown> =>
  JSON.parse(readFileSync(resolve(localesDir, name), "utf8")) as Record<string, unknown>;
const placeholders = (text: string) => [...text.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();

describe("locale files", () => {
  const english = locale("en.json");
  const files = readdirSync(localesDir).filter((name) => name.endsWith(".json"));

  it("are the nine languages", () => {
    expect(files.map((name) => name.replace(/\.json$/, "")).sort()).toEqual([...SUPPORTED_LANGUAGES].sort());
  });

  it.each(files)("%s is flat, has the English keys and keeps their placeholders", (name) => {
    const texts = locale(name);
    expect(Object.keys(texts).sort()).toEqual(Object.keys(english).sort());
    for (const [key, text] of Object.entries(texts)) {
      expect(key).toMatch(/^[a-z][a-z0-9]*(_[a-zA-Z0-9]+)*$/);
      expect(typeof text).toBe("string");
      expect(placeholders(text as string)).toEqual(placeholders(english[key] as string));
    }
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
