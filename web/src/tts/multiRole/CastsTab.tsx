// The picker's tab of casts: enabling multi-role reading for the book, the analysis's progress,
// then the smart cast and the user's own casts, to choose, create (within the service's limit),
// edit or delete.
import { CaretRightOutlined } from "@ant-design/icons";
import { App as AntdApp, Button, Progress } from "antd";
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "@/frame/i18n";
import { logger } from "@/log";
import { eventBus } from "@/services/eventBus";
import { useCloneStore } from "../voices/clones";
import { offeredVoices } from "../voices/shape";
import { useVoiceStore } from "../voices/store";
import { planAvatarSources } from "./avatar";
import { CastAvatar } from "./CastAvatar";
import { castLimitReached, castName, deleteCast, LIMIT_KEY } from "./cast";
import { CastEditor } from "./CastEditor";
import { isRunning, isUsable, stateOf, type VoicePlan } from "./plans";
import { ENABLE_FAILED_KEY, bookCastContext, castsChanged, chooseCast, enableBookMultiRole } from "./session";
import { planPreviewRequest, type PreviewRequest } from "./preview";
import { UPLOAD_PERCENT_EVENT } from "./source";
import { useMultiRoleStore } from "./store";

export interface CastsTabProps {
  bookKey: string;
  bookLang: string | undefined;
  /** The reading position the analysis starts from. */
  position(): string | undefined;
  /** A cast was chosen: read-aloud reads with it. */
  onCastChosen(): void;
  /** Plays a cast's or a character's preview; its played share while it plays. */
  onPreview?(request: PreviewRequest): void;
  previewShare?: number | null;
}

