// The book's podcasts in its conversation: when the conversation is shown, the cached tasks and the
// history are merged and handed to the conversation, running ones are tracked, and later updates
// replace the entries.
import { useEffect } from "react";
import { eventBus, type EventBus } from "@/services/eventBus";
import { currentDatabaseName } from "@/store/database";
import type { ConversationEntries } from "./actions";
import { podcastRuntime, type PodcastRuntime } from "./install";
import { isActive, mergeStatus, taskFromStatus } from "./tasks";
import { PODCAST_EVENTS } from "./tracker";
import type { PodcastStatusInfo, PodcastTask } from "./types";

const text = (value: unknown) => (typeof value === "string" && value !== "" ? value : undefined);

/** The cached tasks of the book with the history merged in (a history entry carries its request's ids). */
export function mergeHistory(
  cached: readonly PodcastTask[],
  history: readonly PodcastStatusInfo[],
  title: string,
  now: number,
): PodcastTask[] {
  const tasks = [...cached];
  for (const status of history) {
    if (!text(status.podcastId)) continue;
    const at = tasks.findIndex((task) => task.podcastId === status.podcastId);
    if (at >= 0) {
      tasks[at] = mergeStatus(tasks[at]!, status, now).task;
      continue;
    }
    const made = taskFromStatus(status, title, now);
    made.userSessionId = text(status.sessionId);
    made.userSequenceId = text(status.sequenceId);
    tasks.push(made);
  }
  return tasks;
}

export interface ShowDeps {
  runtime: Pick<PodcastRuntime, "api" | "cache" | "translate">;
  database: () => string;
  bus?: EventBus;
  now?: () => number;
}

/** Hands the book's podcasts to the conversation and tracks the running ones; an answer after a user change does nothing. */
export async function showPodcasts(
  bookId: string,
  entries: Pick<ConversationEntries, "addPodcast">,
  deps: ShowDeps,
): Promise<void> {
  const database = deps.database();
  const bus = deps.bus ?? eventBus;
  const cached = () =>
    Object.values(deps.runtime.cache.read(database)).filter((task) => task.bookId === bookId);
  const history = await deps.runtime.api.history(bookId).catch(() => [] as PodcastStatusInfo[]);
  if (deps.database() !== database) return;
  const tasks = mergeHistory(
    cached(),
    history,
    deps.runtime.translate("ai_podcast_title"),
    (deps.now ?? Date.now)(),
  );
  for (const task of tasks) {
    await entries.addPodcast(task);
    if (task.podcastId && isActive(task))
      void bus.dispatch(PODCAST_EVENTS.taskStart, task).catch(() => undefined);
  }
}

/** The book's podcasts for the conversation, with this page's services. */
export function showBookPodcasts(bookId: string, entries: Pick<ConversationEntries, "addPodcast">) {
  if (!bookId) return Promise.resolve();
  return showPodcasts(bookId, entries, { runtime: podcastRuntime(), database: currentDatabaseName });
}

/** While the conversation is shown, every update of the book's tasks replaces its entry. */
export function usePodcastUpdates(bookId: string, shown: boolean, entries: ConversationEntries): void {
  useEffect(() => {
    if (!shown || !bookId) return;
    const onUpdate = (event: CustomEvent<PodcastTask[]>) => {
      for (const task of event.detail ?? []) if (task.bookId === bookId) void entries.addPodcast(task);
    };
    eventBus.on(PODCAST_EVENTS.taskUpdate, onUpdate);
    return () => eventBus.off(PODCAST_EVENTS.taskUpdate, onUpdate);
  }, [bookId, shown, entries]);
}
