// The PDF password dialog. The password stays in this component's state until it is handed to the
// opener; it is never logged or stored.
import { Button, Input, Modal } from "antd";
import { useState } from "react";
import { useTranslation } from "@/frame/i18n";

export interface PasswordRequest {
  id: number;
  /** 2 after a wrong password. */
  reason: 1 | 2;
  resolve: (password: string | null) => void;
}

/** The dialog of one request; the parent keys it by request, so each starts empty. */
export function PasswordDialog({ request }: { request: PasswordRequest }) {
  const { t } = useTranslation();
  const [password, setPassword] = useState("");
  const confirm = () => {
    if (password) request.resolve(password);
  };
  const wrong = request.reason === 2;
  return (
    <Modal
      open
      centered
      width={400}
      title={t("reader_pdf_password_title")}
      closable={false}
      maskClosable={false}
      keyboard={false}
      footer={[
        <Button key="cancel" onClick={() => request.resolve(null)}>
          {t("common_cancel")}
        </Button>,
        <Button key="confirm" type="primary" disabled={!password} onClick={confirm}>
          {t("common_confirm")}
        </Button>,
      ]}
    >
      <Input.Password
        autoFocus
        style={{ height: 44 }}
        value={password}
        status={wrong ? "error" : undefined}
        placeholder={t("reader_pdf_password_placeholder")}
        onChange={(e) => setPassword(e.target.value)}
        onPressEnter={confirm}
        aria-label={t("reader_pdf_password_title")}
      />
      {wrong ? <div className="reader-password-error">{t("reader_pdf_password_incorrect")}</div> : null}
    </Modal>
  );
}
