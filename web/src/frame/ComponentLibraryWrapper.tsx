// The component-library wrapper: the theme algorithm and fixed tokens, class prefix
// "quorvel", the locale of the first active language (Hindi uses English), the style nonce,
// centred modal dialogs with 16 px corners and drop-downs with 12 px. It renders nothing until
// after its first mount. It holds the event-bus toast listener "globalMessage" (texts render as
// text, never as markup).
import { App as AntdApp, ConfigProvider } from "antd";
import type { Locale } from "antd/es/locale";
import enUS from "antd/locale/en_US";
import esES from "antd/locale/es_ES";
import frFR from "antd/locale/fr_FR";
import jaJP from "antd/locale/ja_JP";
import koKR from "antd/locale/ko_KR";
import ruRU from "antd/locale/ru_RU";
import zhCN from "antd/locale/zh_CN";
import zhTW from "antd/locale/zh_TW";
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { eventBus, type GlobalMessage } from "@/services/eventBus";
import { activeLanguages, useTranslation } from "./i18n";
import { CLASS_PREFIX, componentTheme } from "./componentTheme";
import { readStyleNonce } from "./styleNonce";
import { useTheme } from "./theme";

const LOCALES: Record<string, Locale> = {
  "zh-CN": zhCN,
  "zh-TW": zhTW,
  en: enUS,
  hi: enUS,
  ja: jaJP,
  ko: koKR,
  es: esES,
  fr: frFR,
  ru: ruRU,
};

export function componentLocaleFor(languages: readonly string[]): Locale {
  for (const language of languages) {
    const locale = LOCALES[language];
    if (locale) return locale;
  }
  return enUS;
}

// Opens, destroys or shows the toast a "globalMessage" asks for.
function GlobalMessages() {
  const { message } = AntdApp.useApp();
  useEffect(() => {
    const show = (event: CustomEvent<GlobalMessage>) => {
      const request = event.detail;
      if (!request) return;
      const { msgType, content, key, duration } = request;
      if (msgType === "destroy") message.destroy(key);
      else if (msgType === "open") message.open({ content, key, duration });
      else message.open({ type: msgType, content, key, duration });
    };
    eventBus.on("globalMessage", show);
    return () => eventBus.off("globalMessage", show);
  }, [message]);
  return null;
}

export function ComponentLibraryWrapper({ children }: { children?: ReactNode }) {
  const { isDarkMode } = useTheme();
  const { i18n } = useTranslation();
  const [mounted, setMounted] = useState(false);
  useEffect(() => {
    // The wrapper renders nothing before its first mount.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    setMounted(true);
  }, []);
  const languages = activeLanguages(i18n);
  const locale = componentLocaleFor(languages);
  const themeConfig = useMemo(() => componentTheme(isDarkMode), [isDarkMode]);
  const nonce = useMemo(() => readStyleNonce(), []);
  if (!mounted) return null;
  return (
    <ConfigProvider
      prefixCls={CLASS_PREFIX}
      theme={themeConfig}
      locale={locale}
      csp={nonce ? { nonce } : undefined}
      modal={{ centered: true }}
    >
      <AntdApp>
        <GlobalMessages />
        {children}
      </AntdApp>
    </ConfigProvider>
  );
}
