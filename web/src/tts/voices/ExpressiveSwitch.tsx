// The expressive switch of the read-aloud settings' "Smart Enhance" group (shown to entitled
// accounts): off and disabled for a book that does not qualify, with the reason beside it.
import { App as AntdApp, Switch, Typography } from "antd";
import { useTranslation } from "@/frame/i18n";
import type { SmartEnhanceProps } from "../settings/TtsSettingsPanel";
import { useReadAloudStatusStore } from "../statusStore";
import { switchEmotion } from "./expressive";

export function ExpressiveSwitch({ bookKey }: SmartEnhanceProps) {
  const { t } = useTranslation();
  const { message } = AntdApp.useApp();
  const on = useReadAloudStatusStore((s) => s.emotionEnhanceEnabled);
  const eligible = useReadAloudStatusStore((s) => s.isBookEligible);
  return (
    <label className="qv-tts-settings-row" data-testid="tts-emotion">
      <span>
        <Typography.Text>{t("reader_tts_emotion_switch")}</Typography.Text>
        <Typography.Text type="secondary">
          {t(eligible ? "reader_tts_emotion_modal_subtitle" : "reader_tts_emotion_only_chinese_novel")}
        </Typography.Text>
      </span>
      <Switch
        aria-label={t("reader_tts_emotion_switch")}
        checked={on}
        disabled={!eligible}
        onChange={(next) => void switchEmotion(bookKey, next, (key) => void message.info(t(key)))}
      />
    </label>
  );
}
