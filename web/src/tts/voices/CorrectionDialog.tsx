// The correction report's dialog: the service's issue types as check boxes, a description for
// "other" (at most 100 characters), OK once a type is chosen.
import { App as AntdApp, Button, Checkbox, Input, Spin, Typography } from "antd";
import { useEffect, useState } from "react";
import { useTranslation } from "@/frame/i18n";
import { logger } from "@/log";
import {
  DETAIL_LIMIT,
  OTHER_TYPE,
  buildCorrectionReport,
  fetchCorrectionTypes,
  submitCorrection,
  type CorrectionType,
  type ReportInput,
} from "./correction";

export interface CorrectionDialogProps {
  input: Omit<ReportInput, "types" | "detail">;
  onClose(): void;
}

export function CorrectionDialog({ input, onClose }: CorrectionDialogProps) {
  const { t } = useTranslation();
  const { message } = AntdApp.useApp();
  const [types, setTypes] = useState<CorrectionType[] | null>(null);
  const [chosen, setChosen] = useState<string[]>([]);
  const [detail, setDetail] = useState("");
  const [sending, setSending] = useState(false);
  useEffect(() => {
    let live = true;
    fetchCorrectionTypes().then(
      (list) => live && setTypes(list),
      (error: unknown) => {
        logger.warn("tts.correction.types_failed", { error });
        if (live) setTypes([]);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  const send = async () => {
    if (!types || !chosen.length) return;
    setSending(true);
    try {
      await submitCorrection(
        buildCorrectionReport({ ...input, types: types.filter((x) => chosen.includes(x.code)), detail }),
      );
      void message.success(t("feedback_report_submitted"));
      onClose();
    } catch (error) {
      logger.warn("tts.correction.report_failed", { error });
      setSending(false);
    }
  };
  return (
    <div data-testid="tts-correction">
      <Typography.Title level={5}>{t("reader_tts_select_issue_type")}</Typography.Title>
      {types === null ? (
        <Spin />
      ) : (
        <Checkbox.Group
          style={{ display: "flex", flexDirection: "column", gap: 6 }}
          value={chosen}
          onChange={(values) => setChosen(values as string[])}
          options={types.map((type) => ({ value: type.code, label: type.name }))}
        />
      )}
      {chosen.includes(OTHER_TYPE) && (
        <Input.TextArea
          style={{ marginTop: 8 }}
          data-testid="tts-correction-detail"
          maxLength={DETAIL_LIMIT}
          placeholder={t("reader_tts_describe_issue")}
          value={detail}
          onChange={(event) => setDetail(event.target.value)}
        />
      )}
      <div style={{ display: "flex", justifyContent: "flex-end", gap: 8, marginTop: 12 }}>
        <Button onClick={onClose}>{t("common_cancel")}</Button>
        <Button
          type="primary"
          data-testid="tts-correction-ok"
          disabled={!chosen.length}
          loading={sending}
          onClick={() => void send()}
        >
          {t("common_confirm")}
        </Button>
      </div>
    </div>
  );
}
