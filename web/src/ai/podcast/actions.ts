// What the user starts: generating a podcast from the dialog's choice, retrying a failed one, and
// what a failed detail read does to the task.
import { eventBus, type EventBus } from "@/services/eventBus";
import type { PodcastApi } from "./api";
import { createPayload, type Generation } from "./creation";
import { FORBIDDEN, NOT_FOUND, NOT_PLAYABLE, RETRY_UNAVAILABLE, podcastErrorCode } from "./errors";
import { PODCAST_EVENTS } from "./tracker";
import { markUnavailable, mergeStatus, resetForRetry } from "./tasks";
import type { PodcastTask } from "./types";

export interface ActionDeps {
  api: Pick<PodcastApi, "create" | "retry" | "status">;
  uuid: () => string;
  now?: () => number;
  bus?: EventBus;
  translate: (key: string) => string;
  /** Shows a failure by its code. */
  report: (error: unknown) => void;
}

export interface BookInfo {
  bookId: string;
  title: string;
  author?: string;
  cover?: string;
}

/** The conversation's side of a podcast: the user's request and the assistant's podcast entry. */
export interface ConversationEntries {
  addRequest(content: string): Promise<{ localId: string; sessionId: string; sequenceId: string }>;
  addPodcast(task: PodcastTask): Promise<void>;
}

const send = (bus: EventBus, name: string, detail: unknown) =>
  void bus.dispatch(name, detail).catch(() => undefined);

/** The request's text in the conversation. */
export function requestText(prompt: string, translate: (key: string, values?: object) => string): string {
  const trimmed = prompt.trim();
  return trimmed
    ? translate("ai_podcast_create_request_with_prompt", { prompt: trimmed })
    : translate("ai_podcast_create_request");
}

/** Creates the podcast; its task, or null when a voice is missing or the service refused. */
export async function generatePodcast(
  choice: Generation,
  optionLanguages: readonly string[],
  book: BookInfo,
  entries: ConversationEntries,
  deps: ActionDeps & { requestText: (prompt: string) => string },
): Promise<PodcastTask | null> {
  if (!choice.host || (choice.mode === "dialogue" && !choice.guest)) return null;
  const bus = deps.bus ?? eventBus;
  const now = deps.now ?? Date.now;
  const message = await entries.addRequest(deps.requestText(choice.prompt));
  const payload = createPayload(choice, optionLanguages, {
    requestId: deps.uuid(),
    bookId: book.bookId,
    sessionId: message.sessionId,
    sequenceId: message.sequenceId,
  });
  if (!payload) return null;
  let created;
  try {
    created = await deps.api.create(payload);
  } catch (error) {
    deps.report(error);
    return null;
  }
  const time = now();
  const task: PodcastTask = {
    localId: message.localId,
    podcastId: created?.podcastId,
    requestId: created?.requestId ?? payload.requestId,
    bookId: book.bookId,
    title:
      typeof created?.title === "string" && created.title
        ? created.title
        : deps.translate("ai_podcast_title"),
    author: book.author,
    sourceBookTitle: book.title,
    sourceBookCover: book.cover,
    mode: payload.mode,
    languageCode: payload.languageCode,
    state: "QUEUED",
    status: "pending",
    progress: 0,
    generationProgress: 0,
    playable: false,
    durationMs: 0,
    latestSegmentIndex: -1,
    retryAllowed: false,
    unread: false,
    userSessionId: message.sessionId,
    userSequenceId: message.sequenceId,
    createdAt: time,
    updatedAt: time,
    raw: created,
  };
  const merged = created ? mergeStatus(task, created, time).task : task;
  await entries.addPodcast(merged);
  send(bus, PODCAST_EVENTS.taskUpdate, [merged]);
  send(bus, PODCAST_EVENTS.taskStart, merged);
  return merged;
}

/** Retries a failed podcast; the task as it stands afterwards. */
export async function retryPodcast(
  task: PodcastTask,
  deps: ActionDeps & { clearToasts: (localId: string) => unknown },
): Promise<PodcastTask> {
  if (!task.podcastId || !task.retryAllowed) return task;
  const bus = deps.bus ?? eventBus;
  const now = deps.now ?? Date.now;
  await deps.clearToasts(task.localId);
  send(bus, PODCAST_EVENTS.toastClear, task.localId);
  const requestId = deps.uuid();
  try {
    await deps.api.retry(task.podcastId, requestId);
  } catch (error) {
    deps.report(error);
    if (podcastErrorCode(error) !== RETRY_UNAVAILABLE) return task;
    try {
      const [status] = await deps.api.status([task.podcastId]);
      if (!status) return task;
      const refreshed = mergeStatus(task, status, now()).task;
      send(bus, PODCAST_EVENTS.taskUpdate, [refreshed]);
      send(bus, PODCAST_EVENTS.taskStart, refreshed);
      return refreshed;
    } catch {
      return task;
    }
  }
  const reset = { ...resetForRetry(task, now()), requestId };
  send(bus, PODCAST_EVENTS.taskUpdate, [reset]);
  send(bus, PODCAST_EVENTS.taskStart, reset);
  return reset;
}

export interface DetailFailure {
  /** The task to store and announce, when the failure makes the podcast unusable. */
  task: PodcastTask | null;
  stopTracking: boolean;
  resetPosition: boolean;
}

/** What a failed detail read (or a stream's coded error) does to the task. */
export function detailFailure(task: PodcastTask, error: unknown, now: number): DetailFailure {
  const code = podcastErrorCode(error);
  if (code !== FORBIDDEN && code !== NOT_FOUND && code !== NOT_PLAYABLE)
    return { task: null, stopTracking: false, resetPosition: false };
  return {
    task: markUnavailable(task, code, now),
    stopTracking: code !== NOT_PLAYABLE,
    resetPosition: code === NOT_FOUND,
  };
}
