// Playing a podcast's segments one after the other: one element plays the current segment, the next
// two are loaded ahead (never more than three live), the last known segment of a podcast still
// being generated waits for the next to arrive, and the position is saved while playing.
import { segmentEnd } from "./segments";
import { webUrl, type PodcastSegment } from "./types";

export const SAVE_INTERVAL_MS = 1_000;
export const PRELOAD_AHEAD = 2;

export type PlayerPhase = "idle" | "loading" | "playing" | "paused" | "waiting" | "ended" | "stopped";

export interface AudioLike {
  src: string;
  preload: string;
  playbackRate: number;
  currentTime: number;
  readonly paused: boolean;
  play(): Promise<void> | void;
  pause(): void;
  load(): void;
  removeAttribute(name: string): void;
  addEventListener(type: string, listener: () => void): void;
  removeEventListener(type: string, listener: () => void): void;
}

export interface PlayerDeps {
  createAudio?: () => AudioLike;
  /** Saves the position; `force` when pausing or stopping. */
  save: (timeMs: number, force: boolean) => unknown;
  /** Reached the end of a completed podcast. */
  onCompleted?: () => unknown;
  /** An audio failure: the detail read again; the segments to go on with, or null to stop. */
  reload?: () => Promise<PodcastSegment[] | null>;
  onChange?: (phase: PlayerPhase) => void;
}

interface Slot {
  index: number;
  audio: AudioLike;
  url: string;
}

export class SegmentPlayer {
  private segments: PodcastSegment[] = [];
  private generating = false;
  private position = 0;
  private pendingOffsetMs = 0;
  private rate = 1;
  private slots: Slot[] = [];
  private current: Slot | undefined;
  private saveTimer: ReturnType<typeof setInterval> | undefined;
  private readonly failedUrls = new Set<string>();
  private detach: (() => void) | undefined;
  private run = 0;
  phase: PlayerPhase = "idle";

  constructor(private readonly deps: PlayerDeps) {}

  /** How many audio elements are alive. */
  get liveElements(): number {
    return this.slots.length;
  }

  get segmentPosition(): number {
    return this.position;
  }

  get currentTimeMs(): number {
    const segment = this.segments[this.position];
    if (!segment) return 0;
    if (this.phase === "ended") return segmentEnd(this.segments[this.segments.length - 1]!);
    const audio = this.current?.index === this.position ? this.current.audio : undefined;
    const offset = audio && this.phase === "playing" ? audio.currentTime * 1_000 : this.pendingOffsetMs;
    const clamped = Math.max(offset, 0);
    return segment.startMs + (segment.durationMs > 0 ? Math.min(clamped, segment.durationMs) : clamped);
  }

  private set(phase: PlayerPhase): void {
    if (this.phase === phase) return;
    this.phase = phase;
    this.deps.onChange?.(phase);
  }

  /** Sets the segments and where to start, without playing. */
  load(segments: PodcastSegment[], position: number, offsetMs: number, generating: boolean): void {
    this.segments = segments;
    this.generating = generating;
    this.position = Math.min(Math.max(position, 0), Math.max(segments.length - 1, 0));
    this.pendingOffsetMs = Math.max(0, offsetMs);
    this.release(() => true);
    this.set("paused");
  }

  /** New or replaced segments (the follower's, a reload's); a waiting player goes on. */
  update(segments: PodcastSegment[], generating: boolean): void {
    this.segments = segments;
    this.generating = generating;
    if (this.phase === "waiting" && this.position + 1 < segments.length) {
      this.position += 1;
      this.pendingOffsetMs = 0;
      void this.start();
    } else if (this.phase === "waiting" && !generating) {
      this.complete();
    } else if (this.phase === "playing") this.preload();
  }

  setRate(rate: number): void {
    this.rate = rate;
    for (const slot of this.slots) slot.audio.playbackRate = rate;
  }

  async play(): Promise<void> {
    if (this.segments.length === 0 || this.phase === "playing" || this.phase === "loading") return;
    if (this.phase === "ended" || this.phase === "stopped") {
      this.position = 0;
      this.pendingOffsetMs = 0;
    }
    await this.start();
  }

  pause(): void {
    if (this.phase !== "playing" && this.phase !== "loading" && this.phase !== "waiting") return;
    if (this.current) {
      this.pendingOffsetMs = this.current.audio.currentTime * 1_000;
      this.current.audio.pause();
    }
    this.run++;
    this.stopSaving();
    this.set("paused");
    this.deps.save(this.currentTimeMs, true);
  }

  /** Moves to a time of the podcast, playing on when it played. */
  seek(position: number, offsetMs: number): void {
    const playing = this.phase === "playing" || this.phase === "loading" || this.phase === "waiting";
    this.current?.audio.pause();
    this.run++;
    this.position = Math.min(Math.max(position, 0), Math.max(this.segments.length - 1, 0));
    this.pendingOffsetMs = Math.max(0, offsetMs);
    this.current = undefined;
    // A paused player stays paused: the view still has a new time to show.
    if (this.phase === "paused") this.deps.onChange?.(this.phase);
    else this.set("paused");
    this.deps.save(this.currentTimeMs, true);
    if (playing) void this.start();
  }

