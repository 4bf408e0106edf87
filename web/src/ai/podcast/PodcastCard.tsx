// A podcast's card in the conversation: its status, title and cover; a playable card plays inline
// and opens the full player when clicked.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "@/frame/i18n";
import { eventBus, type GlobalMessage } from "@/services/eventBus";
import { currentDatabaseName } from "@/store/database";
import { claimAudioFocus, registerAudioFocus } from "@/tts/controller/audioFocus";
import { retryPodcast } from "./actions";
import { podcastRuntime } from "./install";
import { SegmentPlayer } from "./player";
import { PROGRESS_EVENT, type ProgressEntry } from "./progress";
import { restartsFromBeginning, resumePosition } from "./segments";
import { PODCAST_EVENTS } from "./tracker";
import { webUrl, type PodcastTask } from "./types";
import "./podcast.css";

export const cardFocusKey = (localId: string) => `ai-podcast-card:${localId}`;

function useLiveTask(initial: PodcastTask): PodcastTask {
  const [task, setTask] = useState(initial);
  useEffect(() => {
    const onUpdate = (event: CustomEvent<PodcastTask[]>) => {
      const next = (event.detail ?? []).find((item) => item.localId === initial.localId);
      if (next) setTask(next);
    };
    eventBus.on(PODCAST_EVENTS.taskUpdate, onUpdate);
    return () => eventBus.off(PODCAST_EVENTS.taskUpdate, onUpdate);
  }, [initial.localId]);
  return task;
}

export function PodcastCard({ task: given }: { task: PodcastTask }) {
  const { t } = useTranslation();
  const task = useLiveTask(given);
  const [phase, setPhase] = useState("idle");
  const [positionMs, setPositionMs] = useState(0);
  const playerRef = useRef<SegmentPlayer | null>(null);
  const requestRef = useRef(0);

  useEffect(() => {
    const onProgress = (event: CustomEvent<ProgressEntry>) => {
      if (event.detail?.podcastId === task.podcastId) setPositionMs(event.detail.currentTimeMs);
    };
    eventBus.on(PROGRESS_EVENT, onProgress);
    const requests = requestRef;
    return () => {
      eventBus.off(PROGRESS_EVENT, onProgress);
      requests.current++;
      playerRef.current?.destroy();
      playerRef.current = null;
    };
  }, [task.podcastId]);

  // A new segment announced while generating: the card's segments are read again.
  const latest = task.latestSegmentIndex;
  useEffect(() => {
    const player = playerRef.current;
    if (!player || !task.podcastId) return;
    const request = requestRef.current;
    podcastRuntime()
      .api.detail(task.podcastId)
      .then((detail) => {
        if (request === requestRef.current)
          player.update(detail.segments ?? [], detail.state === "PLAYABLE_GENERATING");
      })
      .catch(() => undefined);
  }, [latest, task.podcastId]);

  const unavailable = task.unavailableCode !== undefined;
  const cover = webUrl(task.cover);

  const play = async () => {
    const runtime = podcastRuntime();
    const podcastId = task.podcastId;
    if (!podcastId) return;
    const request = ++requestRef.current;
    const key = cardFocusKey(task.localId);
    claimAudioFocus(key);
    if (playerRef.current) {
      await playerRef.current.play();
      return;
    }
    const database = currentDatabaseName();
    let detail;
    let saved;
    try {
      [detail, saved] = await Promise.all([runtime.api.detail(podcastId), runtime.progress.read(podcastId)]);
    } catch (error) {
      if (request === requestRef.current) runtime.report(error);
      return;
    }
    if (request !== requestRef.current || database !== currentDatabaseName()) return;
    const segments = detail.segments ?? [];
    if (segments.length === 0) {
      const message: GlobalMessage = { msgType: "error", content: t("ai_podcast_play_failed") };
      void eventBus.dispatch("globalMessage", message);
      return;
    }
    const player = new SegmentPlayer({
      save: (timeMs, force) =>
        database === currentDatabaseName()
          ? runtime.progress.write(podcastId, timeMs, force, detail.durationMs)
          : undefined,
      onCompleted: () => void runtime.progress.reset(podcastId),
      onChange: setPhase,
    });
    const release = registerAudioFocus(key, () => player.pause());
    const destroy = player.destroy.bind(player);
    player.destroy = () => {
      release();
      destroy();
    };
    let time = saved.currentTimeMs;
    if (restartsFromBeginning(time, detail.durationMs ?? 0, detail.state === "SUCCESS")) time = 0;
    const resume = resumePosition(segments, time);
    player.load(
      segments,
      resume.segmentPosition,
      resume.segmentOffsetMs,
      detail.state === "PLAYABLE_GENERATING",
    );
    playerRef.current = player;
    await player.play();
  };

  const openPlayer = () => {
    if (!task.playable || unavailable) return;
    playerRef.current?.pause();
    void eventBus.dispatch(PODCAST_EVENTS.playerOpen, task);
  };
  const onKey = (event: KeyboardEvent) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      openPlayer();
    }
  };
  const playing = phase === "playing" || phase === "loading" || phase === "waiting";

  let status: string | null = null;
  if (unavailable) status = t("ai_podcast_error_not_found");
  else if (task.status === "failed") status = t("ai_podcast_generation_failed");
  else if (!task.playable) status = `${t("ai_podcast_generating")} ${Math.round(task.progress)}%`;

  return (
    <div
      className="podcast-card"
      data-testid="podcast-card"
      data-status={unavailable ? "unavailable" : task.status}
      role="button"
      tabIndex={0}
      onClick={openPlayer}
      onKeyDown={onKey}
    >
      {cover ? (
        <img className="podcast-card-cover" src={cover} alt="" />
      ) : (
        <div className="podcast-card-cover" />
      )}
      <div className="podcast-card-body">
        <div className="podcast-card-title">{task.title}</div>
        {status ? <div className="podcast-card-status">{status}</div> : null}
        {task.playable && !unavailable ? (
          <div className="podcast-card-status" data-testid="podcast-card-time">
            {Math.floor(positionMs / 60_000)}:
            {String(Math.floor((positionMs % 60_000) / 1_000)).padStart(2, "0")}
          </div>
        ) : null}
      </div>
      {task.playable && !unavailable ? (
        <button
          type="button"
          data-testid="podcast-card-play"
          aria-label={t("ai_podcast_play")}
          onClick={(event) => {
            event.stopPropagation();
            if (playing) playerRef.current?.pause();
            else void play();
          }}
        >
          {playing ? "⏸" : "▶"}
        </button>
      ) : null}
      {task.status === "failed" && !unavailable && task.retryAllowed && task.podcastId ? (
        <button
          type="button"
          data-testid="podcast-card-retry"
          onClick={(event) => {
            event.stopPropagation();
            const runtime = podcastRuntime();
            void retryPodcast(task, {
              api: runtime.api,
              uuid: () => crypto.randomUUID(),
              translate: runtime.translate,
              report: runtime.report,
              clearToasts: (localId) => runtime.notifications.clearTask(localId),
            });
          }}
        >
          {t("ai_podcast_retry")}
        </button>
      ) : null}
    </div>
  );
}
