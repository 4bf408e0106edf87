// The cast editor: the book's main characters, more characters (collapsed) and the other voices,
// each with a voice chosen among the offered cloud and cloned voices, and the cast's name. Names,
// descriptions and sample lines render as text; pictures only through safe URLs.
import { CaretRightOutlined } from "@ant-design/icons";
import { App as AntdApp, Button, Input, Modal, Select, Spin } from "antd";
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "@/frame/i18n";
import { logger } from "@/log";
import { localesOf, type OfferedVoice } from "../voices/shape";
import type { MultiRoleApi } from "./api";
import { detailAvatarSources } from "./avatar";
import { CastAvatar } from "./CastAvatar";
import {
  DEFAULT_NAME_KEY,
  bindVoice,
  castGroups,
  castName,
  castVoiceChoices,
  characterVoiceLang,
  loadCastDetail,
  saveCast,
  type CastVoiceFilter,
} from "./cast";
import type { CastCharacter, CastDetail, MultiRoleStatus, VoicePlan, VoicePlans } from "./plans";
import { characterPreviewRequest, type PreviewRequest } from "./preview";

export interface CastEditorProps {
  api: MultiRoleApi;
  contentResourceId: string;
  /** The cast edited; null for a new one. */
  plan: VoicePlan | null;
  plans: VoicePlans | null;
  status: MultiRoleStatus | null;
  /** The cloud and cloned voices a character may take. */
  voices: OfferedVoice[];
  bookLang: string | undefined;
  /** Plays a character's sample line in its voice. */
  onPreview?(request: PreviewRequest): void;
  onSaved(plans: VoicePlans | null): void;
  onClose(): void;
}

function CharacterRow({
  character,
  voices,
  langs,
  bookLang,
  onVoice,
  onPreview,
}: {
  character: CastCharacter;
  voices: OfferedVoice[];
  langs: string[];
  bookLang: string | undefined;
  onVoice(voice: OfferedVoice): void;
  onPreview?: ((request: PreviewRequest) => void) | undefined;
}) {
  const { t } = useTranslation();
  const [lang, setLang] = useState(() => characterVoiceLang(character, bookLang, langs));
  const [filter, setFilter] = useState<CastVoiceFilter>("all");
  const choices = castVoiceChoices(voices, lang, filter);
  const id = String(character.characterId);
  const detail = [character.description, character.ageGroup, character.gender].filter(Boolean).join(" · ");
  return (
    <div data-testid="cast-character" data-character={id} style={{ padding: "6px 0" }}>
      <div style={{ display: "flex", gap: 8, alignItems: "center" }}>
        <CastAvatar sources={detailAvatarSources({ roleGroups: [{ items: [character] }] })} size={28} />
        <strong data-testid="cast-character-name">{character.name ?? ""}</strong>
        {detail && <span style={{ opacity: 0.7 }}>{detail}</span>}
      </div>
      {character.classicLines && (
        <div style={{ fontStyle: "italic" }}>
          {character.classicLines}
          {onPreview && character.voiceEngine && (
            <Button
              size="small"
              type="text"
              data-testid="cast-character-preview"
              aria-label="preview"
              icon={<CaretRightOutlined />}
              onClick={() =>
                onPreview(
                  characterPreviewRequest(
                    {
                      voiceEngine: String(character.voiceEngine),
                      lang: String(character.lang ?? bookLang ?? ""),
                      voiceType: character.voiceType,
                    },
                    String(character.classicLines),
                  ),
                )
              }
            />
          )}
        </div>
      )}
      <div style={{ display: "flex", gap: 4, marginTop: 4 }}>
        <Select
          size="small"
          style={{ width: 100 }}
          value={lang}
          options={langs.map((l) => ({ value: l, label: l }))}
          onChange={setLang}
        />
        <Select
          size="small"
          style={{ width: 120 }}
          data-testid="cast-voice-filter"
          value={filter}
          options={[
            { value: "all", label: t("reader_tts_all") },
            { value: "clone", label: t("reader_tts_multi_role_my_voices") },
            { value: "public", label: t("reader_tts_multi_role_public_voices") },
          ]}
          onChange={setFilter}
        />
        <Select
          size="small"
          style={{ flex: 1 }}
          data-testid="cast-voice"
          placeholder={t("reader_tts_multi_role_select_voice_for", { name: character.name ?? "" })}
          value={character.voiceId !== undefined ? String(character.voiceId) : undefined}
          options={[
            ...(character.voiceId !== undefined && !choices.some((v) => v.id === String(character.voiceId))
              ? [
                  {
                    value: String(character.voiceId),
                    label: character.voiceName ?? String(character.voiceId),
                  },
                ]
              : []),
            ...choices.map((v) => ({ value: v.id, label: v.name })),
          ]}
          onChange={(value: string) => {
            const voice = voices.find((v) => v.id === value);
            if (voice) onVoice(voice);
          }}
        />
      </div>
    </div>
  );
}