  /** Stops for good: the position saved, every element released. */
  destroy(): void {
    if (this.phase !== "idle" && this.phase !== "stopped" && this.phase !== "ended")
      this.deps.save(this.currentTimeMs, true);
    this.run++;
    this.stopSaving();
    this.release(() => true);
    this.current = undefined;
    this.set("stopped");
  }

  private slotFor(index: number): Slot | undefined {
    const segment = this.segments[index];
    const url = webUrl(segment?.audioUrl);
    if (!segment || !url) return undefined;
    const held = this.slots.find((slot) => slot.index === index && slot.url === url);
    if (held) return held;
    this.release((slot) => slot.index === index);
    const audio = (this.deps.createAudio ?? (() => new Audio() as AudioLike))();
    audio.preload = "auto";
    audio.playbackRate = this.rate;
    audio.src = url;
    const slot = { index, audio, url };
    this.slots.push(slot);
    return slot;
  }

  // Keeps the current segment and the next two; drops the rest.
  private preload(): void {
    const keep = (index: number) => index >= this.position && index <= this.position + PRELOAD_AHEAD;
    this.release((slot) => !keep(slot.index));
    for (let index = this.position + 1; index <= this.position + PRELOAD_AHEAD; index++) this.slotFor(index);
  }

  private release(drop: (slot: Slot) => boolean): void {
    for (const slot of this.slots.filter(drop)) {
      if (slot === this.current) {
        this.detach?.();
        this.detach = undefined;
      }
      slot.audio.pause();
      slot.audio.removeAttribute("src");
      slot.audio.load();
    }
    this.slots = this.slots.filter((slot) => !drop(slot));
  }

  private async start(): Promise<void> {
    const run = ++this.run;
    const slot = this.slotFor(this.position);
    if (!slot) {
      this.set("stopped");
      return;
    }
    this.detach?.();
    this.current = slot;
    this.set("loading");
    const { audio } = slot;
    const onEnded = () => {
      if (run === this.run) this.next();
    };
    const onError = () => {
      if (run === this.run) void this.failed(slot);
    };
    audio.addEventListener("ended", onEnded);
    audio.addEventListener("error", onError);
    this.detach = () => {
      audio.removeEventListener("ended", onEnded);
      audio.removeEventListener("error", onError);
    };
    audio.playbackRate = this.rate;
    // A loaded element already at the wanted time is not sought again: seeking delays the start.
    if (Math.abs(audio.currentTime * 1_000 - this.pendingOffsetMs) > 1) {
      try {
        audio.currentTime = this.pendingOffsetMs / 1_000;
      } catch {
        // an element that has no media yet takes the time once it has
      }
    }
    const started = audio.play();
    // The next segments load once this one has been asked to play.
    this.preload();
    try {
      await started;
    } catch (error) {
      if (run !== this.run) return;
      if ((error as { name?: unknown } | null)?.name === "AbortError") return;
      void this.failed(slot);
      return;
    }
    if (run !== this.run) return;
    this.set("playing");
    this.startSaving();
  }

  private next(): void {
    this.stopSaving();
    this.pendingOffsetMs = 0;
    if (this.position + 1 < this.segments.length) {
      this.position += 1;
      void this.start();
      return;
    }
    if (this.generating) {
      // The end of what is ready: wait here for the next segment.
      this.pendingOffsetMs = Math.max(0, this.segments[this.position]!.durationMs);
      this.set("waiting");
      this.deps.save(this.currentTimeMs, true);
      return;
    }
    this.complete();
  }

  private complete(): void {
    this.run++;
    this.stopSaving();
    this.set("ended");
    void this.deps.onCompleted?.();
  }

  private async failed(slot: Slot): Promise<void> {
    const run = ++this.run;
    this.stopSaving();
    const offset = slot.audio.currentTime * 1_000 || this.pendingOffsetMs;
    if (this.failedUrls.has(slot.url) || !this.deps.reload) {
      this.release((held) => held === slot);
      this.set("stopped");
      return;
    }
    this.failedUrls.add(slot.url);
    this.set("loading");
    const segments = await this.deps.reload().catch(() => null);
    if (run !== this.run) return;
    if (!segments || !segments[this.position]) {
      this.set("stopped");
      return;
    }
    this.segments = segments;
    this.release((held) => held === slot);
    this.pendingOffsetMs = offset;
    await this.start();
  }

  private startSaving(): void {
    this.stopSaving();
    this.saveTimer = setInterval(() => {
      if (this.phase === "playing") this.deps.save(this.currentTimeMs, false);
    }, SAVE_INTERVAL_MS);
  }

  private stopSaving(): void {
    clearInterval(this.saveTimer);
    this.saveTimer = undefined;
  }
}
