// The page-wide podcast layer, mounted once by the frame: it starts the tracker, shows the
// "playable" and "failed" toasts at the top right and opens the full player.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "@/frame/i18n";
import { BUS_EVENTS, eventBus } from "@/services/eventBus";
import { retryPodcast } from "./actions";
import { podcastRuntime, startPodcastTracker } from "./install";
import type { PodcastNotification } from "./notifications";
import { PodcastPlayer } from "./PodcastPlayer";
import { PODCAST_EVENTS } from "./tracker";
import type { PodcastTask } from "./types";
import "./podcast.css";

function PodcastToasts() {
  const { t } = useTranslation();
  const [shown, setShown] = useState<PodcastNotification[]>([]);
  // Only what this page added shows: a notification from before a reload was shown then.
  const ownIds = useRef(new Set<string>());
  useEffect(() => {
    const { notifications } = podcastRuntime();
    const stop = notifications.subscribe((visible, added) => {
      if (added) ownIds.current.add(added.id);
      setShown(visible.filter((item) => ownIds.current.has(item.id)));
    });
    const onClear = (event: CustomEvent<unknown>) => {
      if (typeof event.detail === "string") void notifications.clearTask(event.detail);
    };
    eventBus.on(PODCAST_EVENTS.toastClear, onClear);
    return () => {
      stop();
      eventBus.off(PODCAST_EVENTS.toastClear, onClear);
    };
  }, []);
  if (shown.length === 0) return null;
  const runtime = podcastRuntime();
  const dismiss = (id: string) => void runtime.notifications.dismiss(id);
  return (
    <div className="podcast-toasts" data-testid="podcast-toasts">
      {shown.map((item) => (
        <div className="podcast-toast" key={item.id} data-testid="podcast-toast" data-type={item.toastType}>
          <div className="podcast-toast-text">
            <div>
              {item.toastType === "playable"
                ? `🎉 ${t("ai_podcast_generated")}`
                : t("ai_podcast_generation_failed")}
            </div>
            <div className="podcast-toast-title">{item.record.title}</div>
          </div>
          {item.toastType === "playable" ? (
            <button
              type="button"
              onClick={() => {
                dismiss(item.id);
                void eventBus.dispatch(PODCAST_EVENTS.playerOpen, item.record);
              }}
            >
              {t("ai_podcast_play")}
            </button>
          ) : (
            <button
              type="button"
              disabled={!item.record.retryAllowed || !item.record.podcastId}
              onClick={() =>
                void retryPodcast(item.record as PodcastTask, {
                  api: runtime.api,
                  uuid: () => crypto.randomUUID(),
                  translate: runtime.translate,
                  report: runtime.report,
                  clearToasts: (localId) => runtime.notifications.clearTask(localId),
                })
              }
            >
              {t("ai_podcast_retry")}
            </button>
          )}
          <button type="button" aria-label="close" onClick={() => dismiss(item.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}

function PlayerHost() {
  const [task, setTask] = useState<PodcastTask | null>(null);
  useEffect(() => {
    const onOpen = (event: CustomEvent<PodcastTask>) => {
      const record = event.detail;
      if (!record?.podcastId || !record.playable) return;
      setTask((open) => (open?.localId === record.localId ? open : record));
    };
    const onUser = () => setTask(null);
    eventBus.on(PODCAST_EVENTS.playerOpen, onOpen);
    eventBus.on(BUS_EVENTS.globalUserChange, onUser);
    return () => {
      eventBus.off(PODCAST_EVENTS.playerOpen, onOpen);
      eventBus.off(BUS_EVENTS.globalUserChange, onUser);
    };
  }, []);
  if (!task) return null;
  return <PodcastPlayer key={task.localId} task={task} onClosed={() => setTask(null)} />;
}

export function PodcastLayer() {
  useEffect(() => startPodcastTracker(), []);
  return (
    <>
      <PodcastToasts />
      <PlayerHost />
    </>
  );
}