export function CastsTab({
  bookKey,
  bookLang,
  position,
  onCastChosen,
  onPreview,
  previewShare = null,
}: CastsTabProps) {
  const { t } = useTranslation();
  const { message, modal } = AntdApp.useApp();
  const status = useMultiRoleStore((s) => s.status);
  const plans = useMultiRoleStore((s) => s.plans);
  const progress = useMultiRoleStore((s) => s.progress);
  const minutes = useMultiRoleStore((s) => s.remainingMinutes);
  const limit = useMultiRoleStore((s) => s.customPlanLimit);
  const reading = useMultiRoleStore((s) => s.readingEnabled);
  const enabling = useMultiRoleStore((s) => s.enableLoading);
  const loading = useMultiRoleStore((s) => s.statusLoading);
  const { edgeVoices, webVoices } = useVoiceStore();
  const clones = useCloneStore((s) => s.voices);
  const voices = useMemo(
    () => offeredVoices(edgeVoices, webVoices, clones).filter((v) => v.kind !== "system"),
    [edgeVoices, webVoices, clones],
  );
  const [editing, setEditing] = useState<{ plan: VoicePlan | null } | null>(null);
  // The book's file on its way to the service before its analysis.
  const [uploadPercent, setUploadPercent] = useState<number | null>(null);
  useEffect(() => {
    const heard = (event: CustomEvent<{ bookKey: string; percent: number }>) => {
      if (event.detail?.bookKey === bookKey) setUploadPercent(event.detail.percent);
    };
    eventBus.on(UPLOAD_PERCENT_EVENT, heard);
    return () => eventBus.off(UPLOAD_PERCENT_EVENT, heard);
  }, [bookKey]);

  const enable = async () => {
    try {
      await enableBookMultiRole(bookKey, { lang: bookLang ?? "zh", position: position() });
    } catch (error) {
      logger.warn("tts.multi_role.enable_failed", { error });
      void message.error(t(ENABLE_FAILED_KEY));
    } finally {
      setUploadPercent(null);
    }
  };

  const choose = async (type: "SMART" | "CUSTOM", id: string) => {
    try {
      if (await chooseCast(bookKey, type, id)) onCastChosen();
    } catch (error) {
      logger.warn("tts.multi_role.select_failed", { error });
      void message.error(t(ENABLE_FAILED_KEY));
    }
  };

  const create = () => {
    if (castLimitReached(plans, limit)) {
      void message.warning(t(LIMIT_KEY, { count: limit }));
      return;
    }
    setEditing({ plan: null });
  };

  const remove = async (plan: VoicePlan) => {
    const context = bookCastContext(bookKey);
    if (!context) return;
    const confirmed = await modal.confirm({
      title: t("reader_tts_multi_role_delete_confirm"),
      content: t("reader_tts_multi_role_delete_warning", { name: castName(plan) }),
    });
    if (!confirmed) return;
    try {
      castsChanged(
        bookKey,
        await deleteCast(context.api, context.contentResourceId, String(plan.planId), plans),
      );
    } catch (error) {
      logger.warn("tts.multi_role.delete_failed", { error });
      void message.error(t(ENABLE_FAILED_KEY));
    }
  };

  const state = stateOf(status);
  if (isRunning(status))
    return (
      <div data-testid="cast-progress" data-percent={progress} style={{ padding: 12 }}>
        <strong>{t("reader_tts_multi_role_parsing_title")}</strong>
        <p>{t("reader_tts_multi_role_parsing_desc")}</p>
        <Progress percent={progress} size="small" />
        {minutes !== undefined && <span data-testid="cast-minutes">{`~${minutes} min`}</span>}
      </div>
    );
  if (!isUsable(status))
    return (
      <div data-testid="cast-enable-panel" style={{ padding: 12 }}>
        <p>
          {t(state === "FAILED" ? "reader_tts_multi_role_parse_failed" : "reader_tts_multi_role_description")}
        </p>
        <Button
          type="primary"
          data-testid="cast-enable"
          loading={enabling || loading}
          onClick={() => void enable()}
        >
          {t(enabling ? "reader_tts_multi_role_enabling" : "reader_tts_multi_role_enable")}
        </Button>
        {enabling && uploadPercent !== null && (
          <div data-testid="cast-upload" data-percent={uploadPercent}>
            {t("library_upload_in_progress")} {uploadPercent}%
            <Progress percent={uploadPercent} size="small" />
          </div>
        )}
      </div>
    );

  const selectedType = String(plans?.selected?.selectedType ?? "NONE").toUpperCase();
  const selectedId = String(plans?.selected?.selectedId ?? "");
  const rows: { type: "SMART" | "CUSTOM"; plan: VoicePlan }[] = [
    ...(plans?.smartPlan ? [{ type: "SMART" as const, plan: plans.smartPlan }] : []),
    ...(plans?.customPlans ?? []).map((plan) => ({ type: "CUSTOM" as const, plan })),
  ];
  const context = bookCastContext(bookKey);
  return (
    <div data-testid="cast-list" style={{ padding: 4 }}>
      {previewShare !== null && (
        <div data-testid="cast-preview" data-share={previewShare}>
          <Progress percent={Math.round(previewShare * 100)} size="small" showInfo={false} />
        </div>
      )}
      {rows.map(({ type, plan }) => {
        const preview = onPreview && planPreviewRequest(plan);
        const id = String(plan.planId ?? "");
        const selected = reading && selectedType === type && (type === "SMART" || selectedId === id);
        return (
          <div
            key={`${type}:${id}`}
            data-testid="cast-row"
            data-plan={`${type}:${id}`}
            data-selected={selected ? "true" : "false"}
            role="button"
            tabIndex={0}
            onClick={() => void choose(type, id)}
            style={{
              display: "flex",
              alignItems: "center",
              gap: 8,
              padding: 6,
              cursor: "pointer",
              background: selected ? "rgba(107,121,251,0.12)" : undefined,
            }}
          >
            <CastAvatar sources={planAvatarSources(plan, voices)} />
            <span style={{ flex: 1 }}>{castName(plan) || t("reader_tts_multi_role_section_title")}</span>
            {preview && (
              <Button
                size="small"
                type="text"
                data-testid="cast-preview-play"
                aria-label="preview"
                icon={<CaretRightOutlined />}
                onClick={(event) => {
                  event.stopPropagation();
                  onPreview!(preview);
                }}
              />
            )}
            {type === "CUSTOM" && (
              <>
                <Button
                  size="small"
                  type="text"
                  data-testid="cast-edit"
                  onClick={(event) => {
                    event.stopPropagation();
                    setEditing({ plan });
                  }}
                >
                  {t("common_edit")}
                </Button>
                <Button
                  size="small"
                  type="text"
                  danger
                  data-testid="cast-delete"
                  onClick={(event) => {
                    event.stopPropagation();
                    void remove(plan);
                  }}
                >
                  {t("common_delete")}
                </Button>
              </>
            )}
          </div>
        );
      })}
      <div style={{ padding: 8, textAlign: "center" }}>
        <Button size="small" data-testid="cast-create" onClick={create}>
          {t("common_create")}
        </Button>
      </div>
      {editing && context && (
        <CastEditor
          api={context.api}
          contentResourceId={context.contentResourceId}
          plan={editing.plan}
          plans={plans}
          status={status}
          voices={voices}
          bookLang={bookLang}
          {...(onPreview ? { onPreview } : {})}
          onSaved={(saved) => {
            castsChanged(bookKey, saved);
            onCastChosen();
          }}
          onClose={() => setEditing(null)}
        />
      )}
    </div>
  );
}
