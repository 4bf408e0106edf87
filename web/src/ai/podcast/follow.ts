// Following a podcast that is still being generated: the service's event stream applied to what the
// player knows, reopened with a growing delay when it ends early and at once when the computer
// comes back (online, focus, visible, or after a sleep).
import { SSE_HEARTBEAT_TIMEOUT_MS, PlatformEventSource } from "@/services/eventSource";
import { PODCAST_BASE } from "./api";
import { podcastErrorCode } from "./errors";
import { mergeSegments, segmentEnd } from "./segments";
import { webUrl, type PodcastSegment } from "./types";

export const MAX_BACKOFF_MS = 15_000;
export const TICK_MS = 5_000;
export const SLEEP_GAP_MS = 15_000;

export interface FollowState {
  state?: string;
  generationProgress: number;
  durationMs: number;
  latestSegmentIndex: number;
  segments: PodcastSegment[];
  title?: string;
  coverUrl?: string;
  metadataVersion: number;
  finalAudioUrl?: string;
}

export type StreamOutcome = "continue" | "finished" | "deleted";

const num = (value: unknown): number | undefined =>
  typeof value === "number" && Number.isFinite(value) ? value : undefined;
const raise = (held: number, value: unknown) => Math.max(held, num(value) ?? held);

/** One event applied; unknown events change nothing. */
export function applyStreamEvent(
  held: FollowState,
  type: string,
  data: Record<string, unknown>,
): { state: FollowState; outcome: StreamOutcome } {
  const same = { state: held, outcome: "continue" as StreamOutcome };
  switch (type) {
    case "SNAPSHOT": {
      const segments = mergeSegments(held.segments, Array.isArray(data.segments) ? data.segments : []);
      return {
        outcome: "continue",
        state: {
          ...held,
          state: held.state === "SUCCESS" || data.state === "SUCCESS" ? "SUCCESS" : "PLAYABLE_GENERATING",
          generationProgress: raise(held.generationProgress, data.generationProgress),
          durationMs: raise(held.durationMs, data.durationMs),
          latestSegmentIndex: raise(held.latestSegmentIndex, data.latestSegmentIndex),
          segments,
        },
      };
    }
    case "SEGMENT_READY": {
      const segment = data.segment as PodcastSegment | undefined;
      if (!segment || !Number.isFinite(segment.segmentIndex)) return same;
      return {
        outcome: "continue",
        state: {
          ...held,
          segments: mergeSegments(held.segments, [segment]),
          durationMs: Math.max(held.durationMs, segmentEnd(segment)),
          latestSegmentIndex: Math.max(held.latestSegmentIndex, segment.segmentIndex),
        },
      };
    }
    case "METADATA_UPDATED": {
      const version = num(data.metadataVersion);
      if (version === undefined || version <= held.metadataVersion) return same;
      return {
        outcome: "continue",
        state: {
          ...held,
          metadataVersion: version,
          title: typeof data.title === "string" && data.title !== "" ? data.title : held.title,
          coverUrl: webUrl(data.coverUrl) ?? held.coverUrl,
        },
      };
    }
    case "GENERATION_PROGRESS":
      return {
        outcome: "continue",
        state: {
          ...held,
          generationProgress: raise(held.generationProgress, data.generationProgress),
          durationMs: raise(held.durationMs, data.generatedDurationMs),
          latestSegmentIndex: raise(held.latestSegmentIndex, data.latestSegmentIndex),
        },
      };
    case "GENERATION_FINISHED":
      return {
        outcome: "finished",
        state: {
          ...held,
          state: "SUCCESS",
          generationProgress: 100,
          durationMs: num(data.durationMs) ?? held.durationMs,
          latestSegmentIndex: raise(held.latestSegmentIndex, data.latestSegmentIndex),
          finalAudioUrl: webUrl(data.finalAudioUrl) ?? held.finalAudioUrl,
        },
      };
    case "DELETED":
      return { state: held, outcome: "deleted" };
    default:
      return same;
  }
}

/** The delay before the n-th reconnect in a row (n from 0). */
export function reconnectDelay(attempt: number, random: () => number = Math.random): number {
  return Math.min(MAX_BACKOFF_MS, 1_000 * 2 ** attempt) + Math.floor(random() * 500);
}

export function eventStreamUrl(podcastId: string, afterSegmentIndex: number): string {
  return `${PODCAST_BASE}/events/${encodeURIComponent(podcastId)}?afterSegmentIndex=${afterSegmentIndex}`;
}

export interface StreamSource {
  close(): void;
}

export type OpenStream = (
  url: string,
  onMessage: (type: string, data: string) => void,
  onError: (cause: unknown) => void,
) => StreamSource;

