// The one tracker of running podcasts: it learns them from the service when the page starts, comes
// back or the user changes, polls their status every 3 s while the page is visible, keeps the
// cache and tells the page about every change.
import { BUS_EVENTS, eventBus, type EventBus } from "@/services/eventBus";
import type { PodcastApi } from "./api";
import { isActive, mergeStatus, taskFromStatus, type TaskCache } from "./tasks";
import type { PodcastTask } from "./types";

export const POLL_INTERVAL_MS = 3_000;

export const PODCAST_EVENTS = Object.freeze({
  taskStart: "aiPodcastTask:start",
  taskUpdate: "aiPodcastTask:update",
  taskDelete: "aiPodcastTask:delete",
  taskStop: "aiPodcastTask:stop",
  taskRead: "aiPodcastTask:read",
  toastClear: "aiPodcastToast:clear",
  inboxRefresh: "aiPodcastInbox:refresh",
  playerOpen: "aiPodcastPlayer:open",
  entryClicked: "aiPodcastEntry:clicked",
  playbackProgress: "aiPodcastPlaybackProgress",
});

export type NotificationType = "playable" | "failed";

export interface TrackerDeps {
  api: Pick<PodcastApi, "status" | "active">;
  cache: TaskCache;
  /** The current profile database's name. */
  database: () => string;
  translate: (key: string) => string;
  notify: (task: PodcastTask, type: NotificationType) => unknown;
  bus?: EventBus;
  now?: () => number;
  doc?: Document;
  win?: Window;
}

const asList = (detail: unknown): PodcastTask[] =>
  (Array.isArray(detail) ? detail : [detail]).filter(
    (task): task is PodcastTask => typeof task === "object" && task !== null && "localId" in task,
  );

export class PodcastTracker {
  private readonly bus: EventBus;
  private readonly now: () => number;
  private readonly doc: Document;
  private readonly win: Window;
  private readonly tracked = new Set<string>();
  // The profile database the tracked tasks are kept under. A sign-in announces its user before the
  // user's database is the current one; the followed tasks then move to it (`carry`).
  private trackedDatabase: string | null = null;
  private generation = 0;
  private polling = false;
  private timer: ReturnType<typeof setInterval> | undefined;
  private removers: (() => void)[] = [];

  constructor(private readonly deps: TrackerDeps) {
    this.bus = deps.bus ?? eventBus;
    this.now = deps.now ?? Date.now;
    this.doc = deps.doc ?? document;
    this.win = deps.win ?? window;
  }

  get trackedIds(): string[] {
    return [...this.tracked];
  }

  start(): void {
    if (this.timer !== undefined) return;
    const refresh = () => void this.refresh();
    const onVisible = () => {
      if (this.doc.visibilityState === "visible") refresh();
    };
    const onUser = () => void this.userChanged();
    const onStart = (event: CustomEvent<unknown>) => this.track(asList(event.detail));
    const onStop = (event: CustomEvent<unknown>) => {
      if (typeof event.detail === "string") this.tracked.delete(event.detail);
    };
    this.doc.addEventListener("visibilitychange", onVisible);
    this.win.addEventListener("online", refresh);
    this.win.addEventListener("focus", refresh);
    this.bus.on(BUS_EVENTS.globalUserChange, onUser);
    this.bus.on(PODCAST_EVENTS.taskStart, onStart);
    this.bus.on(PODCAST_EVENTS.taskStop, onStop);
    this.removers = [
      () => this.doc.removeEventListener("visibilitychange", onVisible),
      () => this.win.removeEventListener("online", refresh),
      () => this.win.removeEventListener("focus", refresh),
      () => this.bus.off(BUS_EVENTS.globalUserChange, onUser),
      () => this.bus.off(PODCAST_EVENTS.taskStart, onStart),
      () => this.bus.off(PODCAST_EVENTS.taskStop, onStop),
    ];
    this.timer = setInterval(() => void this.poll(), POLL_INTERVAL_MS);
    refresh();
  }

  stop(): void {
    clearInterval(this.timer);
    this.timer = undefined;
    for (const remove of this.removers) remove();
    this.removers = [];
    this.generation++;
  }

  /** Stores the tasks and follows the running ones. */
  track(tasks: PodcastTask[]): void {
    if (tasks.length === 0) return;
    if (this.carry()) void this.refresh();
    const database = this.deps.database();
    const cached = this.deps.cache.read(database);
    for (const task of tasks) {
      cached[task.localId] = task;
      if (isActive(task) && task.podcastId) this.tracked.add(task.localId);
    }
    this.deps.cache.write(database, cached);
    this.trackedDatabase = database;
  }

  private async userChanged(): Promise<void> {
    const database = this.deps.database();
    this.deps.cache.clear(database);
    this.tracked.clear();
    this.trackedDatabase = database;
    this.generation++;
    this.polling = false;
    await this.refresh();
  }

