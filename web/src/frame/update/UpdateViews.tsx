// The updater's views: the toast of a ready package, the banner of a mandatory update and the
// update dialog. They only render the provider's state and call its actions.
import { CheckCircleOutlined, SyncOutlined } from "@ant-design/icons";
import { Button, Progress } from "antd";
import { useEffect, useLayoutEffect, useRef, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { downloadPercent, formatBytes, type UpdaterState } from "@/services/update/updater";
import { brand } from "../brand";
import { useTranslation } from "../i18n";
import { focusableWithin, cycleFocus } from "./focusTrap";
import { useDesktopUpdater } from "./DesktopUpdateProvider";
import "./update.css";

const BUSY: ReadonlySet<UpdaterState["status"]> = new Set(["checking", "installing", "restarting"]);
const SPINNING: ReadonlySet<UpdaterState["status"]> = new Set([
  "checking",
  "installing",
  "restarting",
  "downloading",
]);
const CHECKABLE: ReadonlySet<UpdaterState["status"]> = new Set(["idle", "noUpdate", "offline", "failed"]);
const TOAST_STATUSES: ReadonlySet<UpdaterState["status"]> = new Set(["ready", "installing", "restarting"]);

export function DesktopUpdateViews() {
  return (
    <>
      <DesktopUpdateBanner />
      <DesktopUpdateToast />
      <DesktopUpdateDialog />
    </>
  );
}

function DesktopUpdateToast() {
  const { t } = useTranslation();
  const { updater, state } = useDesktopUpdater();
  const { info, status } = state;
  if (!info || state.toastDismissed || state.dialogOpen || !TOAST_STATUSES.has(status)) return null;
  const heading = t("desktop_update_available", { version: info.version });
  const locked = status === "installing" || status === "restarting";
  return (
    <section className="desktop-update-toast" data-testid="desktop-update-toast" aria-label={heading}>
      <h2>{heading}</h2>
      <p>{status === "ready" ? t("desktop_update_toast_ready") : t(`desktop_update_status_${status}`)}</p>
      <p className="desktop-update-notes">{info.notes?.trim() || t("desktop_update_no_notes")}</p>
      {state.error ? <p className="desktop-update-error">{t("desktop_update_error")}</p> : null}
      <div className="desktop-update-actions">
        <Button disabled={locked} onClick={updater.dismissToast}>
          {t("desktop_update_not_now")}
        </Button>
        <Button type="primary" disabled={locked} onClick={() => void updater.install()}>
          {t("desktop_update_restart_now")}
        </Button>
      </div>
    </section>
  );
}

function DesktopUpdateBanner() {
  const { t } = useTranslation();
  const { updater, state } = useDesktopUpdater();
  if (!state.info?.mandatoryBlocked || state.dialogOpen) return null;
  return (
    <button
      type="button"
      className="desktop-update-banner"
      data-testid="desktop-update-banner"
      onClick={updater.openDialog}
    >
      {t("desktop_update_required_banner")}
    </button>
  );
}

function publishedDate(text: string | null | undefined, language: string): string | null {
  if (!text) return null;
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date.toLocaleDateString(language);
}

function DesktopUpdateDialog() {
  const { t, i18n } = useTranslation();
  const { updater, state } = useDesktopUpdater();
  const root = useRef<HTMLDivElement>(null);
  const { status, info, dialogOpen } = state;
  const locked = status === "installing" || status === "restarting";
  const busy = BUSY.has(status);

  // Focus moves in on open and goes back on close.
  useLayoutEffect(() => {
    if (!dialogOpen) return;
    const previous = document.activeElement as HTMLElement | null;
    if (root.current) focusableWithin(root.current)[0]?.focus();
    return () => previous?.focus?.();
  }, [dialogOpen]);

  const lockedRef = useRef(locked);
  useEffect(() => {
    lockedRef.current = locked;
  }, [locked]);

  if (!dialogOpen) return null;
  const onKeyDown = (event: ReactKeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      if (!lockedRef.current) updater.closeDialog();
      return;
    }
    if (root.current) cycleFocus(root.current, event);
  };
  const known = state.totalBytes !== null && state.totalBytes > 0;
  const percent = downloadPercent(state.downloadedBytes, state.totalBytes);
  const date = publishedDate(info?.publishedAt, i18n.language);
  const done = status === "ready" || status === "noUpdate";
  return (
    <div className="desktop-update-backdrop">
      <div
        ref={root}
        className="desktop-update-dialog"
        data-testid="desktop-update-dialog"
        role="dialog"
        aria-modal="true"
        aria-label={t("desktop_update_about")}
        onKeyDown={onKeyDown}
      >
        <header>
          <img src={brand.logo} alt="" width={40} height={40} />
          <div>
            <p>{t("desktop_update_about")}</p>
            <h2>{brand.name}</h2>
            <p>
              v{info?.currentVersion ?? state.currentVersion} · {info?.channel === "beta" ? "Beta" : "Stable"}
            </p>
          </div>
          <Button aria-label={t("common_close")} disabled={locked} onClick={updater.closeDialog}>
            {t("common_close")}
          </Button>
        </header>
        {info ? (
          <section className="desktop-update-release">
            <h3>{t("desktop_update_available", { version: info.version })}</h3>
            {date ? <p>{date}</p> : null}
            <p className="desktop-update-notes">{info.notes?.trim() || t("desktop_update_no_notes")}</p>
            {info.mandatoryBlocked ? (
              <p className="desktop-update-required">{t("desktop_update_required")}</p>
            ) : null}
          </section>
        ) : null}
        <section className="desktop-update-status" data-status={status}>
          {done ? <CheckCircleOutlined /> : <SyncOutlined spin={SPINNING.has(status)} />}
          <p>{t(`desktop_update_status_${status}`)}</p>
          {status === "downloading" && known ? <p>{percent}%</p> : null}
          {status === "downloading" ? (
            <>
              <Progress percent={percent} showInfo={false} />
              <p className="desktop-update-bytes">
                {formatBytes(state.downloadedBytes)}
                {known ? ` / ${formatBytes(state.totalBytes ?? 0)}` : ""}
              </p>
            </>
          ) : null}
          {state.error ? <p className="desktop-update-error">{t("desktop_update_error")}</p> : null}
        </section>
        <footer>
          {info?.mandatoryBlocked ? null : (
            <Button disabled={busy} onClick={updater.closeDialog}>
              {t("common_later")}
            </Button>
          )}
          {CHECKABLE.has(status) ? (
            <Button disabled={busy} onClick={() => void updater.check()}>
              {t("desktop_update_check")}
            </Button>
          ) : null}
          {status === "ready" ? (
            <Button type="primary" disabled={busy} onClick={() => void updater.install()}>
              {t("desktop_update_install")}
            </Button>
          ) : null}
        </footer>
      </div>
    </div>
  );
}
