// The round button that takes the view back to the spoken sentence while the user browses.
import { ArrowDownOutlined, ArrowUpOutlined } from "@ant-design/icons";
import { Button, Tooltip } from "antd";
import { useTranslation } from "@/frame/i18n";

export function BackToSentenceButton({ dir, onBack }: { dir: "before" | "after"; onBack: () => void }) {
  const { t } = useTranslation();
  return (
    <Tooltip title={t("reader_tts_back_to_play")}>
      <Button
        shape="circle"
        data-testid="tts-back"
        aria-label={t("reader_tts_back_to_play")}
        icon={dir === "before" ? <ArrowUpOutlined /> : <ArrowDownOutlined />}
        onClick={onBack}
      />
    </Tooltip>
  );
}
