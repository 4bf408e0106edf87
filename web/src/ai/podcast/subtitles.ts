// Subtitles: a cue per word timing, cues gathered into sentences and sentences into lines that are
// neither too short nor too long to read.
import { segmentEnd } from "./segments";
import type { PodcastSegment } from "./types";

export const SHORT_LINE_WIDTH = 56;
export const LONG_LINE_WIDTH = 120;

export interface Cue {
  segmentIndex: number;
  text: string;
  prefix: string;
  suffix: string;
  startMs: number;
  endMs: number;
}

export interface SubtitleLine {
  segmentIndex: number;
  cues: Cue[];
  text: string;
  startMs: number;
  endMs: number;
}

export const cueText = (cue: Cue) => cue.prefix + cue.text + cue.suffix;

/** Width units: a character above U+00FF counts 2, others 1. */
export function textWidth(text: string): number {
  let width = 0;
  for (const char of text) width += char.codePointAt(0)! > 0xff ? 2 : 1;
  return width;
}

export function segmentCues(segment: PodcastSegment): Cue[] {
  const text = segment.text ?? "";
  const timings = (segment.textTimestamps ?? []).filter((timing) => typeof timing?.text === "string");
  if (timings.length === 0) {
    return [
      {
        segmentIndex: segment.segmentIndex,
        text,
        prefix: "",
        suffix: "",
        startMs: segment.startMs,
        endMs: segmentEnd(segment),
      },
    ];
  }
  let cursor = 0;
  let inOrder = true;
  const cues = timings.map((timing) => {
    const at = inOrder ? text.indexOf(timing.text, cursor) : -1;
    let prefix = "";
    if (at < 0) inOrder = false;
    else {
      prefix = text.slice(cursor, at);
      cursor = at + timing.text.length;
    }
    return {
      segmentIndex: segment.segmentIndex,
      text: timing.text,
      prefix,
      suffix: "",
      startMs: segment.startMs + timing.bg,
      endMs: segment.startMs + timing.ed,
    };
  });
  if (inOrder) cues[cues.length - 1]!.suffix = text.slice(cursor);
  return cues;
}

const SENTENCE_END = /[。！？!?；;.…][”’"'」』）)\]】》>]*\s*$/u;

const lineOf = (cues: Cue[]): SubtitleLine => ({
  segmentIndex: cues[0]!.segmentIndex,
  cues,
  text: cues.map(cueText).join("").trim(),
  startMs: cues[0]!.startMs,
  endMs: cues[cues.length - 1]!.endMs,
});

function joinable(previous: SubtitleLine, next: SubtitleLine): boolean {
  const width = textWidth(previous.text);
  return width < SHORT_LINE_WIDTH && textWidth(`${previous.text}${next.text}`) <= LONG_LINE_WIDTH;
}

/** The lines of one segment. */
export function segmentLines(segment: PodcastSegment): SubtitleLine[] {
  const sentences: Cue[][] = [];
  let current: Cue[] = [];
  for (const cue of segmentCues(segment)) {
    current.push(cue);
    if (SENTENCE_END.test(cueText(cue))) {
      sentences.push(current);
      current = [];
    }
  }
  if (current.length) sentences.push(current);
  const lines: SubtitleLine[] = [];
  for (const sentence of sentences) {
    const line = lineOf(sentence);
    const previous = lines[lines.length - 1];
    if (previous && joinable(previous, line))
      lines[lines.length - 1] = lineOf([...previous.cues, ...sentence]);
    else lines.push(line);
  }
  // A short last line goes with the one before it when both fit on one.
  if (lines.length >= 2) {
    const last = lines[lines.length - 1]!;
    const before = lines[lines.length - 2]!;
    if (textWidth(last.text) < SHORT_LINE_WIDTH && textWidth(before.text + last.text) <= LONG_LINE_WIDTH)
      lines.splice(lines.length - 2, 2, lineOf([...before.cues, ...last.cues]));
  }
  return lines;
}

// Merged lists keep the segments they already held, so each segment's lines are made once.
const linesOf = new WeakMap<PodcastSegment, SubtitleLine[]>();

export function subtitleLines(segments: readonly PodcastSegment[]): SubtitleLine[] {
  return segments.flatMap((segment) => {
    let lines = linesOf.get(segment);
    if (!lines) {
      lines = segmentLines(segment);
      linesOf.set(segment, lines);
    }
    return lines;
  });
}

/** The cue containing the time, else the last begun cue of the current segment. */
export function currentCue(cues: readonly Cue[], timeMs: number, segmentIndex: number): Cue | undefined {
  const containing = cues.find((cue) => timeMs >= cue.startMs && timeMs < cue.endMs);
  if (containing) return containing;
  let begun: Cue | undefined;
  for (const cue of cues) if (cue.segmentIndex === segmentIndex && cue.startMs <= timeMs) begun = cue;
  return begun;
}

export function currentLineIndex(
  lines: readonly SubtitleLine[],
  timeMs: number,
  segmentIndex: number,
): number {
  const cue = currentCue(
    lines.flatMap((line) => line.cues),
    timeMs,
    segmentIndex,
  );
  return cue ? lines.findIndex((line) => line.cues.includes(cue)) : -1;
}
