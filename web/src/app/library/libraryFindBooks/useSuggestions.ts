// The start view's suggestions: fetched once per page session (kept in session storage), three
// shown and replaced every 5 s; a language change fetches them again.
import { useEffect, useState } from "react";
import { i18n } from "@/frame/i18n";
import { fetchTips } from "./api";
import { SUGGESTIONS_SESSION_KEY } from "./access";
import { nextSuggestions, ROTATION_INTERVAL_MS, tipsOf, type Tips } from "./rotation";

function cachedTips(): Tips | null {
  try {
    const text = sessionStorage.getItem(SUGGESTIONS_SESSION_KEY);
    return text === null ? null : tipsOf(JSON.parse(text));
  } catch {
    return null;
  }
}

async function loadTips(): Promise<Tips> {
  const cached = cachedTips();
  if (cached) return cached;
  const tips = tipsOf(await fetchTips());
  sessionStorage.setItem(SUGGESTIONS_SESSION_KEY, JSON.stringify(tips));
  return tips;
}

export function useSuggestions(active: boolean): string[] {
  const [tips, setTips] = useState<Tips>([]);
  const [shown, setShown] = useState<string[]>([]);

  useEffect(() => {
    let current = true;
    const load = () =>
      loadTips()
        .then((next) => {
          if (!current) return;
          setTips(next);
          setShown(nextSuggestions(next, []));
        })
        .catch((error: unknown) => console.error("failed to load the search suggestions", error));
    const onLanguage = () => {
      sessionStorage.removeItem(SUGGESTIONS_SESSION_KEY);
      void load();
    };
    void load();
    i18n.on("languageChanged", onLanguage);
    return () => {
      current = false;
      i18n.off("languageChanged", onLanguage);
    };
  }, []);

  useEffect(() => {
    if (!active || tips.length === 0) return;
    const timer = setInterval(
      () => setShown((before) => nextSuggestions(tips, before)),
      ROTATION_INTERVAL_MS,
    );
    return () => clearInterval(timer);
  }, [active, tips]);

  return shown;
}
