// The AI drawer's creation centre: the book's playable podcasts, newest first, to open or delete;
// and the drawer header's button that shows it, with a dot while the service has a new podcast.
import { App } from "antd";
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "@/frame/i18n";
import { readerFacade } from "@/reader/facade";
import { readerSlots, type ReaderSlotProps } from "@/reader/slots";
import { useDrawerStore } from "@/reader/stores/drawerStore";
import { useAuth } from "@/services/auth";
import { eventBus } from "@/services/eventBus";
import { currentDatabaseName } from "@/store/database";
import { podcastsAvailable } from "./availability";
import { usePodcastEntitled } from "./entitlement";
import { podcastRuntime } from "./install";
import { PodcastCard } from "./PodcastCard";
import { podcastSettings, subscribePodcastSettings } from "./settings";
import { mergeStatus, taskFromStatus } from "./tasks";
import { PODCAST_EVENTS } from "./tracker";
import type { PodcastTask } from "./types";

/** The service's id of the open book. */
export function readerBookId(bookKey: string): string {
  try {
    const book = readerFacade().bookData.get(bookKey)?.book;
    return book?.sourceBookId || book?.bookId || "";
  } catch {
    return "";
  }
}

/** The book's playable podcasts: the cache's first, the history's merged in; newest first. */
export function playablePodcasts(cached: PodcastTask[], history: PodcastTask[]): PodcastTask[] {
  const byId = new Map<string, PodcastTask>();
  for (const task of [...cached, ...history]) {
    const key = task.podcastId ?? task.localId;
    if (!byId.has(key)) byId.set(key, task);
  }
  return [...byId.values()]
    .filter((task) => task.playable && task.unavailableCode === undefined)
    .sort((a, b) => b.createdAt - a.createdAt);
}

export function CreationCenter({ bookId }: { bookId: string }) {
  const { t } = useTranslation();
  const { modal, message } = App.useApp();
  const runtime = podcastRuntime();
  const fromCache = useCallback(
    () => Object.values(runtime.cache.read(currentDatabaseName())).filter((task) => task.bookId === bookId),
    [bookId, runtime],
  );
  const [tasks, setTasks] = useState<PodcastTask[]>(() => playablePodcasts(fromCache(), []));

  useEffect(() => {
    let live = true;
    const database = currentDatabaseName();
    runtime.api
      .history(bookId)
      .then((items) => {
        if (!live || database !== currentDatabaseName()) return;
        const now = Date.now();
        const cached = fromCache();
        const history = items.map((status) => {
          const held = cached.find((task) => task.podcastId === status.podcastId);
          return held
            ? mergeStatus(held, status, now).task
            : taskFromStatus(status, runtime.translate("ai_podcast_title"), now);
        });
        setTasks(playablePodcasts(cached, history));
      })
      .catch(() => undefined);
    const onUpdate = (event: CustomEvent<PodcastTask[]>) => {
      const updates = (event.detail ?? []).filter((task) => task.bookId === bookId);
      if (updates.length) setTasks((held) => playablePodcasts(updates, held));
    };
    eventBus.on(PODCAST_EVENTS.taskUpdate, onUpdate);
    return () => {
      live = false;
      eventBus.off(PODCAST_EVENTS.taskUpdate, onUpdate);
    };
  }, [bookId, fromCache, runtime]);

  const remove = (task: PodcastTask) =>
    modal.confirm({
      title: t("ai_podcast_delete_title"),
      content: t("ai_podcast_delete_confirm"),
      onOk: async () => {
        try {
          await runtime.api.remove(task.podcastId!);
        } catch {
          void message.error(t("ai_podcast_error_delete_failed"));
          return;
        }
        const cached = runtime.cache.read(currentDatabaseName());
        delete cached[task.localId];
        runtime.cache.write(currentDatabaseName(), cached);
        setTasks((held) => held.filter((item) => item.localId !== task.localId));
        void eventBus.dispatch(PODCAST_EVENTS.taskDelete, {
          localId: task.localId,
          podcastId: task.podcastId,
        });
      },
    });

  return (
    <div className="podcast-center" data-testid="podcast-center">
      <div className="reader-drawer-title">{t("ai_creation_center_title")}</div>
      {tasks.length === 0 ? <div className="podcast-card-status">{t("ai_podcast_empty")}</div> : null}
      {tasks.map((task) => (
        <div className="podcast-center-item" key={task.localId} data-testid="podcast-center-item">
          <PodcastCard task={task} />
          <button
            type="button"
            data-testid="podcast-center-delete"
            aria-label={t("ai_podcast_delete_title")}
            onClick={() => remove(task)}
          >
            🗑
          </button>
        </div>
      ))}
    </div>
  );
}

function usePodcastSettings() {
  const [settings, setSettings] = useState(podcastSettings);
  useEffect(() => subscribePodcastSettings(setSettings), []);
  return settings;
}

/** The AI drawer header's part: the creation centre's button, when podcasts are offered. */
export function AIDrawerHeader({ bookKey }: ReaderSlotProps) {
  const { t } = useTranslation();
  const settings = usePodcastSettings();
  const entitled = usePodcastEntitled(useAuth().isGuest);
  const open = useDrawerStore((s) => s.activeType === "ai" && s.bookKey === bookKey);
  const [centre, setCentre] = useState(false);
  const [dot, setDot] = useState(false);
  const bookId = readerBookId(bookKey);
  const available = podcastsAvailable(readerSlots().bookLanguage?.(bookKey), entitled, settings);

  useEffect(() => {
    if (!open || !available || !bookId) return;
    let live = true;
    const read = () =>
      void podcastRuntime()
        .api.inboxIndicator(bookId)
        .then((value) => live && setDot(value))
        .catch(() => undefined);
    read();
    const onRefresh = (event: CustomEvent<{ bookId?: string }>) => {
      if (!event.detail?.bookId || event.detail.bookId === bookId) read();
    };
    eventBus.on(PODCAST_EVENTS.inboxRefresh, onRefresh);
    return () => {
      live = false;
      eventBus.off(PODCAST_EVENTS.inboxRefresh, onRefresh);
    };
  }, [open, available, bookId]);

  if (!available || !bookId) return null;
  return (
    <>
      <button
        type="button"
        className={`podcast-center-button${dot ? " podcast-dot" : ""}`}
        data-testid="podcast-center-button"
        aria-pressed={centre}
        aria-label={t("ai_center_title")}
        onClick={() => {
          setCentre((value) => !value);
          setDot(false);
        }}
      >
        🎧
      </button>
      {centre ? <CreationCenter bookId={bookId} /> : null}
    </>
  );
}
