// The podcast transcript's page side: the player's transcript updated once per announced segment
// (the segment merged in, the lines made again, the list drawn and laid out), against drawing all
// the same lines once, each as a transcript line, in a fresh list.
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { Transcript } from "../src/ai/podcast/Transcript";
import { applyStreamEvent, type FollowState } from "../src/ai/podcast/follow";
import { subtitleLines } from "../src/ai/podcast/subtitles";
import type { PodcastSegment } from "../src/ai/podcast/types";
import { percentile } from "./benchPageTools";

const SEGMENT_MS = 4_000;

function segment(index: number): PodcastSegment {
  const one = `Speaker ${index % 2 ? "two" : "one"} says line ${index} with a few more words in it.`;
  const two = `And then a second sentence follows, ${index}.`;
  return {
    segmentIndex: index,
    startMs: index * SEGMENT_MS,
    durationMs: SEGMENT_MS,
    text: `${one} ${two}`,
    textTimestamps: [
      { text: one, bg: 0, ed: SEGMENT_MS / 2 },
      { text: two, bg: SEGMENT_MS / 2, ed: SEGMENT_MS },
    ],
  } as PodcastSegment;
}

function host(): HTMLDivElement {
  const element = document.createElement("div");
  element.style.cssText = "position:fixed;inset:0;overflow:auto;font:16px sans-serif";
  document.body.append(element);
  return element;
}

// One run of announcements, kept between calls: a call answers within the driver's time limit.
let run: {
  element: HTMLDivElement;
  root: ReturnType<typeof createRoot>;
  state: FollowState;
  times: number[];
  /** Each update's phases: merge, lines, render, layout. */
  phases: number[][];
} | null = null;

/** A fresh transcript with no segments. */
async function begin() {
  const element = host();
  run = {
    element,
    root: createRoot(element),
    state: { generationProgress: 0, durationMs: 0, latestSegmentIndex: -1, segments: [], metadataVersion: 0 },
    times: [],
    phases: [],
  };
}

/** The next `count` segments announced one by one, each update timed. */
async function announce(count: number) {
  const held = run!;
  for (let step = 0; step < count; step += 1) {
    const start = performance.now();
    const index = held.state.segments.length;
    held.state = applyStreamEvent(held.state, "SEGMENT_READY", { segment: segment(index) }).state;
    const merged = performance.now();
    const lines = subtitleLines(held.state.segments);
    const made = performance.now();
    flushSync(() => held.root.render(<Transcript lines={lines} current={0} />));
    const rendered = performance.now();
    void held.element.scrollHeight;
    const laid = performance.now();
    held.times.push(laid - start);
    held.phases.push([merged - start, made - merged, rendered - made, laid - rendered]);
    // Each announcement arrives in a task of its own.
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
}

/** The run's figures: the last `tail` updates' mean, p95, longest and which, and those over 50 ms. */
async function end(tail: number) {
  const { element, root, times, phases } = run!;
  run = null;
  const lines = Number(element.querySelector<HTMLElement>("[data-lines]")?.dataset.lines ?? 0);
  const drawn = element.querySelectorAll(".podcast-line").length;
  root.unmount();
  element.remove();
  const last = times.slice(-tail);
  return {
    lines,
    drawn,
    lastMean: last.reduce((sum, ms) => sum + ms, 0) / last.length,
    p95: percentile(times, 0.95),
    longest: Math.max(...times),
    longestAt: times.indexOf(Math.max(...times)),
    over50: times.filter((ms) => ms > 50).length,
    // The updates over 50 ms: which, and their phases (merge/lines/render/layout).
    slow: times
      .map((ms, at) => ({ ms, at }))
      .filter((one) => one.ms > 50)
      .map((one) => `#${one.at + 1} ${phases[one.at]!.map((p) => p.toFixed(0)).join("/")}`)
      .join(", "),
  };
}

/** `count` tasks each doing the same fixed work of about a millisecond: how many took over 50 ms (the machine's stalls). */
async function control(count: number) {
  const times: number[] = [];
  let sink = 0;
  for (let step = 0; step < count; step += 1) {
    const start = performance.now();
    for (let i = 0; i < 200_000; i++) sink += Math.sqrt(i);
    times.push(performance.now() - start);
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  return {
    median: [...times].sort((a, b) => a - b)[times.length >> 1]!,
    over50: times.filter((ms) => ms > 50).length,
    longest: Math.max(...times),
    sink,
  };
}

/** The same `count` segments' lines drawn once in a fresh list. */
async function once(count: number) {
  const segments = Array.from({ length: count }, (_, index) => segment(index));
  const element = host();
  const root = createRoot(element);
  const start = performance.now();
  const lines = subtitleLines(segments);
  flushSync(() =>
    root.render(
      lines.map((line, at) => (
        <div
          key={`${line.segmentIndex}:${line.startMs}`}
          className={`podcast-line${at ? "" : " podcast-line-current"}`}
        >
          {line.text}
        </div>
      )),
    ),
  );
  void element.scrollHeight;
  const ms = performance.now() - start;
  const drawn = element.childElementCount;
  root.unmount();
  element.remove();
  return { ms, lines: drawn };
}

/** A scrolled box shown for two frames (the engine's first scrolled box), then removed. */
async function scrolledOnce() {
  const element = host();
  element.innerHTML = "<div style='height:5000px'>x</div>";
  void element.scrollHeight;
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  element.remove();
}

Object.assign(window, { transcriptBench: { begin, announce, end, once, control, scrolledOnce } });
