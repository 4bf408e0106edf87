// Internationalisation: one namespace "translation", the texts of all nine languages built into the
// page (English in the entry, the others read as their chunks when first needed: `builtInTexts`),
// the locale files "/locales/{{lng}}.json" loaded over HTTP for the languages without them; no
// namespace separator, "." for nested keys, values not HTML-escaped (render them as text only),
// never waiting for a translation over HTTP. Every translated text passes through the brand
// rewrite (a post-processor).
import dayjs from "dayjs";
import "dayjs/locale/es";
import "dayjs/locale/fr";
import "dayjs/locale/hi";
import "dayjs/locale/ja";
import "dayjs/locale/ko";
import "dayjs/locale/ru";
import "dayjs/locale/zh-cn";
import "dayjs/locale/zh-tw";
import i18next, { type i18n as I18n, type PostProcessorModule } from "i18next";
import LanguageDetector from "i18next-browser-languagedetector";
import { initReactI18next, useTranslation as useI18nextTranslation } from "react-i18next";
import en from "../../locales/en.json";
import { setInterfaceLanguageSource } from "@/services/language";
import { brandRewrite } from "./brand";
import { addExtraTexts, BuiltInTextsBackend, hasBuiltInTexts } from "./builtInTexts";
import { FALLBACK_LANGUAGES, dateLocaleForLanguages, normalizeLanguage } from "./languages";

export const LANGUAGE_STORAGE_KEY = "i18nextLng";

// How long the first render waits at most for the texts of languages without built-in ones.
const TEXTS_WAIT_MS = 3000;

const brandPostProcessor: PostProcessorModule = {
  type: "postProcessor",
  name: "brand",
  process: (value: string) => brandRewrite(value),
};

export interface I18nOptions {
  // Load "/locales/{{lng}}.json" over HTTP for languages without built-in texts (off in unit tests).
  http?: boolean;
  // Detect from local storage and the browser (off: start in `language`).
  detect?: boolean;
  language?: string;
  resources?: Record<string, Record<string, unknown>>;
}

const initialLoads = new WeakMap<I18n, Promise<unknown>>();

export function createI18n(options: I18nOptions = {}): I18n {
  const instance = i18next.createInstance();
  instance.use(BuiltInTextsBackend);
  if (options.detect ?? true) instance.use(LanguageDetector);
  instance.use(brandPostProcessor).use(initReactI18next);
  const resources: Record<string, Record<string, Record<string, unknown>>> = {};
  for (const [language, texts] of Object.entries({ en, ...options.resources })) {
    resources[language] = { translation: texts };
  }
  instance.on("languageChanged", () => {
    dayjs.locale(dateLocaleForLanguages(activeLanguages(instance)));
  });
  const loading = instance.init({
    resources,
    partialBundledLanguages: true,
    lng: (options.detect ?? true) ? undefined : normalizeLanguage(options.language ?? "en"),
    fallbackLng: FALLBACK_LANGUAGES,
    load: "currentOnly",
    ns: ["translation"],
    defaultNS: "translation",
    nsSeparator: false,
    keySeparator: ".",
    interpolation: { escapeValue: false },
    postProcess: ["brand"],
    returnNull: false,
    initAsync: false,
    react: { useSuspense: false },
    backend: (options.http ?? true) ? { loadPath: "/locales/{{lng}}.json" } : {},
    detection: {
      order: ["localStorage", "navigator"],
      lookupLocalStorage: LANGUAGE_STORAGE_KEY,
      caches: ["localStorage"],
      convertDetectedLanguage: normalizeLanguage,
    },
  });
  initialLoads.set(instance, loading);
  return instance;
}

// Settles once the texts of the start-up language and its fallbacks are in: built-in ones as soon
// as their chunks are read; the wait for a language's texts over HTTP ends after TEXTS_WAIT_MS.
export function textsLoaded(instance: I18n = i18n): Promise<void> {
  const loading = (initialLoads.get(instance) ?? Promise.resolve()).then(
    () => undefined,
    () => undefined,
  );
  if (activeLanguages(instance).every(hasBuiltInTexts)) return loading;
  return Promise.race([loading, new Promise<void>((resolve) => setTimeout(resolve, TEXTS_WAIT_MS))]);
}

// A group of texts a module carries for a language (under the language's own texts where both
// have a key), kept for when that language is read if it is not in yet.
export function addInterfaceTexts(language: string, texts: Record<string, unknown>): void {
  addExtraTexts(language, texts);
  if (i18n.hasResourceBundle(language, "translation"))
    i18n.addResourceBundle(language, "translation", texts, true, false);
}

// The page's one instance, created when this module loads.
export const i18n: I18n = createI18n({ http: import.meta.env.MODE !== "test" });
// Service requests report the interface's language.
setInterfaceLanguageSource(() => i18n.resolvedLanguage ?? i18n.language);

// The translation hook of the pages: translated texts already carry the brand rewrite.
export function useTranslation() {
  return useI18nextTranslation("translation", { i18n });
}

// The active languages, first the current one, then its fallbacks.
export function activeLanguages(instance: I18n = i18n): readonly string[] {
  return instance.languages?.length ? instance.languages : [instance.language || "en"];
}
