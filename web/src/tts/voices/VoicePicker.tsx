// The read-aloud panel's voice picker: tabs of cloud voices ("plaza"), recent and favourite voices,
// the computer's voices ("offline") and the user's cloned voices, each tab with its own language
// and filters. Names and details render as text; avatars show only through safe URLs.
import { App as AntdApp, Button, Select, Tabs } from "antd";
import { memo, useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { useTranslation } from "@/frame/i18n";
import { isSafeCoverUrl } from "@/store/covers/defaults";
import { useReadAloudStatusStore } from "../statusStore";
import { navigate } from "@/frame/navigation/navigate";
import { logger } from "@/log";
import {
  LIMIT_HINT_KEY,
  countLabel,
  currentCloneLimit,
  limitReached,
  replacementVoice,
  useCloneStore,
} from "./clones";
import { voicePreferences } from "./preferences";
import { pruneGuestPreferences } from "./prune";
import {
  filterChoices,
  initialFilters,
  isSelected,
  localesOf,
  offeredVoices,
  pickerBookLang,
  preferenceKey,
  tabRows,
  voicesOfEntries,
  type OfferedVoice,
  type SelectedVoice,
  type TabFilters,
  type TabKey,
} from "./shape";
import { refreshCloudVoices, useVoiceStore } from "./store";

export interface VoicePickerProps {
  bookKey: string;
  selected: SelectedVoice | null;
  onChoose(voice: OfferedVoice): void;
  /** The voice whose preview plays and its progress (0 to 1). */
  previewing?: { key: string; share: number } | null;
  /** The multi-role casts' tab, where the panel offers it. */
  castTab?: ReactNode;
}

const EMPTY_KEY: Record<TabKey, string> = {
  plaza: "voice_empty_available",
  offline: "voice_empty_available",
  recent: "voice_empty_recent",
  favorite: "voice_empty_favorite",
  clone: "voice_empty_clone",
};

export const rowKey = (voice: OfferedVoice): string => `${voice.kind}:${voice.id || voice.voiceEngine}`;

interface RowProps {
  voice: OfferedVoice;
  selected: boolean;
  favorite: boolean | undefined;
  progress: number | undefined;
  onChoose(voice: OfferedVoice): void;
  onFavorite(voice: OfferedVoice): void;
  onDelete?(voice: OfferedVoice): void;
}

const VoiceRow = memo(function VoiceRow({
  voice,
  selected,
  favorite,
  progress,
  onChoose,
  onFavorite,
  onDelete,
}: RowProps) {
  return (
    <div
      className="voice-row"
      role="option"
      aria-selected={selected}
      data-testid="voice-row"
      data-voice={rowKey(voice)}
      onClick={() => onChoose(voice)}
      style={{
        display: "flex",
        alignItems: "center",
        gap: 8,
        padding: "4px 8px",
        cursor: "pointer",
        background: selected ? "rgba(22,119,255,0.1)" : undefined,
      }}
    >
      {isSafeCoverUrl(voice.avatar) ? (
        <img src={voice.avatar} alt="" width={28} height={28} style={{ borderRadius: 14 }} />
      ) : (
        <span style={{ width: 28 }} />
      )}
      <span style={{ flex: 1, minWidth: 0 }}>
        <span
          className="voice-name"
          style={{ display: "block", overflow: "hidden", textOverflow: "ellipsis" }}
        >
          {voice.name}
        </span>
        <span style={{ fontSize: 12, opacity: 0.65 }}>{voice.langDetail || voice.lang}</span>
        {progress !== undefined && (
          <progress
            data-testid="voice-preview"
            value={progress}
            max={1}
            style={{ width: "100%", height: 3 }}
          />
        )}
      </span>
      {favorite !== undefined && (
        <button
          type="button"
          className="voice-favorite"
          data-testid="voice-favorite"
          aria-pressed={favorite}
          style={{ border: "none", background: "none", cursor: "pointer", fontSize: 16, color: "#faad14" }}
          onClick={(event) => {
            event.stopPropagation();
            onFavorite(voice);
          }}
        >
          {favorite ? "\u2605" : "\u2606"}
        </button>
      )}
      {onDelete && (
        <button
          type="button"
          className="voice-delete"
          data-testid="voice-delete"
          aria-label="delete"
          style={{ border: "none", background: "none", cursor: "pointer", fontSize: 14, opacity: 0.65 }}
          onClick={(event) => {
            event.stopPropagation();
            onDelete(voice);
          }}
        >
          {"\u2715"}
        </button>
      )}
    </div>
  );
});

function TabBody({
  tab,
  voices,
  langVoices,
  bookLang,
  filters,
  setFilters,
  props,
  favorites,
  onFavorite,
  onDelete,
  onCreate,
}: {
  tab: TabKey;
  voices: OfferedVoice[];
  /** The voices the language choices come from. */
  langVoices: OfferedVoice[];
  bookLang: string;
  filters: TabFilters;
  setFilters(next: TabFilters): void;
  props: VoicePickerProps;
  favorites: Set<string>;
  onFavorite(voice: OfferedVoice): void;
  onDelete(voice: OfferedVoice): void;
  onCreate(): void;
}) {
  const { t } = useTranslation();
  const locales = useMemo(() => localesOf(langVoices), [langVoices]);
  const choices = useMemo(() => filterChoices(voices, filters.lang), [voices, filters.lang]);
  const rows = useMemo(() => tabRows(voices, filters, bookLang), [voices, filters, bookLang]);
  const offline = tab === "offline";
  const showLang = !offline || locales.length > 1;
  const option = (value: string) => ({ value, label: value });
  return (
    <div>
      <div style={{ display: "flex", gap: 4, flexWrap: "wrap", padding: "0 8px 6px" }}>
        {showLang && (
          <span data-testid="voice-lang" data-value={filters.lang}>
            <Select
              size="small"
              style={{ minWidth: 96 }}
              allowClear
              value={filters.lang || undefined}
              options={locales.map(option)}
              onChange={(lang: string | undefined) => setFilters({ ...filters, lang: lang ?? "" })}
            />
          </span>
        )}
        {!offline && (
          <>
            <Select
              size="small"
              style={{ minWidth: 80 }}
              allowClear
              placeholder={t("voice_filter_gender")}
              disabled={!choices.genders.length}
              value={filters.gender || undefined}
              options={choices.genders.map((g) => ({ value: g, label: t(`voice_gender_${g}`) }))}
              onChange={(gender: "male" | "female" | undefined) =>
                setFilters({ ...filters, gender: gender ?? "" })
              }
            />
            <Select
              size="small"
              mode="multiple"
              style={{ minWidth: 80 }}
              placeholder={t("voice_filter_texture")}
              disabled={!choices.textures.length}
              value={filters.textures}
              options={choices.textures.map(option)}
              onChange={(textures: string[]) => setFilters({ ...filters, textures })}
            />
            <Select
              size="small"
              mode="multiple"
              style={{ minWidth: 80 }}
              placeholder={t("voice_filter_scene")}
              disabled={!choices.scenes.length}
              value={filters.scenes}
              options={choices.scenes.map(option)}
              onChange={(scenes: string[]) => setFilters({ ...filters, scenes })}
            />
          </>
        )}
      </div>
      <div role="listbox" data-testid="voice-list" style={{ maxHeight: 360, overflowY: "auto" }}>
        {rows.length === 0 ? (
          <div data-testid="voice-empty" style={{ padding: 16, textAlign: "center", opacity: 0.65 }}>
            {t(EMPTY_KEY[tab])}
          </div>
        ) : (
          rows.map((voice) => {
            const key = preferenceKey(voice);
            const id = rowKey(voice);
            return (
              <VoiceRow
                key={id}
                voice={voice}
                selected={isSelected(voice, props.selected)}
                favorite={offline || !key ? undefined : favorites.has(key)}
                progress={props.previewing?.key === id ? props.previewing.share : undefined}
                onChoose={props.onChoose}
                onFavorite={onFavorite}
                {...(tab === "clone" ? { onDelete } : {})}
              />
            );
          })
        )}
      </div>
      {tab === "clone" && (
        <div style={{ padding: 8, textAlign: "center" }}>
          <Button size="small" data-testid="voice-create" onClick={onCreate}>
            {t("voice_create")}
          </Button>
        </div>
      )}
    </div>
  );
}

export function VoicePicker(props: VoicePickerProps) {
  const { t, i18n } = useTranslation();
  const { message, modal } = AntdApp.useApp();
  const preferences = voicePreferences();
  const { edgeVoices, webVoices, edgeOk, webLoaded } = useVoiceStore();
  const clones = useCloneStore();
  const favoriteEntries = preferences.store((s) => s.favorites);
  const recentEntries = preferences.store((s) => s.recent);
  const detectedLang = useReadAloudStatusStore((s) => s.bookLangs[props.bookKey]);
  const fallback = useReadAloudStatusStore((s) => s.bookLangFallbacks[props.bookKey]);
  const bookLang = pickerBookLang({ lang: detectedLang, fallback }, i18n.language);

  useEffect(() => {
    void refreshCloudVoices();
    void preferences.load();
    void clones.fetchVoices();
    // Loaded when the picker opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const offered = useMemo(
    () => offeredVoices(edgeVoices, webVoices, clones.voices),
    [edgeVoices, webVoices, clones.voices],
  );

  // Checked again whenever a list arrives (it prunes only once the lists came whole).
  useEffect(() => {
    void pruneGuestPreferences(preferences);
  }, [preferences, edgeOk, clones.loadedOk, webLoaded, offered]);

  const cloud = useMemo(() => offered.filter((v) => v.kind === "cloud"), [offered]);
  const system = useMemo(() => offered.filter((v) => v.kind === "system"), [offered]);
  const cloned = useMemo(() => offered.filter((v) => v.kind === "clone"), [offered]);
  const plazaLangs = useMemo(() => [...cloud, ...system], [cloud, system]);
  const recent = useMemo(() => voicesOfEntries(recentEntries, offered), [recentEntries, offered]);
  const favorite = useMemo(() => voicesOfEntries(favoriteEntries, offered), [favoriteEntries, offered]);
  const favoriteKeys = useMemo(
    () => new Set(favoriteEntries.map((e) => `${e.voiceType}:${e.voiceId}`)),
    [favoriteEntries],
  );

  const tabVoices: Record<TabKey, OfferedVoice[]> = {
    plaza: cloud,
    recent,
    favorite,
    offline: system,
    clone: cloned,
  };
  const tabs: TabKey[] = ["plaza", "recent", "favorite"];
  if (system.length) tabs.push("offline");
  tabs.push("clone");
  const limit = currentCloneLimit();
  const cloneCount = clones.voices.length;
  const [tab, setTab] = useState<TabKey | "cast">("plaza");
  const [filters, setFilters] = useState<Partial<Record<TabKey, TabFilters>>>({});
  const filtersOf = (key: TabKey): TabFilters =>
    filters[key] ?? initialFilters(key, bookLang, localesOf(key === "plaza" ? plazaLangs : tabVoices[key]));

  const onFavorite = useCallback(
    async (voice: OfferedVoice) => {
      const key = preferenceKey(voice);
      if (!key) return;
      if (preferences.isFavorite(key)) {
        const confirmed = await modal.confirm({ content: t("voice_unfavorite_confirm") });
        if (!confirmed) return;
      }
      const outcome = await preferences.toggleFavorite(key);
      if (outcome === "added") void message.success(t("voice_favorite_success"));
    },
    [preferences, modal, message, t],
  );
  const favoriteClicked = useCallback((voice: OfferedVoice) => void onFavorite(voice), [onFavorite]);

  const onCreate = () => {
    if (limitReached(cloneCount, limit)) {
      void message.warning(t(LIMIT_HINT_KEY, { count: limit ?? 0 }));
      return;
    }
    navigate("/library/voices");
  };
  const { onChoose, selected } = props;
  const onDelete = useCallback(
    async (voice: OfferedVoice) => {
      const current = isSelected(voice, selected);
      if (current && useReadAloudStatusStore.getState().speakStatus === "start") {
        void message.warning(t("voice_cant_delete_in_use"));
        return;
      }
      const confirmed = await modal.confirm({
        title: t("voice_delete_confirm"),
        content: t("voice_delete_warning"),
        okText: t("common_confirm"),
        cancelText: t("common_cancel"),
      });
      if (!confirmed) return;
      try {
        await useCloneStore.getState().removeVoice(voice.id);
      } catch (error) {
        logger.warn("tts.voices.clone_delete_failed", { error });
        return;
      }
      if (!current) return;
      const next = replacementVoice(
        voice,
        offeredVoices(
          useVoiceStore.getState().edgeVoices,
          useVoiceStore.getState().webVoices,
          useCloneStore.getState().voices,
        ),
      );
      if (next) onChoose(next);
    },
    [selected, onChoose, modal, message, t],
  );
  const deleteClicked = useCallback((voice: OfferedVoice) => void onDelete(voice), [onDelete]);

  return (
    <div data-testid="voice-picker" data-tab={tab} style={{ width: 340 }}>
      <Tabs
        size="small"
        activeKey={tab}
        onChange={(key) => setTab(key as TabKey | "cast")}
        items={[
          ...tabs.map((key) => ({
            key,
            label: (
              <span data-testid={`voice-tab-${key}`}>
                {key === "clone"
                  ? [t("voice_my_voices"), countLabel(cloneCount, limit)].filter(Boolean).join(" ")
                  : t(`voice_tab_${key}`)}
              </span>
            ),
            children:
              key === tab ? (
                <TabBody
                  tab={key}
                  voices={tabVoices[key]}
                  langVoices={key === "plaza" ? plazaLangs : tabVoices[key]}
                  bookLang={bookLang}
                  filters={filtersOf(key)}
                  setFilters={(next) => setFilters((all) => ({ ...all, [key]: next }))}
                  props={props}
                  favorites={favoriteKeys}
                  onFavorite={favoriteClicked}
                  onDelete={deleteClicked}
                  onCreate={onCreate}
                />
              ) : null,
          })),
          ...(props.castTab
            ? [
                {
                  key: "cast",
                  label: <span data-testid="voice-tab-cast">{t("reader_tts_multi_role_section_title")}</span>,
                  children: tab === "cast" ? props.castTab : null,
                },
              ]
            : []),
        ]}
      />
    </div>
  );
}
