// The settings' connection to the reader page: open views from the reader store, the settings
// record and book configs through the facade, and the renderer updates a change needs.
import type { View } from "@/engine";
import type { JsonObject } from "@/store";
import { readerFacade } from "../facade";
import { useReaderStore } from "../stores/readerStore";
import { ViewSettingsApplier, type RendererUpdate, type SettingsHost, type SettingsView } from "./apply";
import { bookDirection, rendererAttributes } from "./effective";
import { readerStyleSheet } from "./readerStyle";
import type { ViewSettings } from "./types";

const asJson = (settings: ViewSettings) => settings as unknown as JsonObject;
const asSettings = (json: JsonObject | null | undefined) => (json ?? {}) as unknown as ViewSettings;

interface StyledRenderer extends HTMLElement {
  setStyles?(styles: string): void;
}

/** Writes what a change needs into the renderer: the margins, the whole layout, or the styles. */
export function updateRenderer(view: View, settings: ViewSettings, update: RendererUpdate): void {
  const renderer = view.renderer as StyledRenderer | null;
  if (!renderer) return;
  const attributes = rendererAttributes(asJson(settings), { fixedLayout: view.isFixedLayout });
  const names =
    update === "margins" ? ["margin-percent", "gap"] : update === "layout" ? Object.keys(attributes) : [];
  if (update !== "margins") renderer.setStyles?.(readerStyleSheet(settings));
  for (const name of names) {
    const value = attributes[name];
    if (value === null || value === undefined) renderer.removeAttribute(name);
    // The paginator measures its columns again on every write of this one.
    else if (name !== "max-inline-size" || renderer.getAttribute(name) !== value)
      renderer.setAttribute(name, value);
  }
}

/** Clears the read-aloud highlight of a view (the read-aloud feature sets it). */
let clearHighlight: (bookKey: string, view: View) => void = () => {};
export function setReadAloudHighlightClearer(clear: (bookKey: string, view: View) => void): void {
  clearHighlight = clear;
}

function settingsView(key: string, view: View): SettingsView {
  const store = useReaderStore.getState();
  return {
    key,
    isPdf: view.book?.isPDF === true,
    viewSettings: () => asSettings(useReaderStore.getState().getViewSettings(key)),
    setViewSettings: (settings) => store.setViewSettings(key, asJson(settings)),
    updateRenderer: (settings, update) => updateRenderer(view, settings, update),
    setDirection: (writingMode) => {
      if (view.book) view.book.dir = bookDirection(writingMode);
    },
    clearReadAloudHighlight: () => clearHighlight(key, view),
  };
}

export const readerSettingsHost: SettingsHost = {
  isGlobal: () => readerFacade().settings.isFontLayoutSettingsGlobal(),
  views: () =>
    Object.entries(useReaderStore.getState().viewStates).flatMap(([key, state]) =>
      state.key && state.view ? [settingsView(key, state.view)] : [],
    ),
  globalViewSettings: () => asSettings(readerFacade().settings.get()?.globalViewSettings),
  setGlobalViewSettings: (settings) => {
    const facade = readerFacade();
    const current = facade.settings.get();
    if (current) facade.settings.set({ ...current, globalViewSettings: asJson(settings) });
  },
  saveSettings: () => {
    const facade = readerFacade();
    const current = facade.settings.get();
    if (current)
      void facade.settings.save(current).catch((error) => console.error("failed to save settings", error));
  },
  saveBookConfig: (key, settings, { dropPdfViewSettings }) => {
    const facade = readerFacade();
    const data = facade.bookData.get(key);
    const current = facade.settings.get();
    if (!data?.config || !current) return;
    const viewSettings = { ...asJson(settings) };
    const isPdf = String(data.book?.format ?? "").toUpperCase() === "PDF";
    if (isPdf) {
      delete viewSettings.scrolled;
      delete viewSettings.maxColumnCount;
    }
    const config = { ...data.config, viewSettings, updatedAt: Date.now() };
    if (dropPdfViewSettings) delete config.pdfViewSettings;
    void facade.bookData
      .saveConfig(key, config, current)
      .catch((error) => console.error("failed to save the book config", error));
  },
};

export const viewSettingsApplier = new ViewSettingsApplier(readerSettingsHost);

/** The panel's one entry point: applies a partial change of view settings from a book's panel. */
export function applyViewSettings(bookKey: string, change: Partial<ViewSettings>): void {
  viewSettingsApplier.apply(bookKey, change);
}