export const openPlatformStream: OpenStream = (url, onMessage, onError) => {
  const source = new PlatformEventSource(url, {
    headers: { "x-app-name": "quorvelai" },
    heartbeatTimeout: SSE_HEARTBEAT_TIMEOUT_MS,
    onEvent: (event) => {
      if (event.type === "open") return;
      if (event.type === "error") onError((event as Event & { cause?: unknown }).cause);
      else if (event instanceof MessageEvent) onMessage(event.type, String(event.data ?? ""));
    },
  });
  return source;
};

export interface FollowerDeps {
  podcastId: string;
  initial: FollowState;
  onChange: (state: FollowState, type: string) => void;
  onFinished?: (state: FollowState) => void;
  onDeleted?: () => void;
  /** A failure carrying a service code: handled like a failed detail read. */
  onServiceError?: (code: number, error: unknown) => void;
  open?: OpenStream;
  random?: () => number;
  now?: () => number;
  win?: Window;
  doc?: Document;
}

export class GenerationFollower {
  private state: FollowState;
  private source: StreamSource | undefined;
  private reconnects = 0;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private tickTimer: ReturnType<typeof setInterval> | undefined;
  private lastTick = 0;
  private stopped = true;
  private connection = 0;
  private removers: (() => void)[] = [];
  private readonly open: OpenStream;
  private readonly now: () => number;

  constructor(private readonly deps: FollowerDeps) {
    this.state = deps.initial;
    this.open = deps.open ?? openPlatformStream;
    this.now = deps.now ?? Date.now;
  }

  get current(): FollowState {
    return this.state;
  }

  get following(): boolean {
    return !this.stopped;
  }

  start(): void {
    if (!this.stopped) return;
    this.stopped = false;
    const win = this.deps.win ?? window;
    const doc = this.deps.doc ?? document;
    const restart = () => this.restart();
    const onVisible = () => {
      if (doc.visibilityState === "visible") restart();
    };
    win.addEventListener("online", restart);
    win.addEventListener("focus", restart);
    doc.addEventListener("visibilitychange", onVisible);
    this.removers = [
      () => win.removeEventListener("online", restart),
      () => win.removeEventListener("focus", restart),
      () => doc.removeEventListener("visibilitychange", onVisible),
    ];
    this.lastTick = this.now();
    this.tickTimer = setInterval(() => {
      const now = this.now();
      const slept = now - this.lastTick > SLEEP_GAP_MS;
      this.lastTick = now;
      if (slept) this.restart();
    }, TICK_MS);
    this.connect();
  }

  stop(): void {
    this.stopped = true;
    this.connection++;
    clearTimeout(this.retryTimer);
    clearInterval(this.tickTimer);
    this.source?.close();
    this.source = undefined;
    for (const remove of this.removers) remove();
    this.removers = [];
  }

  /** Opens a new stream now, dropping the current one and any waiting reconnect. */
  restart(): void {
    if (this.stopped) return;
    this.reconnects = 0;
    this.connect();
  }

  private connect(): void {
    clearTimeout(this.retryTimer);
    this.source?.close();
    const connection = ++this.connection;
    const live = () => connection === this.connection && !this.stopped;
    this.source = this.open(
      eventStreamUrl(this.deps.podcastId, this.state.latestSegmentIndex),
      (type, text) => {
        if (!live()) return;
        let data: Record<string, unknown>;
        try {
          const parsed: unknown = text === "" ? {} : JSON.parse(text);
          data = typeof parsed === "object" && parsed !== null ? (parsed as Record<string, unknown>) : {};
        } catch (error) {
          this.failed(connection, error);
          return;
        }
        const name = type === "message" && typeof data.type === "string" ? data.type : type;
        this.reconnects = 0;
        const { state, outcome } = applyStreamEvent(this.state, name, data);
        if (state !== this.state) {
          this.state = state;
          this.deps.onChange(state, name);
        }
        if (outcome === "finished") {
          this.stop();
          this.deps.onFinished?.(state);
        } else if (outcome === "deleted") {
          this.stop();
          this.deps.onDeleted?.();
        }
      },
      (cause) => this.failed(connection, cause),
    );
  }

  private failed(connection: number, cause: unknown): void {
    if (connection !== this.connection || this.stopped) return;
    this.source?.close();
    this.source = undefined;
    const code = podcastErrorCode(cause);
    if (code !== undefined) {
      this.stop();
      this.deps.onServiceError?.(code, cause);
      return;
    }
    const delay = reconnectDelay(this.reconnects++, this.deps.random);
    this.retryTimer = setTimeout(() => {
      if (connection === this.connection && !this.stopped) this.connect();
    }, delay);
  }
}
