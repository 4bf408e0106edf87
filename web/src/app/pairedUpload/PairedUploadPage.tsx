// A paired upload page: pairs with the six-digit code another client of the account shows, then
// sends the chosen files into that client's session, one at a time, with progress and speed.
import { Button } from "antd";
import { useEffect, useMemo, useState, useSyncExternalStore, type DragEvent } from "react";
import { brand } from "@/frame/brand";
import { ensureVisitorUuid } from "@/frame/env";
import { i18n, useTranslation } from "@/frame/i18n";
import { navigate } from "@/frame/navigation/navigate";
import { eventBus } from "@/services/eventBus";
import { CodeBoxes } from "./CodeBoxes";
import { pairedUploadApi, type PairedUploadApi } from "./api";
import type { PairedUploadConfig } from "./config";
import { PairedUploadController, type Notice, type UploadEntry } from "./queue";
import { completeCode, emptyCode, sizeText } from "./rules";
import "./pairedUpload.css";

/** The device's visitor id, else a fresh one for this pairing. */
export const webClientId = (): string => ensureVisitorUuid() || `web-${crypto.randomUUID()}`;

export interface PairedUploadPageProps {
  config: PairedUploadConfig;
  api?: PairedUploadApi;
}

function EntryRow({ entry, onCancel }: { entry: UploadEntry; onCancel: () => void }) {
  const { t } = useTranslation();
  return (
    <li className="paired-entry" data-status={entry.status}>
      <div className="paired-entry-head">
        <span className="paired-entry-name">{entry.name}</span>
        <Button size="small" type="text" onClick={onCancel}>
          {t("common_cancel")}
        </Button>
      </div>
      <div className="paired-entry-meta">
        {sizeText(entry.size)}
        {entry.status === "uploading" ? ` · ${entry.speedText}` : ""}
        {entry.status === "failed" ? ` · ${t("web_import_upload_status_failed")}` : ""}
      </div>
      <div
        className="paired-progress"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={entry.progress}
      >
        <div className="paired-progress-bar" style={{ width: `${entry.progress}%` }} />
      </div>
    </li>
  );
}

export function PairedUploadPage({ config, api }: PairedUploadPageProps) {
  const { t } = useTranslation();
  const controller = useMemo(
    () =>
      new PairedUploadController({
        config,
        api: api ?? pairedUploadApi(),
        webClientId,
        // Texts are looked up when a notice is shown, in the language of that moment.
        notify: (notice: Notice) =>
          void eventBus.dispatch("globalMessage", {
            msgType: notice.type,
            content: notice.key ? i18n.t(notice.key, notice.values) : notice.text,
            duration: notice.duration,
          }),
      }),
    [config, api],
  );
  useEffect(() => () => controller.dispose(), [controller]);
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  const [code, setCode] = useState(emptyCode);
  const [resets, setResets] = useState(state.resets);
  if (resets !== state.resets) {
    setResets(state.resets);
    setCode(emptyCode());
  }
  const paired = state.session !== null;

  useEffect(() => {
    document.title = t("common_app_title");
  }, [t]);

  // A complete code and Enter anywhere on the page connects.
  useEffect(() => {
    if (paired) return;
    const enter = (event: KeyboardEvent) => {
      const full = completeCode(code);
      if (event.key === "Enter" && full) void controller.connect(full);
    };
    document.addEventListener("keydown", enter);
    return () => document.removeEventListener("keydown", enter);
  }, [code, controller, paired]);

  const connect = () => {
    const full = completeCode(code);
    if (full) void controller.connect(full);
  };
  const drop = (event: DragEvent<HTMLLabelElement>) => {
    event.preventDefault();
    controller.addFiles(Array.from(event.dataTransfer.files));
  };

  return (
    <main className="paired-page">
      <header className="paired-header">
        <img className="paired-logo" src={brand.logo} alt={brand.name} width={40} height={40} />
        <Button onClick={() => navigate("/library")}>{t("share_web_app")}</Button>
      </header>
      {paired ? (
        <section className="paired-body">
          <label className="paired-drop" onDragOver={(event) => event.preventDefault()} onDrop={drop}>
            <input
              type="file"
              multiple
              accept={config.accept}
              className="paired-file-input"
              onChange={(event) => {
                controller.addFiles(Array.from(event.target.files ?? []));
                event.target.value = "";
              }}
            />
            <span className="paired-drop-text">{t(config.dropTextKey)}</span>
            <span className="paired-drop-formats">{t(config.formatsTextKey)}</span>
          </label>
          <ul className="paired-list">
            {state.entries.map((entry) => (
              <EntryRow key={entry.id} entry={entry} onCancel={() => void controller.cancel(entry.id)} />
            ))}
          </ul>
        </section>
      ) : (
        <section className="paired-body">
          <CodeBoxes value={code} onChange={setCode} onEnter={connect} disabled={state.connecting} />
        </section>
      )}
    </main>
  );
}
