// The records of podcasts: the service's status and detail, and the task the page tracks.

export type PodcastState = "QUEUED" | "GENERATING" | "PLAYABLE_GENERATING" | "SUCCESS" | "FAILED";
export type PodcastStatus = "pending" | "partial" | "success" | "failed";
export type PodcastMode = "DIALOGUE" | "DEEP_DIVE";

export const PODCAST_STATES: readonly PodcastState[] = [
  "QUEUED",
  "GENERATING",
  "PLAYABLE_GENERATING",
  "SUCCESS",
  "FAILED",
];

/** One entry of the status, active and history answers. */
export interface PodcastStatusInfo {
  podcastId: string;
  requestId?: string;
  bookId?: string;
  state?: string;
  playable?: boolean;
  readinessProgress?: number;
  generationProgress?: number;
  generatedDurationMs?: number;
  latestSegmentIndex?: number;
  retryAllowed?: boolean;
  coverUrl?: string;
  title?: string;
  found?: boolean;
  mode?: string;
  languageCode?: string;
  createdAt?: number | string;
  [key: string]: unknown;
}

export interface PodcastTask {
  localId: string;
  podcastId?: string;
  requestId?: string;
  bookId?: string;
  title: string;
  author?: string;
  sourceBookTitle?: string;
  sourceBookCover?: string;
  cover?: string;
  mode?: PodcastMode;
  languageCode?: string;
  state?: PodcastState;
  status: PodcastStatus;
  progress: number;
  generationProgress: number;
  playable: boolean;
  durationMs: number;
  latestSegmentIndex: number;
  retryAllowed: boolean;
  unread: boolean;
  unavailableCode?: number;
  userSessionId?: string;
  userSequenceId?: string;
  createdAt: number;
  updatedAt: number;
  raw?: unknown;
}

export interface WordTiming {
  text: string;
  bg: number;
  ed: number;
}

export interface PodcastSegment {
  segmentIndex: number;
  startMs: number;
  durationMs: number;
  text: string;
  audioUrl?: string;
  textTimestamps?: WordTiming[];
  speaker?: { voiceId?: string };
  role?: string;
}

export interface PodcastSpeaker {
  voiceId?: string;
  role?: string;
  avatarUrl?: string;
}

export interface PodcastDetail {
  podcastId: string;
  bookId?: string;
  title?: string;
  coverUrl?: string;
  state?: string;
  generationProgress?: number;
  durationMs?: number;
  latestSegmentIndex?: number;
  languageCode?: string;
  speakers?: PodcastSpeaker[];
  segments?: PodcastSegment[];
  finalAudioUrl?: string;
}

/** A URL the page may show or fetch: only http(s); anything else counts as none. */
export function webUrl(value: unknown): string | undefined {
  if (typeof value !== "string" || value === "") return undefined;
  try {
    const url = new URL(value);
    return url.protocol === "http:" || url.protocol === "https:" ? value : undefined;
  } catch {
    return undefined;
  }
}
