// Asks a user without a session to sign in before marking.
import { FormOutlined } from "@ant-design/icons";
import { Button, Modal } from "antd";
import { useTranslation } from "@/frame/i18n";
import { goToSignIn } from "@/frame/navigation/navigate";

export function SignInPrompt({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  return (
    <Modal open footer={null} closable onCancel={onClose} styles={{ body: { padding: 0 } }} centered>
      <div style={{ textAlign: "center", padding: "24px 16px" }}>
        <FormOutlined style={{ fontSize: 48, color: "#C9AA76" }} aria-hidden />
        <div style={{ fontSize: 16, fontWeight: 700, marginTop: 12 }}>{t("reader_highlight_notes")}</div>
        <div style={{ fontSize: 13, color: "#8c8c8c", margin: "8px 0 16px" }}>
          {t("reader_login_to_highlight")}
        </div>
        <Button type="primary" size="large" onClick={goToSignIn}>
          {t("nav_sign_in_up")}
        </Button>
      </div>
    </Modal>
  );
}
