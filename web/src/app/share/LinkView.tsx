// The link view: the QR code of the share URL in the theme's colours, the URL as text (a link only
// for http and https), copy and "QRCode.png".
import { App, Button, Modal } from "antd";
import { useEffect, useState } from "react";
import { useTranslation } from "@/frame/i18n";
import { navigate } from "@/frame/navigation/navigate";
import { useTheme } from "@/frame/theme";
import { linkableUrl } from "./panelFlow";

export const QR_SIZE = 108;
export const QR_FILE_NAME = "QRCode.png";

/** Light modules on dark in dark mode, else dark on light: the theme's text and container colours. */
export function qrColours(dark: boolean) {
  return dark ? { dark: "#ffffffff", light: "#09090bff" } : { dark: "#191919ff", light: "#ffffffff" };
}

export function LinkView({ url, onClose }: { url: string; onClose: () => void }) {
  const { t } = useTranslation();
  const { message } = App.useApp();
  const { isDarkMode } = useTheme();
  const [qr, setQr] = useState<{ key: string; src: string } | null>(null);
  const href = linkableUrl(url);
  const key = `${isDarkMode ? "dark" : "light"}:${url}`;

  useEffect(() => {
    if (!url) return;
    let gone = false;
    // The encoder loads with the first link shown, not with the library that can open one.
    import("qrcode")
      .then(({ default: QRCode }) =>
        QRCode.toDataURL(url, { width: QR_SIZE, margin: 1, color: qrColours(isDarkMode) }),
      )
      .then(
        (src) => !gone && setQr({ key, src }),
        (error: unknown) => console.error("failed to draw the QR code", error),
      );
    return () => {
      gone = true;
    };
  }, [url, isDarkMode, key]);
  const src = qr?.key === key ? qr.src : null;

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(url);
      void message.success(t("common_copied"));
    } catch (error) {
      console.error("failed to copy the share link", error);
    }
  };

  const download = async () => {
    if (!src) return;
    const blob = await (await fetch(src)).blob();
    const objectUrl = URL.createObjectURL(blob);
    const anchor = document.createElement("a");
    anchor.href = objectUrl;
    anchor.download = QR_FILE_NAME;
    anchor.click();
    setTimeout(() => URL.revokeObjectURL(objectUrl), 0);
  };

  return (
    <Modal open title={t("common_share")} footer={null} onCancel={onClose} width={360}>
      <div className="share-link-view">
        {src ? (
          <img
            src={src}
            width={QR_SIZE}
            height={QR_SIZE}
            className="share-qr"
            data-testid="share-qr"
            alt={t("common_share")}
          />
        ) : (
          <span className="share-qr" style={{ width: QR_SIZE, height: QR_SIZE }} />
        )}
        <p className="share-url" data-testid="share-url">
          {href ? (
            <a
              href={href}
              rel="noreferrer noopener"
              onClick={(event) => {
                event.preventDefault();
                navigate(href);
              }}
            >
              {url}
            </a>
          ) : (
            url
          )}
        </p>
        <div className="share-link-actions">
          <Button type="primary" onClick={() => void copy()}>
            {t("share_copy_link")}
          </Button>
          <Button disabled={!src} onClick={() => void download()}>
            {t("share_download_qr")}
          </Button>
        </div>
      </div>
    </Modal>
  );
}
