// The "Font" section of the settings panel: the families in the picker's order with the download
// state of the downloadable ones. A downloadable family is activated before the settings change;
// a failed activation shows its stage's message and leaves the settings as they were.
import { useEffect } from "react";
import { useTranslation } from "@/frame/i18n";
import { logger } from "@/log";
import { eventBus } from "@/services/eventBus";
import { settingsStore } from "@/store/libraryStores";
import { READER_EVENTS } from "../events";
import { applyViewSettings } from "../settings/host";
import { readerSlots } from "../slots";
import { useReaderStore } from "../stores/readerStore";
import type { FontDisplayState } from "./fontDatabase";
import { languageGroupOf, orderFonts } from "./fontList";
import {
  activateFamily,
  currentFontOf,
  failureOf,
  isActivating,
  isDownloadable,
  loadRemoteFonts,
  migrateLegacyFonts,
  mountAllFaces,
  refreshFaces,
  refreshStates,
  useFontStore,
} from "./fontService";

type Translate = (key: string, values?: Record<string, unknown>) => string;

/** The documents an activation writes into: the page and the open views' (all, or this book's). */
function activationDocuments(bookKey: string): Document[] {
  const store = useReaderStore.getState();
  const views = settingsStore.getState().isFontLayoutSettingsGlobal
    ? store.getViews()
    : [store.getView(bookKey)].filter((view) => view !== null);
  const documents = views.flatMap((view) => view.renderer?.getContents().map(({ doc }) => doc) ?? []);
  return [document, ...documents];
}

export async function chooseFont(bookKey: string, family: string, t: Translate): Promise<void> {
  const change = { defaultFont: "Serif", serifFont: family, overrideFont: true };
  if (!isDownloadable(family)) return applyViewSettings(bookKey, change);
  if (isActivating(family)) return;
  try {
    await activateFamily(family, activationDocuments(bookKey));
  } catch (error) {
    const { key, stage } = failureOf(error);
    const message = error instanceof Error ? error.message : String(error);
    logger.error("font.activation.failed", { family, stage, error: message });
    useFontStore.getState().setState(family, { status: "error", progress: 0 });
    void eventBus.dispatch(READER_EVENTS.globalMessage, {
      msgType: "error",
      content: t(key, { font: family }),
    });
    return;
  }
  applyViewSettings(bookKey, change);
}

/** On opening: the list refreshed, the states shown, the faces in the page, the current family loaded. */
async function openFonts(bookKey: string): Promise<void> {
  await loadRemoteFonts();
  await migrateLegacyFonts();
  await refreshFaces().catch(() => undefined);
  await refreshStates();
  await mountAllFaces(document).catch(() => undefined);
  const current = currentFontOf(useReaderStore.getState().getViewSettings(bookKey) ?? {});
  if (!isDownloadable(current) || useFontStore.getState().states[current]?.status === "cached") return;
  try {
    await activateFamily(current, activationDocuments(bookKey));
    applyViewSettings(bookKey, {});
  } catch (error) {
    logger.warn("font.activation.failed", {
      family: current,
      stage: failureOf(error).stage,
      error: error instanceof Error ? error.message : String(error),
    });
  }
}

function stateText(state: FontDisplayState | undefined): string | null {
  if (!state) return null;
  if (state.status === "downloading") return `${state.progress}%`;
  if (state.activation === "loading") return "…";
  return null;
}

export function FontSection({ bookKey }: { bookKey: string }) {
  const { t } = useTranslation();
  const sources = useFontStore((state) => state.sources);
  const states = useFontStore((state) => state.states);
  const settings = useReaderStore((state) => state.viewStates[bookKey]?.viewSettings);
  useEffect(() => {
    void openFonts(bookKey).catch(() => undefined);
  }, [bookKey]);
  const language = readerSlots().bookLanguage?.(bookKey);
  const families = orderFonts(sources, language ? languageGroupOf("", language) : null);
  const current = currentFontOf(settings ?? {});
  const downloadable = new Set(sources.map((source) => source.family));
  return (
    <section>
      <h4>{t("reader_font_title")}</h4>
      <div className="reader-settings-fonts" role="listbox" aria-label={t("reader_font_title")}>
        {families.map((family) => {
          const state = downloadable.has(family) ? states[family] : undefined;
          const note = stateText(state);
          return (
            <button
              key={family}
              type="button"
              role="option"
              aria-selected={family === current}
              data-font={family}
              data-status={state?.status ?? (downloadable.has(family) ? "idle" : "local")}
              className={family === current ? "reader-settings-font active" : "reader-settings-font"}
              onClick={() => void chooseFont(bookKey, family, t as Translate)}
            >
              <span className="reader-settings-font-name">{family}</span>
              {note && (
                <span
                  className="reader-settings-font-state"
                  role="progressbar"
                  aria-valuenow={state?.progress}
                >
                  {note}
                </span>
              )}
              {state?.status === "downloading" && (
                <span className="reader-settings-font-bar" style={{ width: `${state.progress}%` }} />
              )}
            </button>
          );
        })}
      </div>
    </section>
  );
}
