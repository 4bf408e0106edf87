// The book-search benchmark's calls inside our binary's application page: a watch of the page's
// keyword results from the stream's first byte to the frame where the last store's results are
// drawn, and the event-stream parser alone over the same bytes, each with its longest frame gap;
// and the frames of the page left alone for as long, the machine's own share of the gaps.
import { SseParser } from "../src/services/eventSource";

const PIECE = 16 * 1024;

interface Frames {
  drawnAt: number;
  /** Each frame's time and the gap since the frame before it. */
  frames: { at: number; gap: number }[];
}

interface Watch {
  done: Promise<Frames>;
}

let watch: Watch | null = null;

/** Where a search's time went before its first frames: the Enter's own task and the long tasks after it. */
interface Course {
  enterAt: number;
  /** The Enter's keydown dispatch (the work React does in it). */
  enterMs: number;
  /** The Enter's whole task: the dispatch and the render React runs in its microtask. */
  enterTaskMs: number;
  /** Tasks over 16 ms seen between two pings of a message-channel probe, from the Enter on. */
  longTasks: { at: number; ms: number }[];
  /** What happened from the Enter on: React's commits into the page (nodes added and removed, and with `layout` the style and layout they cost when forced at once) and animation frames. */
  marks: { at: number; what: string }[];
  layout: boolean;
}
let course: Course | null = null;
// Style elements added to ("+") or removed from ("-") the head from the Enter to its second frame,
// each with its hashes and the start of its text.
const styleChanges: string[] = [];
const noteStyles = (record: MutationRecord) => {
  const name = (node: Node) =>
    node instanceof Element
      ? `${node.getAttribute("data-token-hash") ?? ""}/${node.getAttribute("data-css-hash") ?? node.localName}[${(node.textContent ?? "").slice(0, 40).replace(/\s+/g, "")}]`
      : "";
  for (const node of record.addedNodes) styleChanges.push(`+${name(node)}`);
  for (const node of record.removedNodes) styleChanges.push(`-${name(node)}`);
};
const styleWatch = new MutationObserver((records) => records.forEach(noteStyles));
// React's commits into the page: their callback runs at the end of the task that committed.
const commitWatch = new MutationObserver((records) => {
  if (!course) return;
  const at = performance.now();
  let added = 0;
  let removed = 0;
  for (const record of records) {
    added += record.addedNodes.length;
    removed += record.removedNodes.length;
  }
  let what = `commit+${added}-${removed}`;
  if (course.layout) {
    const start = performance.now();
    void document.body.getBoundingClientRect().height;
    what += ` layout ${(performance.now() - start).toFixed(0)}`;
  }
  course.marks.push({ at, what });
});
let probing = false;

// Pings itself task after task until stopped; a gap between two pings is another task's time.
function probe(into: { longTasks: { at: number; ms: number }[] }): void {
  const channel = new MessageChannel();
  let last = performance.now();
  channel.port1.onmessage = () => {
    const now = performance.now();
    if (now - last > 16) into.longTasks.push({ at: last, ms: now - last });
    last = now;
    if (probing) channel.port2.postMessage(0);
    else channel.port1.close();
  };
  channel.port2.postMessage(0);
}
let confirmed = false;

