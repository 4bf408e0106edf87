// The view settings' defaults as one record, the members the panel's reset restores, and the
// reveal of the hidden per-book switch.
import {
  DEFAULT_FONT_SETTINGS,
  DEFAULT_LAYOUT_SETTINGS,
  DEFAULT_OTHER_VIEW_SETTINGS,
  DEFAULT_STYLE_SETTINGS,
  globalViewSettingsOf,
  type JsonObject,
} from "@/store";
import type { ViewSettings } from "./types";

export const DEFAULT_VIEW_SETTINGS: Readonly<ViewSettings> = Object.freeze({
  ...DEFAULT_LAYOUT_SETTINGS,
  ...DEFAULT_STYLE_SETTINGS,
  ...DEFAULT_FONT_SETTINGS,
  sideBarTab: DEFAULT_OTHER_VIEW_SETTINGS.sideBarTab,
  ttsConfigs: { ssmlRulesName: [], menuBarSubtitleEnabled: true },
});

/** The global view settings of a stored settings record, with the load overrides applied. */
export function loadGlobalViewSettings(
  stored: JsonObject | undefined,
  platform: { mobile: boolean; language: string | undefined },
): ViewSettings {
  return globalViewSettingsOf(stored, platform) as unknown as ViewSettings;
}

export const RESET_FIELDS = [
  "verticalMarginPercent",
  "gapPercentSingle",
  "gapPercentDouble",
  "gapPercentScroll",
  "paragraphMargin",
  "lineHeight",
  "letterSpacing",
  "fontWeight",
  "writingMode",
  "overrideFont",
  "overrideLayout",
] as const satisfies readonly (keyof ViewSettings)[];

export type ResetChange = Pick<ViewSettings, (typeof RESET_FIELDS)[number]>;

export function resetChange(): ResetChange {
  return Object.fromEntries(
    RESET_FIELDS.map((field) => [field, DEFAULT_VIEW_SETTINGS[field]]),
  ) as ResetChange;
}

/** The reset does nothing (and is shown dimmed) when every member it restores is at its default. */
export function isAtDefaults(settings: ViewSettings): boolean {
  return RESET_FIELDS.every((field) => settings[field] === DEFAULT_VIEW_SETTINGS[field]);
}

export const REVEAL_CLICKS = 20;
export const REVEAL_PAUSE_MS = 1500;

/** Counts clicks on the panel title; true once 20 came each within 1,500 ms of the one before. */
export class RevealCounter {
  #count = 0;
  #last = -Infinity;
  #revealed = false;

  click(now: number): boolean {
    if (this.#revealed) return true;
    this.#count = now - this.#last <= REVEAL_PAUSE_MS ? this.#count + 1 : 1;
    this.#last = now;
    if (this.#count >= REVEAL_CLICKS) this.#revealed = true;
    return this.#revealed;
  }

  get revealed(): boolean {
    return this.#revealed;
  }
}
