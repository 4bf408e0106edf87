// `applyPdfPageMode`: the settings panel's page-mode tiles on a PDF. The mode goes into the PDF
// settings (global, or the book's own in per-book mode) and every view it reaches is shown at zoom
// 100 again; the settings record and book configs are written after 400 ms of quiet.
import type { JsonObject } from "@/store";
import { readerFacade } from "../facade";
import { SAVE_DEBOUNCE_MS, type SettingsView } from "../settings/apply";
import { readerSettingsHost } from "../settings/host";
import type { ViewSettings } from "../settings/types";
import { effectivePdfSettings, pdfPageModeChange, type PdfViewSettings } from "./pageMode";

export interface PdfModeHost {
  isGlobal(): boolean;
  views(): SettingsView[];
  globalPdfViewSettings(): JsonObject | undefined;
  setGlobalPdfViewSettings(settings: JsonObject): void;
  saveSettings(): void;
  bookPdfViewSettings(key: string): JsonObject | undefined;
  /** Writes a book's config: its view settings (never the page mode) and, unless null, its PDF settings. */
  saveConfig(key: string, viewSettings: JsonObject, pdfViewSettings: JsonObject | null): void;
}

const asJson = (settings: ViewSettings | PdfViewSettings) => settings as unknown as JsonObject;

export class PdfPageModeApplier {
  #host: PdfModeHost;
  #settingsTimer: ReturnType<typeof setTimeout> | undefined;
  #configTimers = new Map<string, ReturnType<typeof setTimeout>>();
  #pendingConfig = new Map<string, () => void>();

  constructor(host: PdfModeHost) {
    this.#host = host;
  }

  apply(currentKey: string, change: Partial<PdfViewSettings>): void {
    const host = this.#host;
    const views = host.views();
    for (const view of views) view.clearReadAloudHighlight();
    const global = host.isGlobal();
    const effective = effectivePdfSettings({
      isGlobal: global,
      globalPdfViewSettings: host.globalPdfViewSettings(),
      bookPdfViewSettings: host.bookPdfViewSettings(currentKey),
    });
    const targets = views.filter((view) => view.isPdf && (global || view.key === currentKey));
    let pdf: PdfViewSettings = { ...effective, ...change };
    for (const view of targets) {
      const out = pdfPageModeChange(effective, change, asJson(view.viewSettings()));
      pdf = out.pdf;
      const next = out.view as unknown as ViewSettings;
      view.setViewSettings(next);
      view.updateRenderer(next, "layout");
      this.#debounceConfig(view.key, () =>
        host.saveConfig(view.key, out.configView, global ? null : asJson(pdf)),
      );
    }
    if (global) {
      host.setGlobalPdfViewSettings(asJson(pdf));
      clearTimeout(this.#settingsTimer);
      this.#settingsTimer = setTimeout(() => {
        this.#settingsTimer = undefined;
        host.saveSettings();
      }, SAVE_DEBOUNCE_MS);
    }
  }

  /** Runs the pending saves now. */
  flush(): void {
    if (this.#settingsTimer !== undefined) {
      clearTimeout(this.#settingsTimer);
      this.#settingsTimer = undefined;
      this.#host.saveSettings();
    }
    for (const [key, save] of [...this.#pendingConfig]) {
      clearTimeout(this.#configTimers.get(key));
      this.#run(key, save);
    }
  }

  dispose(): void {
    clearTimeout(this.#settingsTimer);
    for (const timer of this.#configTimers.values()) clearTimeout(timer);
    this.#configTimers.clear();
    this.#pendingConfig.clear();
  }

  #debounceConfig(key: string, save: () => void): void {
    clearTimeout(this.#configTimers.get(key));
    this.#pendingConfig.set(key, save);
    this.#configTimers.set(
      key,
      setTimeout(() => this.#run(key, save), SAVE_DEBOUNCE_MS),
    );
  }

  #run(key: string, save: () => void): void {
    this.#configTimers.delete(key);
    this.#pendingConfig.delete(key);
    save();
  }
}

export const pdfModeHost: PdfModeHost = {
  isGlobal: () => readerSettingsHost.isGlobal(),
  views: () => readerSettingsHost.views(),
  globalPdfViewSettings: () => readerFacade().settings.get()?.globalPdfViewSettings,
  setGlobalPdfViewSettings: (settings) => {
    const facade = readerFacade();
    const current = facade.settings.get();
    if (current) facade.settings.set({ ...current, globalPdfViewSettings: settings });
  },
  saveSettings: () => readerSettingsHost.saveSettings(),
  bookPdfViewSettings: (key) => readerFacade().bookData.get(key)?.config?.pdfViewSettings,
  saveConfig: (key, viewSettings, pdfViewSettings) => {
    const facade = readerFacade();
    const data = facade.bookData.get(key);
    const current = facade.settings.get();
    if (!data?.config || !current) return;
    const config = { ...data.config, viewSettings, updatedAt: Date.now() };
    if (pdfViewSettings) config.pdfViewSettings = pdfViewSettings;
    void facade.bookData
      .saveConfig(key, config, current)
      .catch((error) => console.error("failed to save the book config", error));
  },
};

export const pdfPageModeApplier = new PdfPageModeApplier(pdfModeHost);

export function applyPdfPageMode(bookKey: string, change: Partial<PdfViewSettings>): void {
  pdfPageModeApplier.apply(bookKey, change);
}
