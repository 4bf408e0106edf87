// One opening of the full player, without its view: the saved position and the detail read
// together, the resume point, following generation and what a failure does to the task.
import { eventBus, type EventBus } from "@/services/eventBus";
import { detailFailure } from "./actions";
import type { PodcastApi } from "./api";
import { NOT_FOUND } from "./errors";
import { GenerationFollower, type FollowState, type OpenStream } from "./follow";
import { SegmentPlayer, type AudioLike, type PlayerPhase } from "./player";
import type { ProgressStore } from "./progress";
import { mergeSegments, restartsFromBeginning, resumePosition } from "./segments";
import type { TaskCache } from "./tasks";
import { PODCAST_EVENTS } from "./tracker";
import type { PodcastSegment, PodcastSpeaker, PodcastTask } from "./types";

export const CLOSE_AFTER_FAILURE_MS = 1_000;

export interface PlayerSessionDeps {
  api: Pick<PodcastApi, "detail">;
  progress: Pick<ProgressStore, "read" | "write" | "reset">;
  cache: TaskCache;
  database: () => string;
  report: (error: unknown) => unknown;
  /** Asked to close the player (after a failure that makes the podcast unusable). */
  close: () => void;
  onChange: () => void;
  bus?: EventBus;
  now?: () => number;
  createAudio?: () => AudioLike;
  openStream?: OpenStream;
}

export class PlayerSession {
  readonly player: SegmentPlayer;
  /** The detail's speakers. */
  speakers: PodcastSpeaker[] = [];
  follow: FollowState = {
    generationProgress: 0,
    durationMs: 0,
    latestSegmentIndex: -1,
    segments: [],
    metadataVersion: -1,
  };
  loaded = false;
  private follower: GenerationFollower | undefined;
  private closed = false;
  private readonly database: string;
  private readonly bus: EventBus;
  private readonly now: () => number;

  constructor(
    public task: PodcastTask,
    private readonly deps: PlayerSessionDeps,
  ) {
    this.database = deps.database();
    this.bus = deps.bus ?? eventBus;
    this.now = deps.now ?? Date.now;
    this.follow.title = task.title;
    this.follow.coverUrl = task.cover;
    this.player = new SegmentPlayer({
      createAudio: deps.createAudio,
      // After a user change the position belongs to nobody here: nothing is written.
      save: (timeMs, force) =>
        this.database === this.deps.database()
          ? this.deps.progress.write(this.podcastId, timeMs, force, this.follow.durationMs)
          : undefined,
      onCompleted: () => {
        if (this.live()) void this.deps.progress.reset(this.podcastId);
        this.deps.onChange();
      },
      reload: () => this.reload(),
      onChange: () => this.deps.onChange(),
    });
  }

  get podcastId(): string {
    return this.task.podcastId ?? "";
  }

  get generating(): boolean {
    return this.follow.state === "PLAYABLE_GENERATING";
  }

  get phase(): PlayerPhase {
    return this.player.phase;
  }

  private live(): boolean {
    return !this.closed && this.database === this.deps.database();
  }

  private store(task: PodcastTask): void {
    this.task = task;
    const cached = this.deps.cache.read(this.database);
    cached[task.localId] = task;
    this.deps.cache.write(this.database, cached);
    void this.bus.dispatch(PODCAST_EVENTS.taskUpdate, [task]).catch(() => undefined);
  }

  private fail(error: unknown): void {
    const failure = detailFailure(this.task, error, this.now());
    this.deps.report(error);
    if (failure.task) {
      this.store(failure.task);
      if (failure.stopTracking)
        void this.bus.dispatch(PODCAST_EVENTS.taskStop, this.task.localId).catch(() => undefined);
      if (failure.resetPosition) void this.deps.progress.reset(this.podcastId);
      setTimeout(() => this.deps.close(), CLOSE_AFTER_FAILURE_MS);
    }
  }

  /** Reads the saved position and the detail together and gets ready to play. */
  async open(): Promise<void> {
    let saved;
    let detail;
    try {
      [saved, detail] = await Promise.all([
        this.deps.progress.read(this.podcastId),
        this.deps.api.detail(this.podcastId),
      ]);
    } catch (error) {
      if (this.live()) this.fail(error);
      return;
    }
    if (!this.live()) return;
    this.speakers = Array.isArray(detail.speakers) ? detail.speakers : [];
    this.follow = {
      state: detail.state,
      generationProgress: detail.generationProgress ?? 0,
      durationMs: detail.durationMs ?? 0,
      latestSegmentIndex: detail.latestSegmentIndex ?? -1,
      segments: [...(detail.segments ?? [])].sort((a, b) => a.segmentIndex - b.segmentIndex),
      title: detail.title || this.task.title,
      coverUrl: detail.coverUrl ?? this.task.cover,
      metadataVersion: -1,
      finalAudioUrl: detail.finalAudioUrl,
    };
    let time = saved.currentTimeMs;
    if (restartsFromBeginning(time, this.follow.durationMs, detail.state === "SUCCESS")) {
      time = 0;
      void this.deps.progress.reset(this.podcastId);
    }
    const resume = resumePosition(this.follow.segments, time);
    this.player.load(this.follow.segments, resume.segmentPosition, resume.segmentOffsetMs, this.generating);
    this.loaded = true;
    if (this.task.unread) this.store({ ...this.task, unread: false });
    void this.bus.dispatch(PODCAST_EVENTS.taskRead, this.task).catch(() => undefined);
    if (this.generating) this.startFollowing();
    this.deps.onChange();
  }

  private startFollowing(): void {
    this.follower = new GenerationFollower({
      podcastId: this.podcastId,
      initial: this.follow,
      open: this.deps.openStream,
      onChange: (state) => {
        if (!this.live()) return;
        this.follow = state;
        this.player.update(state.segments, state.state !== "SUCCESS");
        this.deps.onChange();
      },
      onFinished: (state) => {
        if (!this.live()) return;
        this.follow = state;
        this.player.update(state.segments, false);
        this.deps.onChange();
      },
      onDeleted: () => {
        if (this.live()) this.fail({ code: NOT_FOUND });
      },
      onServiceError: (_code, error) => {
        if (this.live()) this.fail(error);
      },
    });
    this.follower.start();
  }

  // An audio failure: the detail again (its audio addresses may have been renewed).
  private async reload(): Promise<PodcastSegment[] | null> {
    try {
      const detail = await this.deps.api.detail(this.podcastId);
      if (!this.live()) return null;
      this.follow = { ...this.follow, segments: mergeSegments(this.follow.segments, detail.segments) };
      return this.follow.segments;
    } catch {
      return null;
    }
  }

  /** Stops the audio (saving the position), the stream and every timer. */
  close(): void {
    if (this.closed) return;
    this.player.destroy();
    this.follower?.stop();
    this.closed = true;
  }
}
