// `applyViewSettings`: the one way the settings panel changes view settings. With global settings a
// change reaches every open book and the settings record; with per-book settings only the current
// book. Renderers get the smallest update the change needs, and saves wait for 400 ms of quiet so
// that a slider drag writes once.
import { GAP_FIELD_OF } from "./pageModes";
import type { ViewSettings } from "./types";

export const SAVE_DEBOUNCE_MS = 400;

/** How much of a renderer a change touches. */
export type RendererUpdate = "margins" | "layout" | "styles";

const GAP_FIELDS = new Set<string>(Object.values(GAP_FIELD_OF));
const LAYOUT_FIELDS = new Set<string>([
  "scrolled",
  "maxColumnCount",
  "maxInlineSize",
  "maxBlockSize",
  "marginPx",
  "verticalMarginPercent",
  "zoomLevel",
]);

export function rendererUpdateOf(change: Partial<ViewSettings>): RendererUpdate {
  const keys = Object.keys(change);
  if (keys.length === 1 && GAP_FIELDS.has(keys[0]!)) return "margins";
  return keys.some((key) => LAYOUT_FIELDS.has(key)) ? "layout" : "styles";
}

/** One open book view as the settings see it. */
export interface SettingsView {
  key: string;
  isPdf: boolean;
  viewSettings(): ViewSettings;
  setViewSettings(settings: ViewSettings): void;
  updateRenderer(settings: ViewSettings, update: RendererUpdate): void;
  setDirection(writingMode: string): void;
  clearReadAloudHighlight(): void;
}

export interface SettingsHost {
  isGlobal(): boolean;
  views(): SettingsView[];
  globalViewSettings(): ViewSettings;
  setGlobalViewSettings(settings: ViewSettings): void;
  /** Writes the settings record. */
  saveSettings(): void;
  /**
   * Writes a book's config with these view settings. A PDF's copy leaves out the page mode, which
   * lives in its PDF settings; `dropPdfViewSettings` removes a PDF book's PDF settings.
   */
  saveBookConfig(key: string, settings: ViewSettings, options: { dropPdfViewSettings: boolean }): void;
}

// A PDF keeps its own page mode (its PDF settings) and shows at zoom 100 in global changes.
function effectiveFor(view: SettingsView, merged: ViewSettings): ViewSettings {
  if (!view.isPdf) return merged;
  const own = view.viewSettings();
  return { ...merged, scrolled: own.scrolled, maxColumnCount: own.maxColumnCount, zoomLevel: 100 };
}

export class ViewSettingsApplier {
  #host: SettingsHost;
  #settingsTimer: ReturnType<typeof setTimeout> | undefined;
  #configTimers = new Map<string, ReturnType<typeof setTimeout>>();

  constructor(host: SettingsHost) {
    this.#host = host;
  }

  apply(currentKey: string, change: Partial<ViewSettings>): void {
    const host = this.#host;
    const views = host.views();
    if ("scrolled" in change || "maxColumnCount" in change)
      for (const view of views) view.clearReadAloudHighlight();
    const update = rendererUpdateOf(change);
    const targets = host.isGlobal() ? views : views.filter((view) => view.key === currentKey);
    if (host.isGlobal()) {
      host.setGlobalViewSettings({ ...host.globalViewSettings(), ...change });
      this.#debounceSettings();
    }
    for (const view of targets) {
      const next = effectiveFor(view, { ...view.viewSettings(), ...change });
      view.setViewSettings(next);
      view.updateRenderer(next, update);
      if ("writingMode" in change) view.setDirection(next.writingMode);
      this.#debounceConfig(view.key);
    }
  }

  /** Re-applies the style sheet of every open view (the reader theme changed). */
  restyleAll(): void {
    for (const view of this.#host.views()) view.updateRenderer(view.viewSettings(), "styles");
  }

  /** Runs the pending saves now (a book closes, the page goes). */
  flush(): void {
    if (this.#settingsTimer !== undefined) {
      clearTimeout(this.#settingsTimer);
      this.#settingsTimer = undefined;
      this.#host.saveSettings();
    }
    for (const [key, timer] of [...this.#configTimers]) {
      clearTimeout(timer);
      this.#saveConfig(key);
    }
  }

  dispose(): void {
    clearTimeout(this.#settingsTimer);
    for (const timer of this.#configTimers.values()) clearTimeout(timer);
    this.#configTimers.clear();
  }

  #debounceSettings(): void {
    clearTimeout(this.#settingsTimer);
    this.#settingsTimer = setTimeout(() => {
      this.#settingsTimer = undefined;
      this.#host.saveSettings();
    }, SAVE_DEBOUNCE_MS);
  }

  #debounceConfig(key: string): void {
    clearTimeout(this.#configTimers.get(key));
    this.#configTimers.set(
      key,
      setTimeout(() => this.#saveConfig(key), SAVE_DEBOUNCE_MS),
    );
  }

  #saveConfig(key: string): void {
    this.#configTimers.delete(key);
    const view = this.#host.views().find((candidate) => candidate.key === key);
    if (!view) return;
    const global = this.#host.isGlobal();
    const settings = global ? this.#host.globalViewSettings() : view.viewSettings();
    this.#host.saveBookConfig(key, settings, { dropPdfViewSettings: global && view.isPdf });
  }
}
