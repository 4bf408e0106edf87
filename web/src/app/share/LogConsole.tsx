// The hidden log console of the landing page: the page logger's entries, newest last, as text.
import { Button } from "antd";
import { useSyncExternalStore } from "react";
import { useTranslation } from "@/frame/i18n";
import type { LogCapture } from "./logCapture";

export function LogConsole({ capture, onClose }: { capture: LogCapture; onClose: () => void }) {
  const { t } = useTranslation();
  const entries = useSyncExternalStore(capture.subscribe, capture.entries);
  return (
    <section className="share-log-console" data-testid="share-log-console" aria-label="Log">
      <div className="share-log-console-bar">
        <span>{entries.length}</span>
        <Button size="small" type="text" onClick={onClose}>
          {t("common_close")}
        </Button>
      </div>
      <ol className="share-log-console-list">
        {entries.map((entry, index) => (
          <li key={index} className={`share-log-${entry.level}`}>
            {`${entry.timestamp} ${entry.level} ${entry.event} ${JSON.stringify(entry.metadata)}`}
          </li>
        ))}
      </ol>
    </section>
  );
}
