// The sign-in page: starts the browser sign-in when the account is idle, shows what the native
// sign-in is doing, offers retry or cancel and returns to where the user came from.
import { ArrowLeftOutlined } from "@ant-design/icons";
import { Button, Typography } from "antd";
import { useEffect, useRef, useState } from "react";
import { appWindow } from "@/bridge";
import { useTranslation } from "@/frame/i18n";
import { useSearchParams } from "@/frame/navigation/hooks";
import { goToLibrary, navigate } from "@/frame/navigation/navigate";
import { useAuth } from "@/services/auth";
import {
  actionDisabled,
  actionLabel,
  authViewModel,
  effectiveAction,
  nextFocusFlags,
  sanitizeRedirect,
  type FocusFlags,
} from "./viewModel";
import "./auth.css";

const NO_FOCUS_FLAGS: FocusFlags = { left: false, returned: false };

function useFocusFlags(): [FocusFlags, () => void] {
  const [flags, setFlags] = useState<FocusFlags>(NO_FOCUS_FLAGS);
  useEffect(
    () => appWindow.onFocusChanged((focused) => setFlags((current) => nextFocusFlags(current, focused))),
    [],
  );
  return [flags, () => setFlags(NO_FOCUS_FLAGS)];
}

export default function AuthPage() {
  const { t } = useTranslation();
  const { desktopSummary, desktopBusy, startDesktopLogin, cancelDesktopLogin } = useAuth();
  const params = useSearchParams();
  const [focus, clearFocus] = useFocusFlags();
  const autoStarted = useRef(false);
  const redirected = useRef(false);
  const status = desktopSummary?.status;
  const model = authViewModel(desktopSummary);
  const redirect = sanitizeRedirect(params.get("redirect"));

  useEffect(() => {
    if (!model.autoStart || autoStarted.current) return;
    autoStarted.current = true;
    void startDesktopLogin();
  }, [model.autoStart, startDesktopLogin]);

  useEffect(() => {
    if (!model.shouldRedirect || redirected.current) return;
    redirected.current = true;
    navigate(redirect, { replace: true });
  }, [model.shouldRedirect, redirect]);

  const action = effectiveAction(model, status, focus.returned);
  const label = actionLabel(action, status);
  const onAction = () => {
    if (action === "back") goToLibrary();
    else if (action === "cancel") void cancelDesktopLogin();
    else if (action === "start") {
      clearFocus();
      void startDesktopLogin();
    }
  };

  return (
    <main className="desktop-auth">
      <Button
        className="desktop-auth-back"
        type="text"
        icon={<ArrowLeftOutlined />}
        disabled={desktopBusy}
        onClick={() => goToLibrary()}
      >
        {t("nav_back_to_library")}
      </Button>
      <section className="desktop-auth-panel">
        <Typography.Title level={3}>{t("desktop_auth_title")}</Typography.Title>
        <Typography.Paragraph className="desktop-auth-message">{t(model.message)}</Typography.Paragraph>
        {label && (
          <Button
            type={action === "start" ? "primary" : "default"}
            size="large"
            loading={actionDisabled(desktopBusy, status, focus.returned)}
            disabled={actionDisabled(desktopBusy, status, focus.returned)}
            onClick={onAction}
          >
            {t(label)}
          </Button>
        )}
      </section>
    </main>
  );
}
