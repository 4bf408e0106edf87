// Internationalisation: one namespace "translation", the texts of all nine languages built into the
// page, the locale files "/locales/{{lng}}.json" loaded over HTTP on top of them; no namespace separator,
// "." for nested keys, values not HTML-escaped (render them as text only), never waiting for a
// translation. Every translated text passes through the brand rewrite (a post-processor).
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
import HttpBackend from "i18next-http-backend";
import { initReactI18next, useTranslation as useI18nextTranslation } from "react-i18next";
import en from "../../locales/en.json";
import es from "../../locales/es.json";
import fr from "../../locales/fr.json";
import hi from "../../locales/hi.json";
import ja from "../../locales/ja.json";
import ko from "../../locales/ko.json";
import ru from "../../locales/ru.json";
import zhCN from "../../locales/zh-CN.json";
import zhTW from "../../locales/zh-TW.json";
import { setInterfaceLanguageSource } from "@/services/language";
import { brandRewrite } from "./brand";
import { FALLBACK_LANGUAGES, dateLocaleForLanguages, normalizeLanguage } from "./languages";

export const LANGUAGE_STORAGE_KEY = "i18nextLng";

const BUILT_IN: Record<string, Record<string, unknown>> = {
  en,
  es,
  fr,
  hi,
  ja,
  ko,
  ru,
  "zh-CN": zhCN,
  "zh-TW": zhTW,
};

const brandPostProcessor: PostProcessorModule = {
  type: "postProcessor",
  name: "brand",
  process: (value: string) => brandRewrite(value),
};

export interface I18nOptions {
  // Load "/locales/{{lng}}.json" over HTTP (off in unit tests).
  http?: boolean;
  // Detect from local storage and the browser (off: start in `language`).
  detect?: boolean;
  language?: string;
  resources?: Record<string, Record<string, unknown>>;
}

export function createI18n(options: I18nOptions = {}): I18n {
  const instance = i18next.createInstance();
  if (options.http ?? true) instance.use(HttpBackend);
  if (options.detect ?? true) instance.use(LanguageDetector);
  instance.use(brandPostProcessor).use(initReactI18next);
  const resources: Record<string, Record<string, Record<string, unknown>>> = {};
  for (const [language, texts] of Object.entries({ ...BUILT_IN, ...options.resources })) {
    resources[language] = { translation: texts };
  }
  instance.on("languageChanged", () => {
    dayjs.locale(dateLocaleForLanguages(activeLanguages(instance)));
  });
  void instance.init({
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
    backend: { loadPath: "/locales/{{lng}}.json" },
    detection: {
      order: ["localStorage", "navigator"],
      lookupLocalStorage: LANGUAGE_STORAGE_KEY,
      caches: ["localStorage"],
      convertDetectedLanguage: normalizeLanguage,
    },
  });
  return instance;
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
