// "My Voices": the user's cloned voices with their status, previews, deletion of failed ones,
// saving pending ones, and the dialog that creates a voice (within the user's limit).
import {
  DeleteOutlined,
  EditOutlined,
  PauseOutlined,
  PlayCircleOutlined,
  UserOutlined,
} from "@ant-design/icons";
import { App as AntdApp, Button, Empty, Progress, Typography } from "antd";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "@/frame/i18n";
import { logger } from "@/log";
import { isSafeCoverUrl } from "@/store/covers/defaults";
import { CloneDialog } from "@/tts/cloning/CloneDialog";
import { STATUS_FAILED, STATUS_GENERATING, STATUS_PENDING } from "@/tts/cloning/flow";
import { LIMIT_HINT_KEY, currentCloneLimit, limitReached, useCloneStore } from "@/tts/voices/clones";
import { isServiceAudioUrl, type ClonedVoice } from "@/tts/voices/shape";

const STATUS_KEY: Record<number, string> = {
  [STATUS_GENERATING]: "voice_generating",
  [STATUS_FAILED]: "voice_clone_failed",
  [STATUS_PENDING]: "voice_pending_save",
};

/** The region part of a locale ("zh-CN" shows "CN"). */
export const regionOf = (lang: string | undefined): string => (lang ?? "").split(/[-_]/)[1] ?? lang ?? "";

export default function VoicesPage() {
  const { t } = useTranslation();
  const { message, modal } = AntdApp.useApp();
  const voices = useCloneStore((s) => s.voices);
  const [dialog, setDialog] = useState<{ voice: ClonedVoice | null } | null>(null);
  const [playing, setPlaying] = useState<{ id: string; share: number } | null>(null);
  const audio = useRef<HTMLAudioElement | null>(null);

  useEffect(() => {
    void useCloneStore.getState().fetchVoices(true);
    return () => audio.current?.pause();
  }, []);

  const stopPreview = () => {
    audio.current?.pause();
    audio.current = null;
    setPlaying(null);
  };
  const preview = (voice: ClonedVoice) => {
    const id = String(voice.voiceId);
    const same = playing?.id === id;
    stopPreview();
    if (same || !isServiceAudioUrl(voice.demoAudio)) return;
    const element = new Audio(voice.demoAudio);
    audio.current = element;
    element.addEventListener("timeupdate", () => {
      if (audio.current === element && element.duration > 0)
        setPlaying({ id, share: element.currentTime / element.duration });
    });
    element.addEventListener("ended", () => audio.current === element && stopPreview());
    element.addEventListener("error", () => audio.current === element && stopPreview());
    setPlaying({ id, share: 0 });
    void element.play().catch(() => audio.current === element && stopPreview());
  };

  const create = () => {
    const limit = currentCloneLimit();
    if (limitReached(voices.length, limit)) {
      void message.warning(t(LIMIT_HINT_KEY, { count: limit ?? 0 }));
      return;
    }
    setDialog({ voice: null });
  };
  const remove = async (voice: ClonedVoice) => {
    const confirmed = await modal.confirm({
      title: t("voice_delete_confirm"),
      content: t("voice_delete_warning"),
      okText: t("common_confirm"),
      cancelText: t("common_cancel"),
    });
    if (!confirmed) return;
    await useCloneStore
      .getState()
      .removeVoice(voice.voiceId)
      .catch((error: unknown) => logger.warn("voice.clone.delete_failed", { error }));
  };
  const closeDialog = () => {
    setDialog(null);
    void useCloneStore.getState().fetchVoices(true);
  };

  return (
    <div className="voices-page" data-testid="voices-page" style={{ padding: 24 }}>
      <div
        style={{ display: "flex", alignItems: "center", justifyContent: "space-between", marginBottom: 16 }}
      >
        <Typography.Title level={4} style={{ margin: 0 }}>
          {t("voice_my_voices")}
        </Typography.Title>
        <Button type="primary" data-testid="voice-create" onClick={create}>
          {t("voice_create")}
        </Button>
      </div>
      {voices.length === 0 ? (
        <Empty description={t("voice_empty")} />
      ) : (
        <div style={{ display: "flex", flexDirection: "column", gap: 8 }}>
          {voices.map((voice) => {
            const id = String(voice.voiceId);
            const status = Number(voice.status);
            return (
              <div
                key={id}
                data-testid="clone-voice"
                data-voice={id}
                data-status={status}
                style={{ display: "flex", alignItems: "center", gap: 12, padding: 8 }}
              >
                {isSafeCoverUrl(voice.portrait) ? (
                  <img src={voice.portrait} alt="" width={40} height={40} style={{ borderRadius: 20 }} />
                ) : (
                  <UserOutlined style={{ fontSize: 28, width: 40 }} />
                )}
                <span style={{ flex: 1, minWidth: 0 }}>
                  <Typography.Text className="clone-title" style={{ display: "block" }}>
                    {voice.title}
                  </Typography.Text>
                  <Typography.Text type="secondary">
                    {STATUS_KEY[status] ? t(STATUS_KEY[status]) : regionOf(voice.lang)}
                  </Typography.Text>
                  {playing?.id === id && (
                    <Progress percent={Math.round(playing.share * 100)} showInfo={false} size="small" />
                  )}
                </span>
                {isServiceAudioUrl(voice.demoAudio) && (
                  <Button
                    type="text"
                    aria-label="preview"
                    icon={playing?.id === id ? <PauseOutlined /> : <PlayCircleOutlined />}
                    onClick={() => preview(voice)}
                  />
                )}
                {status === STATUS_PENDING && (
                  <Button size="small" data-testid="clone-save-now" onClick={() => setDialog({ voice })}>
                    {t("voice_save_now")}
                  </Button>
                )}
                {status === 1 && (
                  <Button
                    type="text"
                    aria-label={t("voice_edit")}
                    icon={<EditOutlined />}
                    onClick={() => setDialog({ voice })}
                  />
                )}
                {status === STATUS_FAILED && (
                  <Button
                    type="text"
                    aria-label="delete"
                    data-testid="clone-delete"
                    icon={<DeleteOutlined />}
                    onClick={() => void remove(voice)}
                  />
                )}
              </div>
            );
          })}
        </div>
      )}
      {dialog && <CloneDialog voice={dialog.voice} onClose={closeDialog} />}
    </div>
  );
}