// Frame times until `finished` holds at a frame; the frame's time and every gap between frames.
function framesUntil(finished: () => boolean): Promise<Frames> {
  return new Promise((resolve) => {
    const frames: { at: number; gap: number }[] = [];
    let last = performance.now();
    const frame = (at: number) => {
      frames.push({ at, gap: at - last });
      if (probing) course?.marks.push({ at: performance.now(), what: "frame" });
      last = at;
      if (finished()) resolve({ drawnAt: at, frames });
      else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
}

function streamEntry(): PerformanceResourceTiming | undefined {
  return (performance.getEntriesByType("resource") as PerformanceResourceTiming[])
    .filter((entry) => /\/stores\/books\?/.test(entry.name))
    .at(-1);
}

const StoreSearchBench = {
  /** Confirms the disclaimer when it shows; true once the search page is there without it. */
  async confirmDisclaimer(): Promise<boolean> {
    // A closed dialog may stay in the document a while: it is clicked once.
    // Confirmed for good, so that the start view the searches begin from shows no dialog.
    const confirm = document.querySelector<HTMLElement>("[data-testid=find-disclaimer-confirm]");
    if (confirm && !confirmed) {
      confirmed = true;
      document.querySelector<HTMLElement>(".find-disclaimer-footer input[type=checkbox]")?.click();
      await new Promise((r) => requestAnimationFrame(r));
      confirm.click();
    }
    return confirmed && !!document.querySelector("[data-testid=find-query]");
  },
  async storesShown(stores: number): Promise<boolean> {
    return (document.querySelector("[data-testid=find-stores-button]")?.textContent ?? "").includes(
      String(stores),
    );
  },
  /** Types `query` into the start view's field as React sees input, starts the watch for `stores` and presses Enter (true once done). */
  async search(query: string, stores: number, layout = false): Promise<boolean> {
    // From the result view, back to the start view first.
    const back = document.querySelector<HTMLButtonElement>(".find-result-bar button");
    if (back) {
      back.click();
      return false;
    }
    const field = document.querySelector<HTMLTextAreaElement>("textarea[data-testid=find-query]");
    if (!field) return false;
    const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
    setValue.call(field, query);
    field.dispatchEvent(new Event("input", { bubbles: true }));
    await new Promise((r) => requestAnimationFrame(r));
    // A field not laid out yet refuses the text (it keeps to two lines): tried again.
    if (field.value !== query) return false;
    // The watch starts on the start view, so no frame of the last search's results counts.
    await StoreSearchBench.watchKeyword(stores);
    // Pressed in a task of its own once the driver's call has returned, as a key press comes.
    await new Promise<void>((resolve) => {
      setTimeout(() => {
        const pressed: Course = {
          enterAt: performance.now(),
          enterMs: 0,
          enterTaskMs: 0,
          longTasks: [],
          marks: [],
          layout,
        };
        commitWatch.observe(document.querySelector("[data-testid=find-books]")!, {
          childList: true,
          subtree: true,
        });
        styleChanges.length = 0;
        styleWatch.disconnect();
        styleWatch.observe(document.head, { childList: true });
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            for (const record of styleWatch.takeRecords()) noteStyles(record);
            styleWatch.disconnect();
          }),
        );
        course = pressed;
        probing = true;
        probe(pressed);
        field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
        pressed.enterMs = performance.now() - pressed.enterAt;
        // Queued after React's own microtask for the update the keydown made.
        queueMicrotask(() => (pressed.enterTaskMs = performance.now() - pressed.enterAt));
        resolve();
      }, 0);
    });
    return true;
  },
  /** Starts watching for `stores` of `stores` loaded and a full first page of results. */
  async watchKeyword(stores: number): Promise<void> {
    performance.clearResourceTimings();
    const want = `${stores}/${stores}`;
    watch = {
      done: framesUntil(
        () =>
          document.querySelector("[data-testid=find-progress]")?.textContent === want &&
          document.querySelectorAll("[data-testid=find-result]").length === 10,
      ),
    };
  },
  /** The watched search: first byte to the last store's page drawn, and the longest frame gap after the first byte. */
  async keywordResult(): Promise<{
    ms: number;
    longestGap: number;
    longestInside: number;
    over50: number;
    results: number;
    enterMs: number;
    enterTaskMs: number;
    longestTaskToFirstByte: number;
    firstByteAfterEnter: number;
    keywordRequestAfterEnter: number;
    aiFirstByteAfterEnter: number;
    longTasks: { afterEnter: number; ms: number; marks: string[] }[];
    gaps: { afterEnter: number; ms: number }[];
    styleChanges: string[];
    fromEnterMs: number;
    longestFromEnter: number;
    over50FromEnter: number;
  }> {
    const { drawnAt, frames } = await watch!.done;
    probing = false;
    commitWatch.disconnect();
    // The stream's timing entry is written once its body has ended.
    for (let i = 0; i < 200 && !streamEntry(); i++) await new Promise((r) => setTimeout(r, 10));
    const entry = streamEntry();
    if (!entry) throw new Error("no timing of the keyword stream");
    const firstByte = entry.responseStart || entry.startTime;
    const enterAt = course?.enterAt ?? 0;
    const ai = (performance.getEntriesByType("resource") as PerformanceResourceTiming[])
      .filter((one) => /\/stores\/books\/recommendations\?/.test(one.name))
      .at(-1);
    return {
      styleChanges: [...styleChanges],
      enterMs: course?.enterMs ?? 0,
      enterTaskMs: course?.enterTaskMs ?? 0,
      longestTaskToFirstByte: Math.max(
        course?.enterTaskMs ?? 0,
        ...(course?.longTasks ?? []).filter((one) => one.at < firstByte).map((one) => one.ms),
      ),
      firstByteAfterEnter: firstByte - enterAt,
      keywordRequestAfterEnter: entry.startTime - enterAt,
      aiFirstByteAfterEnter: ai ? (ai.responseStart || ai.startTime) - enterAt : -1,
      longTasks: (course?.longTasks ?? [])
        .filter((one) => one.at < drawnAt)
        .map((one) => ({
          afterEnter: one.at - enterAt,
          ms: one.ms,
          // What ran in the task (or tasks) between the two pings.
          marks: (course?.marks ?? [])
            .filter((mark) => mark.at >= one.at && mark.at <= one.at + one.ms)
            .map((mark) => `${mark.what}@${(mark.at - enterAt).toFixed(0)}`),
        })),
      gaps: frames
        .filter((one) => one.gap > 50)
        .map((one) => ({ afterEnter: one.at - one.gap - enterAt, ms: one.gap })),
      ms: drawnAt - firstByte,
      // The gaps of frames that ended after the first byte.
      longestGap: Math.max(0, ...frames.filter((one) => one.at > firstByte).map((one) => one.gap)),
      // Those that also began after it.
      longestInside: Math.max(
        0,
        ...frames.filter((one) => one.at - one.gap >= firstByte).map((one) => one.gap),
      ),
      over50: frames.filter((one) => one.at > firstByte && one.gap > 50).length,
      // From the Enter: the frames that ended after it.
      fromEnterMs: drawnAt - enterAt,
      longestFromEnter: Math.max(0, ...frames.filter((one) => one.at > enterAt).map((one) => one.gap)),
      over50FromEnter: frames.filter((one) => one.at > enterAt && one.gap > 50).length,
      results: document.querySelectorAll("[data-testid=find-result]").length,
    };
  },
  /** Frames and tasks for `ms` while the page is left alone: the longest frame gap, how many exceed 50 ms, and the longest task the probe saw. */
  async idle(ms: number): Promise<{ longestGap: number; over50: number; longestTask: number }> {
    await new Promise((r) => requestAnimationFrame(r));
    const start = performance.now();
    const tasks = { longTasks: [] as { at: number; ms: number }[] };
    probing = true;
    probe(tasks);
    const { frames } = await framesUntil(() => performance.now() - start >= ms);
    probing = false;
    const gaps = frames.slice(1).map((one) => one.gap);
    return {
      longestGap: Math.max(0, ...gaps),
      over50: gaps.filter((gap) => gap > 50).length,
      longestTask: Math.max(0, ...tasks.longTasks.map((one) => one.ms)),
    };
  },
  /** The parser alone over `text` in network-sized pieces, with every event's data parsed as the page does. */
  async parserOnly(text: string): Promise<{ ms: number; longestGap: number; results: number }> {
    const bytes = new TextEncoder().encode(text);
    let parsed = false;
    const frames = framesUntil(() => parsed);
    await new Promise((r) => requestAnimationFrame(r));
    const start = performance.now();
    const decoder = new TextDecoder();
    const parser = new SseParser();
    let results = 0;
    for (let at = 0; at < bytes.length; at += PIECE)
      for (const event of parser.push(decoder.decode(bytes.subarray(at, at + PIECE), { stream: true })))
        if (event.type === "BOOK") results += (JSON.parse(event.data) as unknown[]).length;
    const ms = performance.now() - start;
    parsed = true;
    const { frames: drawn } = await frames;
    return { ms, longestGap: Math.max(0, ...drawn.slice(1).map((one) => one.gap)), results };
  },
};

(window as unknown as Record<string, unknown>).StoreSearchBench = StoreSearchBench;
