// Task records: their status from the service's state, merging a status answer into one, and the
// per-profile cache in session storage.
import {
  PODCAST_STATES,
  webUrl,
  type PodcastState,
  type PodcastStatus,
  type PodcastStatusInfo,
  type PodcastTask,
} from "./types";

export const TASK_CACHE_PREFIX = "aiPodcastRecordsCacheV2:";
export const LEGACY_KEYS = ["aiPodcastApiMockTasksV1", "aiPodcastApiMockInboxSeenV1"] as const;

const ACTIVE_STATES = new Set<string>(["QUEUED", "GENERATING", "PLAYABLE_GENERATING"]);

export function knownState(value: unknown): PodcastState | undefined {
  return PODCAST_STATES.includes(value as PodcastState) ? (value as PodcastState) : undefined;
}

export function statusFromState(state: PodcastState | undefined, playable: boolean): PodcastStatus {
  if (state === "FAILED") return "failed";
  if (state === "SUCCESS") return "success";
  if (playable || state === "PLAYABLE_GENERATING") return "partial";
  return "pending";
}

export function isActive(task: Pick<PodcastTask, "state" | "status">): boolean {
  if (task.state) return ACTIVE_STATES.has(task.state);
  return task.status === "pending" || task.status === "partial";
}

const finite = (value: unknown): number | undefined =>
  typeof value === "number" && Number.isFinite(value) ? value : undefined;

export interface MergeResult {
  task: PodcastTask;
  becamePlayable: boolean;
  becameFailed: boolean;
}

/** Merges one status answer; an unknown state leaves the state as it was. */
export function mergeStatus(task: PodcastTask, status: PodcastStatusInfo, now: number): MergeResult {
  let state = knownState(status.state) ?? task.state;
  const playable =
    task.playable || status.playable === true || state === "PLAYABLE_GENERATING" || state === "SUCCESS";
  // A podcast that could be played stays playable: its failure afterwards counts as the end.
  if (playable && state === "FAILED") state = "SUCCESS";
  const becamePlayable = playable && !task.playable;
  const readiness = finite(status.readinessProgress);
  const next: PodcastTask = {
    ...task,
    podcastId: task.podcastId ?? status.podcastId,
    state,
    status: statusFromState(state, playable),
    playable,
    unread: task.unread || becamePlayable,
    progress: playable ? 100 : Math.max(task.progress, readiness ?? 0),
    generationProgress: Math.max(task.generationProgress, finite(status.generationProgress) ?? 0),
    durationMs: Math.max(task.durationMs, finite(status.generatedDurationMs) ?? 0),
    latestSegmentIndex: Math.max(task.latestSegmentIndex, finite(status.latestSegmentIndex) ?? -1),
    retryAllowed: typeof status.retryAllowed === "boolean" ? status.retryAllowed : task.retryAllowed,
    cover: playable ? (webUrl(status.coverUrl) ?? task.cover) : task.cover,
    title: typeof status.title === "string" && status.title !== "" ? status.title : task.title,
    updatedAt: now,
    raw: status,
  };
  if (playable) delete next.unavailableCode;
  return { task: next, becamePlayable, becameFailed: state === "FAILED" && task.state !== "FAILED" };
}

/** A task for a podcast first seen on the service. */
export function taskFromStatus(status: PodcastStatusInfo, title: string, now: number): PodcastTask {
  const empty: PodcastTask = {
    localId: status.podcastId,
    podcastId: status.podcastId,
    requestId: status.requestId,
    bookId: status.bookId,
    title,
    mode: status.mode === "DIALOGUE" || status.mode === "DEEP_DIVE" ? status.mode : undefined,
    languageCode: status.languageCode,
    status: "pending",
    progress: 0,
    generationProgress: 0,
    playable: false,
    durationMs: 0,
    latestSegmentIndex: -1,
    retryAllowed: false,
    unread: false,
    createdAt: finite(status.createdAt) ?? now,
    updatedAt: now,
  };
  return mergeStatus(empty, status, now).task;
}

/** A task made again from its start: queued, nothing ready. */
export function resetForRetry(task: PodcastTask, now: number): PodcastTask {
  return {
    ...task,
    state: "QUEUED",
    status: "pending",
    progress: 0,
    generationProgress: 0,
    playable: false,
    retryAllowed: false,
    updatedAt: now,
  };
}

/** The task of a podcast the service no longer has. */
export function markUnavailable(task: PodcastTask, code: number, now: number): PodcastTask {
  return { ...task, unavailableCode: code, playable: false, progress: 0, updatedAt: now };
}

export interface TaskCache {
  read(database: string): Record<string, PodcastTask>;
  write(database: string, tasks: Record<string, PodcastTask>): void;
  clear(database: string): void;
}

export function sessionTaskCache(storage: () => Storage = () => window.sessionStorage): TaskCache {
  return {
    read(database) {
      try {
        const parsed: unknown = JSON.parse(storage().getItem(TASK_CACHE_PREFIX + database) ?? "{}");
        return parsed && typeof parsed === "object" && !Array.isArray(parsed)
          ? (parsed as Record<string, PodcastTask>)
          : {};
      } catch {
        return {};
      }
    },
    write(database, tasks) {
      try {
        storage().setItem(TASK_CACHE_PREFIX + database, JSON.stringify(tasks));
      } catch (error) {
        console.error("podcast tasks could not be cached", error);
      }
    },
    clear: (database) => storage().removeItem(TASK_CACHE_PREFIX + database),
  };
}

/** Removes the keys an earlier version kept. */
export function removeLegacyKeys(storage: Storage = window.localStorage): void {
  for (const key of LEGACY_KEYS) storage.removeItem(key);
}
