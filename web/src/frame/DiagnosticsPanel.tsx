// The diagnostics panel of the fatal-error screen: the native session log's status, polled while
// shown, its export (the page's own entries flushed first) and its folder. Plain elements only:
// the screen may show when the component library did not come up.
import { useEffect, useState } from "react";
import { invokeNative } from "@/bridge";
import { flushLogs, logForwarderStatus, type LogForwarderStatus } from "@/log";
import { addInterfaceTexts, useTranslation } from "./i18n";

export const DIAGNOSTIC_STATUS_POLL_MS = 3000;

export interface DiagnosticLogStatus {
  dropped: number;
  enabled: boolean;
  error: string | null;
  frontendDropped: number;
}

export interface DiagnosticsDeps {
  status(): Promise<DiagnosticLogStatus>;
  /** The chosen path, or null when the user cancelled the save dialog. */
  exportLogs(): Promise<string | null>;
  openDirectory(): Promise<unknown>;
  flush(): Promise<void>;
  forwarder(): LogForwarderStatus;
}

const nativeDiagnostics: DiagnosticsDeps = {
  status: () => invokeNative<DiagnosticLogStatus>("get_diagnostic_log_status"),
  exportLogs: () => invokeNative<string | null>("export_diagnostic_logs"),
  openDirectory: () => invokeNative("open_diagnostic_log_directory"),
  flush: flushLogs,
  forwarder: logForwarderStatus,
};

// The panel's texts exist in English and simplified Chinese only; every other language reaches
// them through its fallback chain.
const TEXTS: Record<string, Record<string, string>> = {
  en: {
    title: "Diagnostic logs",
    description:
      "Logs stay on this computer for up to 7 days (50 MiB). Export them for troubleshooting; nothing is uploaded automatically.",
    active: "Logging active",
    disabled: "Logging disabled",
    loading: "Loading log status…",
    unavailable: "Logging is unavailable. Some entries may be missing.",
    export: "Export logs",
    openDirectory: "Open log folder",
    working: "Working…",
    exported: "Logs exported.",
    incomplete: "Local logs exported. Some frontend entries could not be saved.",
    failed: "Operation failed. Check that the destination is writable and try again.",
    dropped: "Dropped entries: {{count}}",
  },
  "zh-CN": {
    title: "诊断日志",
    description: "日志在本机最多保留 7 天（50 MiB）。可导出用于排查问题；不会自动上传任何内容。",
    active: "日志记录已开启",
    disabled: "日志记录已关闭",
    loading: "正在读取日志状态…",
    unavailable: "日志记录不可用，部分条目可能缺失。",
    export: "导出日志",
    openDirectory: "打开日志文件夹",
    working: "处理中…",
    exported: "日志已导出。",
    incomplete: "本地日志已导出，部分前端条目未能保存。",
    failed: "操作失败。请确认目标位置可写后重试。",
    dropped: "丢弃的条目：{{count}}",
  },
};
for (const [language, texts] of Object.entries(TEXTS)) addInterfaceTexts(language, { diagnostics: texts });

type Outcome = "exported" | "incomplete" | "failed" | null;

export function DiagnosticsPanel({ deps = nativeDiagnostics }: { deps?: DiagnosticsDeps }) {
  const { t } = useTranslation();
  const [status, setStatus] = useState<DiagnosticLogStatus | null>(null);
  const [unreachable, setUnreachable] = useState(false);
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>(null);

  useEffect(() => {
    let live = true;
    const poll = () =>
      deps.status().then(
        (next) => {
          if (!live) return;
          setStatus(next);
          setUnreachable(false);
        },
        () => live && setUnreachable(true),
      );
    void poll();
    const timer = window.setInterval(() => void poll(), DIAGNOSTIC_STATUS_POLL_MS);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, [deps]);

  const forwarder = deps.forwarder();
  const line =
    unreachable || status?.error || forwarder.error
      ? t("diagnostics.unavailable")
      : status
        ? t(status.enabled ? "diagnostics.active" : "diagnostics.disabled")
        : t("diagnostics.loading");

  const run = async (work: () => Promise<Outcome>) => {
    setBusy(true);
    try {
      const result = await work();
      if (result) setOutcome(result);
    } catch {
      setOutcome("failed");
    } finally {
      setBusy(false);
    }
  };
  const exportLogs = () =>
    run(async () => {
      let incomplete = false;
      await deps.flush().catch(() => {
        incomplete = true;
      });
      const path = await deps.exportLogs();
      if (!path) return null;
      return incomplete ? "incomplete" : "exported";
    });
  const openDirectory = () =>
    run(async () => {
      await deps.openDirectory();
      return null;
    });

  return (
    <section
      className="diagnostic-actions"
      data-testid="diagnostic-actions"
      aria-label={t("diagnostics.title")}
    >
      <h2>{t("diagnostics.title")}</h2>
      <p>{t("diagnostics.description")}</p>
      <p role="status">{line}</p>
      {status ? (
        <p>
          {t("diagnostics.dropped", {
            count: status.dropped + Math.max(status.frontendDropped, forwarder.dropped),
          })}
        </p>
      ) : null}
      <div className="diagnostic-buttons">
        <button type="button" disabled={busy} onClick={() => void exportLogs()}>
          {busy ? t("diagnostics.working") : t("diagnostics.export")}
        </button>
        <button type="button" disabled={busy} onClick={() => void openDirectory()}>
          {t("diagnostics.openDirectory")}
        </button>
      </div>
      {outcome ? <p className="diagnostic-outcome">{t(`diagnostics.${outcome}`)}</p> : null}
    </section>
  );
}
