import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PdfPageModeApplier, type PdfModeHost } from "@/reader/pdf/applyPageMode";
import type { SettingsView } from "@/reader/settings/apply";
import type { ViewSettings } from "@/reader/settings/types";
import type { JsonObject } from "@/store";

function world(isGlobal: boolean) {
  const log: string[] = [];
  const saves: { key: string; view: JsonObject; pdf: JsonObject | null }[] = [];
  const settings = { global: { scrolled: true, maxColumnCount: 1 } as JsonObject, saved: 0 };
  const current: Record<string, JsonObject> = {
    pdf: { scrolled: true, maxColumnCount: 1, zoomLevel: 230, defaultFontSize: 16 },
    other: { scrolled: true, maxColumnCount: 1, zoomLevel: 150 },
    epub: { scrolled: false, maxColumnCount: 2 },
  };
  const view = (key: string, isPdf: boolean): SettingsView => ({
    key,
    isPdf,
    viewSettings: () => current[key] as unknown as ViewSettings,
    setViewSettings: (next) => void (current[key] = next as unknown as JsonObject),
    updateRenderer: (_, update) => log.push(`${key}:${update}`),
    setDirection: () => {},
    clearReadAloudHighlight: () => log.push(`${key}:clear`),
  });
  const host: PdfModeHost = {
    isGlobal: () => isGlobal,
    views: () => [view("pdf", true), view("other", true), view("epub", false)],
    globalPdfViewSettings: () => settings.global,
    setGlobalPdfViewSettings: (next) => void (settings.global = next),
    saveSettings: () => void settings.saved++,
    bookPdfViewSettings: () => ({ scrolled: false, maxColumnCount: 2 }),
    saveConfig: (key, viewSettings, pdf) => saves.push({ key, view: viewSettings, pdf }),
  };
  return { applier: new PdfPageModeApplier(host), log, saves, settings, current };
}

describe("PDF page mode", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("in global mode reaches every open PDF, not the text books, and saves once after 400 ms", () => {
    const { applier, log, saves, settings, current } = world(true);
    applier.apply("pdf", { scrolled: false, maxColumnCount: 2 });
    applier.apply("pdf", { scrolled: false, maxColumnCount: 1 });
    expect(log.filter((entry) => entry.endsWith("layout"))).toEqual([
      "pdf:layout",
      "other:layout",
      "pdf:layout",
      "other:layout",
    ]);
    expect(log).toContain("epub:clear");
    expect(current.other).toEqual({ scrolled: false, maxColumnCount: 1, zoomLevel: 100 });
    expect(current.epub).toEqual({ scrolled: false, maxColumnCount: 2 });
    expect(settings.global).toEqual({ scrolled: false, maxColumnCount: 1 });
    vi.advanceTimersByTime(399);
    expect([settings.saved, saves.length]).toEqual([0, 0]);
    vi.advanceTimersByTime(1);
    expect(settings.saved).toBe(1);
    expect(saves).toEqual([
      { key: "pdf", view: { zoomLevel: 100, defaultFontSize: 16 }, pdf: null },
      { key: "other", view: { zoomLevel: 100 }, pdf: null },
    ]);
  });

  it("per book changes only this view and stores the mode as the book's PDF settings", () => {
    const { applier, saves, settings, current } = world(false);
    applier.apply("pdf", { scrolled: true });
    expect(current.pdf).toEqual({ scrolled: true, maxColumnCount: 2, zoomLevel: 100, defaultFontSize: 16 });
    expect(current.other!.zoomLevel).toBe(150);
    applier.flush();
    applier.flush();
    expect(settings.saved).toBe(0);
    expect(saves).toEqual([
      {
        key: "pdf",
        view: { zoomLevel: 100, defaultFontSize: 16 },
        pdf: { scrolled: true, maxColumnCount: 2 },
      },
    ]);
  });
});
