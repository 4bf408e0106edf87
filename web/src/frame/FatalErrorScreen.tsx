// The fatal-error screen, one of the error screens: it records
// "app.startup.error_screen_committed" and, inside the shell, releases the window with
// `desktop_ui_ready` {generation 0}; inside the shell it carries the diagnostics panel.
import { useEffect } from "react";
import { announceErrorScreen, isDesktopShell } from "@/bridge";
import { DiagnosticsPanel } from "./DiagnosticsPanel";
import { useTranslation } from "./i18n";

export function FatalErrorScreen({ diagnostics = isDesktopShell() }: { diagnostics?: boolean }) {
  const { t } = useTranslation();
  useEffect(() => announceErrorScreen({ screen: "fatal-error" }), []);
  return (
    <main className="fatal-error" role="alert">
      <p className="eyebrow">Quorvel</p>
      <h1>{t("app_error_title")}</h1>
      <p>{t("app_error_description")}</p>
      {diagnostics ? <DiagnosticsPanel /> : null}
    </main>
  );
}