export function CastEditor(props: CastEditorProps) {
  const { t } = useTranslation();
  const { message } = AntdApp.useApp();
  const [detail, setDetail] = useState<CastDetail | null>(null);
  const [failed, setFailed] = useState(false);
  const [name, setName] = useState(props.plan ? castName(props.plan) : t(DEFAULT_NAME_KEY));
  const [moreOpen, setMoreOpen] = useState(false);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let alive = true;
    loadCastDetail({
      api: props.api,
      contentResourceId: props.contentResourceId,
      plan: props.plan,
      status: props.status,
      alive: () => alive,
    })
      .then((loaded) => {
        if (!alive) return;
        if (!loaded) setFailed(true);
        else {
          setDetail(loaded);
          if (props.plan && castName(loaded)) setName(castName(loaded));
        }
      })
      .catch((error: unknown) => {
        logger.warn("tts.multi_role.detail_failed", { error });
        if (alive) setFailed(true);
      });
    return () => {
      alive = false;
    };
    // Loaded once per editor.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const langs = useMemo(() => localesOf(props.voices), [props.voices]);
  const groups = castGroups(detail);
  const row = (c: CastCharacter) => (
    <CharacterRow
      key={String(c.characterId)}
      character={c}
      voices={props.voices}
      langs={langs}
      bookLang={props.bookLang}
      onVoice={(voice) => setDetail((d) => (d ? bindVoice(d, String(c.characterId), voice) : d))}
      onPreview={props.onPreview}
    />
  );

  const save = async () => {
    if (!detail || saving) return;
    setSaving(true);
    try {
      const outcome = await saveCast({
        api: props.api,
        contentResourceId: props.contentResourceId,
        ...(props.plan?.planId !== undefined ? { planId: String(props.plan.planId) } : {}),
        name,
        detail,
        plans: props.plans,
      });
      if (!outcome.saved) {
        void message.warning(t("reader_tts_multi_role_plan_name"));
        return;
      }
      props.onSaved(outcome.plans);
      props.onClose();
    } catch (error) {
      logger.warn("tts.multi_role.save_failed", { error });
      void message.error(t("reader_tts_service_error"));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      open
      title={t(props.plan ? "reader_tts_multi_role_edit_custom" : "reader_tts_multi_role_custom")}
      onCancel={props.onClose}
      footer={
        <Button
          type="primary"
          data-testid="cast-save"
          loading={saving}
          disabled={!detail}
          onClick={() => void save()}
        >
          {t("common_save")}
        </Button>
      }
    >
      <div data-testid="cast-editor" data-ready={detail ? "true" : "false"}>
        <Input
          data-testid="cast-name"
          aria-label={t("reader_tts_multi_role_plan_name")}
          value={name}
          maxLength={60}
          onChange={(event) => setName(event.target.value)}
        />
        {failed ? (
          <p>{t("reader_tts_multi_role_parse_failed")}</p>
        ) : !detail ? (
          <Spin tip={t("reader_tts_multi_role_detail_loading")} />
        ) : (
          <div style={{ maxHeight: 420, overflowY: "auto", marginTop: 8 }}>
            <h4>{t("reader_tts_multi_role_main_roles")}</h4>
            {groups.main.map(row)}
            {groups.more.length > 0 && (
              <>
                <Button type="link" size="small" onClick={() => setMoreOpen((open) => !open)}>
                  {t(moreOpen ? "reader_tts_multi_role_collapse_roles" : "reader_tts_multi_role_more_roles")}
                </Button>
                {moreOpen && groups.more.map(row)}
              </>
            )}
            {groups.other.length > 0 && (
              <>
                <h4>{t("reader_tts_multi_role_other_voice")}</h4>
                <p style={{ opacity: 0.7 }}>{t("reader_tts_multi_role_other_voice_desc")}</p>
                {groups.other.map(row)}
              </>
            )}
          </div>
        )}
      </div>
    </Modal>
  );
}
