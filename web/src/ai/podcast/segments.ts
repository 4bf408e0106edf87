// Segment lists: merged by index, and the place in them where playing resumes.
import type { PodcastSegment } from "./types";

/** The union by `segmentIndex` (a later copy replaces an earlier one), in index order. */
export function mergeSegments(
  held: readonly PodcastSegment[],
  incoming: readonly PodcastSegment[] | undefined,
): PodcastSegment[] {
  const byIndex = new Map<number, PodcastSegment>();
  for (const segment of [...held, ...(incoming ?? [])]) {
    if (!segment || !Number.isFinite(segment.segmentIndex)) continue;
    byIndex.set(segment.segmentIndex, segment);
  }
  return [...byIndex.values()].sort((a, b) => a.segmentIndex - b.segmentIndex);
}

export const segmentEnd = (segment: PodcastSegment) => segment.startMs + Math.max(0, segment.durationMs);

export interface ResumePosition {
  segmentPosition: number;
  segmentOffsetMs: number;
  currentTimeMs: number;
}

/**
 * Where a time falls: clamped to the list's span, in the segment containing it, else the last one
 * starting before it, else the first; the offset stays within that segment.
 */
export function resumePosition(segments: readonly PodcastSegment[], timeMs: number): ResumePosition {
  if (segments.length === 0) return { segmentPosition: 0, segmentOffsetMs: 0, currentTimeMs: 0 };
  const first = segments[0]!.startMs;
  const last = segmentEnd(segments[segments.length - 1]!);
  const time = Math.min(Math.max(Number.isFinite(timeMs) ? timeMs : 0, first), last);
  let position = segments.findIndex((segment) => time >= segment.startMs && time < segmentEnd(segment));
  if (position < 0) {
    position = 0;
    segments.forEach((segment, at) => {
      if (segment.startMs <= time) position = at;
    });
  }
  const segment = segments[position]!;
  const offset = Math.min(Math.max(time - segment.startMs, 0), Math.max(0, segment.durationMs));
  return { segmentPosition: position, segmentOffsetMs: offset, currentTimeMs: segment.startMs + offset };
}

export const RESTART_WINDOW_MS = 1_000;

/** A completed podcast saved within a second of its end starts again from the beginning. */
export function restartsFromBeginning(savedMs: number, durationMs: number, completed: boolean): boolean {
  return completed && durationMs > 0 && savedMs >= durationMs - RESTART_WINDOW_MS;
}