  /**
   * When another profile database has become current since the tasks were read, the followed
   * tasks move to it: they are the current user's (read after the user change), and one that
   * ended meanwhile is no longer among the running podcasts, so only its status tells of it.
   * Answers still on their way for the other database are dropped. Returns whether they moved.
   */
  private carry(): boolean {
    const database = this.deps.database();
    const from = this.trackedDatabase;
    if (from === null || from === database) return false;
    const old = this.deps.cache.read(from);
    const carried: Record<string, PodcastTask> = {};
    for (const id of this.tracked) {
      const task = old[id];
      if (task) carried[id] = task;
      delete old[id];
    }
    this.deps.cache.write(from, old);
    this.deps.cache.clear(database);
    this.deps.cache.write(database, carried);
    this.trackedDatabase = database;
    this.generation++;
    this.polling = false;
    return true;
  }

  private current(generation: number, database: string): boolean {
    return generation === this.generation && database === this.deps.database();
  }

  private announce(tasks: PodcastTask[]): void {
    if (tasks.length) void this.bus.dispatch(PODCAST_EVENTS.taskUpdate, tasks).catch(() => undefined);
  }

  /** Reads the running podcasts from the service, merges them into the cache and polls once. */
  async refresh(): Promise<void> {
    this.carry();
    const generation = this.generation;
    const database = this.deps.database();
    this.trackedDatabase ??= database;
    let statuses;
    try {
      statuses = await this.deps.api.active();
    } catch (error) {
      console.error("podcast.tracker.active_failed", error);
      statuses = undefined;
    }
    if (!this.current(generation, database)) return;
    const cached = this.deps.cache.read(database);
    for (const [localId, task] of Object.entries(cached)) {
      if (!task.podcastId && isActive(task)) delete cached[localId];
    }
    const changed: PodcastTask[] = [];
    const now = this.now();
    for (const status of statuses ?? []) {
      if (!status?.podcastId) continue;
      const held = Object.values(cached).find((task) => task.podcastId === status.podcastId);
      let task: PodcastTask;
      let becamePlayable: boolean;
      if (held) {
        ({ task, becamePlayable } = mergeStatus(held, status, now));
      } else {
        task = taskFromStatus(status, this.deps.translate("ai_podcast_title"), now);
        becamePlayable = task.playable;
      }
      cached[task.localId] = task;
      changed.push(task);
      if (becamePlayable) void this.deps.notify(task, "playable");
    }
    for (const task of Object.values(cached)) {
      if (isActive(task) && task.podcastId) this.tracked.add(task.localId);
    }
    this.deps.cache.write(database, cached);
    this.trackedDatabase = database;
    this.announce(changed);
    await this.poll();
  }

  /** One status query of the tracked tasks; none while hidden or while another runs. */
  async poll(): Promise<void> {
    if (this.doc.visibilityState !== "visible") return;
    if (this.carry()) return this.refresh();
    if (this.polling) return;
    const generation = this.generation;
    const database = this.deps.database();
    if (this.tracked.size === 0) return;
    const cached = this.deps.cache.read(database);
    const tasks = [...this.tracked]
      .map((id) => cached[id])
      .filter((task): task is PodcastTask => Boolean(task?.podcastId));
    for (const id of [...this.tracked]) if (!cached[id]?.podcastId) this.tracked.delete(id);
    if (tasks.length === 0) return;
    this.polling = true;
    try {
      const statuses = await this.deps.api.status(tasks.map((task) => task.podcastId!));
      if (!this.current(generation, database)) return;
      const fresh = this.deps.cache.read(database);
      const changed: PodcastTask[] = [];
      const now = this.now();
      for (const status of statuses) {
        const task = Object.values(fresh).find((held) => held.podcastId === status?.podcastId);
        if (!task) continue;
        if (status.found === false) {
          delete fresh[task.localId];
          this.tracked.delete(task.localId);
          void this.bus
            .dispatch(PODCAST_EVENTS.taskDelete, { localId: task.localId, podcastId: task.podcastId })
            .catch(() => undefined);
          continue;
        }
        const merged = mergeStatus(task, status, now);
        fresh[task.localId] = merged.task;
        changed.push(merged.task);
        if (merged.becamePlayable) {
          void this.deps.notify(merged.task, "playable");
          void this.bus
            .dispatch(PODCAST_EVENTS.inboxRefresh, { bookId: merged.task.bookId })
            .catch(() => undefined);
        }
        if (merged.becameFailed) void this.deps.notify(merged.task, "failed");
        if (!isActive(merged.task)) this.tracked.delete(task.localId);
      }
      this.deps.cache.write(database, fresh);
      this.announce(changed);
    } catch (error) {
      if (this.current(generation, database)) console.error("podcast.tracker.poll_failed", error);
    } finally {
      if (generation === this.generation) this.polling = false;
    }
  }
}
