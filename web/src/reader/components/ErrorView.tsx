// The page's error view: what went wrong, a retry that reloads the page, and the way back.
import { Button } from "antd";
import { useTranslation } from "@/frame/i18n";

export function ErrorView({ messageKey, onBack }: { messageKey: string; onBack: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="reader-error-view" role="alert">
      <img src="/transformErr.svg" width={150} height={150} alt="" />
      <p>{t(messageKey)}</p>
      <div className="reader-error-actions">
        <Button type="primary" onClick={() => window.location.reload()}>
          {t("common_retry")}
        </Button>
        <Button onClick={onBack}>{t("nav_back_to_library")}</Button>
      </div>
    </div>
  );
}
