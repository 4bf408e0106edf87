// The "Fonts & Layout" panel of the right drawer: page mode, font size, theme mode and colour, and
// the collapsed layout sliders with their reset. Every change goes through `applyViewSettings`.
import { Button, Slider, Switch } from "antd";
import { useEffect, useRef, useState } from "react";
import { useTheme, useReaderContentTheme, type ThemeMode } from "@/frame/theme";
import { useTranslation } from "@/frame/i18n";
import { useWebLog } from "@/frame/weblog/WebLogProvider";
import { settingsStore } from "@/store/libraryStores";
import { applyPdfPageMode } from "../pdf/applyPageMode";
import { useReaderStore } from "../stores/readerStore";
import type { ReaderSlotProps } from "../slots";
import { isAtDefaults, resetChange } from "./defaults";
import { pageModeOf, type PageMode } from "./effective";
import { applyViewSettings } from "./host";
import { GAP_FIELD_OF, PAGE_MODES } from "./pageModes";
import { clickSettingsTitle, useSettingsReveal } from "./reveal";
import { paletteOf, READER_THEMES } from "./themes";
import type { ViewSettings } from "./types";
import { FontSection } from "../fonts/FontSection";
import "./settings.css";

const MODE_TILES: { mode: PageMode; label: string }[] = [
  { mode: "single", label: "reader_single_page_mode" },
  { mode: "double", label: "reader_double_page_mode" },
  { mode: "scroll", label: "reader_scrolled_mode" },
];

const THEME_MODES: { mode: ThemeMode; label: string }[] = [
  { mode: "light", label: "reader_theme_light" },
  { mode: "dark", label: "reader_theme_dark" },
  { mode: "auto", label: "reader_theme_follow_system" },
];

const WRITING_MODES = [
  { mode: "auto", label: "reader_layout_auto" },
  { mode: "horizontal-tb", label: "reader_layout_horizontal" },
  { mode: "vertical-rl", label: "reader_layout_vertical" },
];

function Tiles<T extends string>({
  items,
  current,
  onPick,
  t,
}: {
  items: { mode: T; label: string }[];
  current: T;
  onPick: (mode: T) => void;
  t: (key: string) => string;
}) {
  return (
    <div className="reader-settings-tiles" role="radiogroup">
      {items.map(({ mode, label }) => (
        <button
          key={mode}
          type="button"
          role="radio"
          aria-checked={mode === current}
          className={mode === current ? "reader-settings-tile active" : "reader-settings-tile"}
          onClick={() => onPick(mode)}
        >
          {t(label)}
        </button>
      ))}
    </div>
  );
}

function SliderRow(props: {
  label: string;
  value: number;
  min: number;
  max: number;
  step: number;
  suffix?: string;
  onChange: (value: number) => void;
}) {
  const { label, value, suffix = "", ...range } = props;
  return (
    <div className="reader-settings-row">
      <div className="reader-settings-row-label">
        <span>{label}</span>
        <span>{`${value}${suffix}`}</span>
      </div>
      <Slider
        {...range}
        value={value}
        ariaLabelForHandle={label}
        // Fractional steps add up to float noise (1.6 + 0.4 = 2.0000000000000004); settings keep the step's digits.
        onChange={(v: number) => props.onChange(Math.round(v * 100) / 100)}
      />
    </div>
  );
}

/** Applies the latest value once per animation frame while a slider is dragged. */
function useFrameApply(apply: (value: number) => void): (value: number) => void {
  const pending = useRef<number | null>(null);
  const frame = useRef(0);
  const latest = useRef(apply);
  useEffect(() => {
    latest.current = apply;
  });
  useEffect(() => () => cancelAnimationFrame(frame.current), []);
  return (value) => {
    const first = pending.current === null;
    pending.current = value;
    if (!first) return;
    frame.current = requestAnimationFrame(() => {
      const next = pending.current;
      pending.current = null;
      if (next !== null) latest.current(next);
    });
  };
}

