// The player's whole transcript as a virtual list: only the lines in view (and a few around them)
// are in the document, so that a transcript of thousands of lines costs an announced segment no
// more than a few; the lines' heights are measured as they are drawn.
import { memo, useLayoutEffect, useMemo, useRef, useState, type ReactElement } from "react";
import { centringScroll, measuredOffsets, visibleRows } from "@/frame/virtualRows";
import type { SubtitleLine } from "./subtitles";

// One line of text with its padding, the commonest height.
export const LINE_HEIGHT = 38;
// About how long a smooth scroll of the list takes.
const SMOOTH_SCROLL_MS = 800;

export const lineKey = (line: SubtitleLine) => `${line.segmentIndex}:${line.startMs}`;
const lineKind = () => "line" as const;

/** The top of every line and, last, the height of them all, by the heights measured so far. */
export function lineOffsets(
  lines: readonly SubtitleLine[],
  measured: ReadonlyMap<string, number>,
): Float64Array {
  return measuredOffsets(lines, measured, lineKey, lineKind, { line: LINE_HEIGHT });
}

// A line re-renders only when its text, place or being current changes.
const TranscriptLine = memo(function TranscriptLine({
  text,
  row,
  top,
  current,
}: {
  text: string;
  row: number;
  top: number;
  current: boolean;
}) {
  return (
    <div
      data-row={row}
      style={{ position: "absolute", top, left: 0, right: 0, boxSizing: "border-box" }}
      className={`podcast-line${current ? " podcast-line-current" : ""}`}
      aria-current={current ? "true" : undefined}
    >
      {text}
    </div>
  );
});

interface Anchor {
  key: string;
  index: number;
  // The scroll position less the anchor line's top.
  delta: number;
}

/** The whole transcript, the current line marked and brought to the middle when it changes. */
export function Transcript({ lines, current }: { lines: readonly SubtitleLine[]; current: number }) {
  const list = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(0);
  const [measured, setMeasured] = useState<ReadonlyMap<string, number>>(() => new Map());
  const offsets = useMemo(() => lineOffsets(lines, measured), [lines, measured]);
  const [start, end] = visibleRows(offsets, scrollTop, viewHeight);

  useLayoutEffect(() => {
    const element = list.current;
    if (!element) return;
    setViewHeight(element.clientHeight);
    const observer = new ResizeObserver(() => setViewHeight(element.clientHeight));
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  // The first line in view and where it stood: when lines come or change above it, the scroll
  // position moves with it, so that what is in view stays (not while gliding to the current line).
  const anchor = useRef<Anchor | null>(null);
  // What the last layout pass drew by, for the scroll handler.
  const latest = useRef({ lines, offsets });
  const smoothUntil = useRef(0);
  const anchorAt = (element: HTMLElement, { lines, offsets: at }: typeof latest.current) => {
    const index = visibleRows(at, element.scrollTop, 0, 0)[0];
    const line = lines[index];
    anchor.current = line ? { key: lineKey(line), index, delta: element.scrollTop - at[index]! } : null;
  };
  // The line being brought to the middle, until it is drawn and measured; taken up when the current
  // line changes (and when the transcript is first shown).
  const centring = useRef<number | null>(null);
  const lastCurrent = useRef<string | null | undefined>(undefined);

  useLayoutEffect(() => {
    const element = list.current;
    if (!element) return;
    latest.current = { lines, offsets };
    // Known by its key: lines coming above move its index, not the line.
    const currentKey = lines[current] ? lineKey(lines[current]) : null;
    if (currentKey !== lastCurrent.current) {
      lastCurrent.current = currentKey;
      centring.current = current >= 0 ? current : null;
    }
    // Lines drawn with a height other than the one they were laid out by.
    let changed: Map<string, number> | null = null;
    for (const div of element.querySelectorAll<HTMLElement>("div[data-row]")) {
      const i = Number(div.dataset.row);
      const line = lines[i];
      if (!line) continue;
      const height = div.getBoundingClientRect().height;
      if (Math.abs(height - (offsets[i + 1]! - offsets[i]!)) < 0.5) continue;
      changed ??= new Map(measured);
      changed.set(lineKey(line), height);
    }
    const gliding = performance.now() < smoothUntil.current;
    const held = anchor.current;
    if (held && !gliding && centring.current === null) {
      const index =
        lines[held.index] && lineKey(lines[held.index]!) === held.key
          ? held.index
          : lines.findIndex((line) => lineKey(line) === held.key);
      if (index >= 0) {
        const top = offsets[index]! + held.delta;
        if (Math.abs(top - element.scrollTop) > 0.5) {
          element.scrollTop = top;
          setScrollTop(element.scrollTop);
        }
      }
    }
    if (changed) {
      anchorAt(element, latest.current);
      setMeasured(changed);
      return;
    }
    const row = centring.current;
    if (row !== null && row < lines.length) {
      const maxTop = element.scrollHeight - element.clientHeight;
      const top = centringScroll(offsets, row, element.scrollTop, element.clientHeight, maxTop);
      if (row < start || row >= end) {
        // Not drawn: jump to where it is thought to be, and glide the rest once it is measured.
        if (top !== null) {
          element.scrollTop = top;
          setScrollTop(element.scrollTop);
        }
        if (top === null || Math.abs(element.scrollTop - top) > 1) centring.current = null;
      } else {
        centring.current = null;
        if (top !== null) {
          smoothUntil.current = performance.now() + SMOOTH_SCROLL_MS;
          element.scrollTo?.({ top, behavior: "smooth" });
        }
      }
    } else centring.current = null;
    anchorAt(element, latest.current);
  }, [current, lines, offsets, measured, start, end]);

  const drawn: ReactElement[] = [];
  for (let i = start; i < end; i++) {
    const line = lines[i]!;
    drawn.push(
      <TranscriptLine
        key={lineKey(line)}
        text={line.text}
        row={i}
        top={offsets[i]!}
        current={i === current}
      />,
    );
  }
  return (
    <div
      ref={list}
      className="podcast-transcript"
      data-testid="podcast-transcript"
      data-lines={lines.length}
      style={{ height: "100%", overflowY: "auto" }}
      onScroll={(event) => {
        anchorAt(event.currentTarget, latest.current);
        setScrollTop(event.currentTarget.scrollTop);
      }}
    >
      <div style={{ position: "relative", height: offsets[lines.length] }}>{drawn}</div>
    </div>
  );
}