export function SettingsPanel({ bookKey }: ReaderSlotProps) {
  const { t } = useTranslation();
  const { logActionDynamic } = useWebLog();
  const { themeMode, updateThemeMode } = useTheme();
  const { readerThemeColor, syncReaderThemeColor, isDarkMode } = useReaderContentTheme();
  const stored = useReaderStore((state) => state.viewStates[bookKey]?.viewSettings);
  const isPdf = useReaderStore((state) => state.viewStates[bookKey]?.view?.book?.isPDF === true);
  const revealed = useSettingsReveal((state) => state.revealed);
  const isGlobal = settingsStore((state) => state.isFontLayoutSettingsGlobal);
  const [moreOpen, setMoreOpen] = useState(false);
  const [fontSize, setFontSize] = useState<number | null>(null);
  const applyFontSize = useFrameApply((size) => applyViewSettings(bookKey, { defaultFontSize: size }));
  const panelRef = useRef<HTMLDivElement>(null);
  const shown = stored !== undefined && stored !== null;
  // The drawer draws the panel's title; clicks on it count toward the hidden switch.
  useEffect(() => {
    const title = panelRef.current?.closest(".reader-drawer")?.querySelector(".reader-drawer-header");
    if (!title) return;
    const onClick = () => clickSettingsTitle();
    title.addEventListener("click", onClick);
    return () => title.removeEventListener("click", onClick);
  }, [shown]);
  if (!stored) return null;
  const settings = stored as unknown as ViewSettings;
  const apply = (change: Partial<ViewSettings>) => applyViewSettings(bookKey, change);
  const mode = pageModeOf(stored);
  const gapField = GAP_FIELD_OF[mode];
  const atDefaults = isAtDefaults(settings);

  return (
    <div className="reader-settings" data-testid="reader-settings" ref={panelRef}>
      <section>
        <h4>{t("reader_reading_mode")}</h4>
        <Tiles
          items={MODE_TILES}
          current={mode}
          t={t}
          onPick={(next) => (isPdf ? applyPdfPageMode(bookKey, PAGE_MODES[next]) : apply(PAGE_MODES[next]))}
        />
      </section>
      {!isPdf && <FontSection bookKey={bookKey} />}
      {!isPdf && (
        <section>
          <h4>{t("reader_font_default_size")}</h4>
          <div className="reader-settings-size">
            <span className="reader-settings-a small">A</span>
            <div className="reader-settings-size-slider">
              {/* The value stands over the thumb, below the section's label (a floating tooltip
                  would stay open while the thumb has the focus and cover the label). */}
              <span
                className="reader-settings-size-value"
                aria-hidden
                style={{
                  left: `calc(${((fontSize ?? settings.defaultFontSize) - 12) / 36} * (100% - 10px) + 5px)`,
                }}
              >
                {fontSize ?? settings.defaultFontSize}
              </span>
              <Slider
                min={12}
                max={48}
                step={1}
                ariaLabelForHandle={t("reader_font_default_size")}
                value={fontSize ?? settings.defaultFontSize}
                tooltip={{ formatter: null }}
                onChange={(value: number) => {
                  setFontSize(value);
                  applyFontSize(value);
                }}
                onChangeComplete={(value: number) => {
                  // The size is applied on the next frame: until then the slider keeps showing it,
                  // so that a key pressed in between steps from it, not from the size before.
                  requestAnimationFrame(() => setFontSize(null));
                  logActionDynamic({ id: "click_reader_fontsize", size: value });
                }}
              />
            </div>
            <span className="reader-settings-a large">A</span>
          </div>
        </section>
      )}
      <section>
        <h4>{t("reader_theme_setting")}</h4>
        <Tiles items={THEME_MODES} current={themeMode} t={t} onPick={updateThemeMode} />
        <div className="reader-settings-colours">
          {READER_THEMES.map((theme) => (
            <button
              key={theme.name}
              type="button"
              aria-label={t(theme.label)}
              aria-pressed={theme.name === readerThemeColor}
              className={
                theme.name === readerThemeColor ? "reader-settings-colour current" : "reader-settings-colour"
              }
              style={{ background: paletteOf(theme.name, isDarkMode)["base-100"] }}
              onClick={() => {
                syncReaderThemeColor(theme.name);
                apply({ readerThemeColor: theme.name });
                logActionDynamic({ id: "click_reader_theme", theme: theme.name });
              }}
            />
          ))}
        </div>
      </section>
      {!isPdf && (
        <section>
          <div className="reader-settings-more-head">
            <button type="button" aria-expanded={moreOpen} onClick={() => setMoreOpen(!moreOpen)}>
              {t("reader_more_settings")}
            </button>
            {moreOpen && (
              <Button
                size="small"
                type="text"
                className={atDefaults ? "reader-settings-reset dimmed" : "reader-settings-reset"}
                aria-disabled={atDefaults}
                disabled={atDefaults}
                onClick={() => apply(resetChange())}
              >
                ↺
              </Button>
            )}
          </div>
          {moreOpen && (
            <div className="reader-settings-more">
              <SliderRow
                label={t("reader_layout_vertical_margins")}
                min={0}
                max={20}
                step={1}
                suffix="%"
                value={settings.verticalMarginPercent}
                onChange={(v) => apply({ verticalMarginPercent: v })}
              />
              <SliderRow
                label={t("reader_layout_horizontal_margins")}
                min={0}
                max={20}
                step={1}
                suffix="%"
                value={settings[gapField]}
                onChange={(v) => apply({ [gapField]: v })}
              />
              <SliderRow
                label={t("reader_layout_paragraph_margin")}
                min={0}
                max={3}
                step={0.1}
                value={settings.paragraphMargin}
                onChange={(v) => apply({ paragraphMargin: v, overrideLayout: true })}
              />
              <SliderRow
                label={t("reader_layout_line_spacing")}
                min={1}
                max={3}
                step={0.1}
                value={settings.lineHeight}
                onChange={(v) => apply({ lineHeight: v, overrideLayout: true })}
              />
              <SliderRow
                label={t("reader_layout_letter_spacing")}
                min={0}
                max={6}
                step={0.5}
                value={settings.letterSpacing}
                onChange={(v) => apply({ letterSpacing: v, overrideLayout: true })}
              />
              <SliderRow
                label={t("reader_font_weight")}
                min={100}
                max={900}
                step={100}
                value={settings.fontWeight}
                onChange={(v) => apply({ fontWeight: v, overrideFont: true })}
              />
              <h4>{t("reader_layout_writing_mode")}</h4>
              <Tiles
                items={WRITING_MODES}
                current={settings.writingMode}
                t={t}
                onPick={(writingMode) => apply({ writingMode })}
              />
            </div>
          )}
        </section>
      )}
      {revealed && !isPdf && (
        <section className="reader-settings-row-label">
          <span>{t("reader_settings_book_only")}</span>
          <Switch
            aria-label={t("reader_settings_book_only")}
            checked={!isGlobal}
            onChange={(bookOnly: boolean) => settingsStore.getState().setFontLayoutSettingsGlobal(!bookOnly)}
          />
        </section>
      )}
    </div>
  );
}
