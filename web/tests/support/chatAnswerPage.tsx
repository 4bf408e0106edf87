// A page that shows the assistant's answers as the reader's panel does: a conversation session whose
// ask runs the real request over a scripted event stream (pieces of bytes, optionally spaced in
// time), the streaming answer and the stored ones rendered through the sanitiser with their cited
// passages. Used by the hostile-answer test in Chromium and by the streaming benchmark.
import { memo, useLayoutEffect, useMemo, useRef, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import { Answer } from "../../src/ai/chat/Answer";
import { BlockSplitter, blockHtml } from "../../src/ai/chat/answerBlocks";
import { askQuestion } from "../../src/ai/chat/ask";
import { renderAnswerHtml } from "../../src/ai/chat/sanitize";
import { ChatSession, type ChatRecords } from "../../src/ai/chat/session";
import type { ChatMessage } from "../../src/ai/chat/types";
import { useSessionView } from "../../src/ai/chat/useSessionView";

// Time spent rendering and committing the view, summed over its updates.
let busy = 0;

// A stored answer with its cited passages, as the panel shows it with the source list open.
const Stored = memo(function Stored({ answer }: { answer: ChatMessage }) {
  return (
    <div>
      <Answer content={answer.content} />
      <ol className="ai-chat-source-list">
        {Object.values(answer.sourceMap ?? {}).map((source) => (
          <li key={source.sourceName}>
            <span
              className="ai-chat-source-text"
              dangerouslySetInnerHTML={{ __html: renderAnswerHtml(source.sources) }}
            />
          </li>
        ))}
      </ol>
    </div>
  );
});

// The benchmark's baseline for a growing block: the answer's finished blocks kept as the panel
// keeps them, its open block rendered whole again on every update.
function WholeOpenBlockAnswer({ content }: { content: string }) {
  const [splitter] = useState(() => new BlockSplitter());
  const blocks = useMemo(() => splitter.split(content).map(blockHtml), [splitter, content]);
  const container = useRef<HTMLDivElement>(null);
  const shown = useRef<{ html: string; nodes: ChildNode[] }[]>([]);
  useLayoutEffect(() => {
    const list = shown.current;
    let same = 0;
    while (same < list.length && same < blocks.length && list[same]!.html === blocks[same]) same += 1;
    for (const block of list.splice(same)) for (const node of block.nodes) node.remove();
    for (const html of blocks.slice(same)) {
      const template = document.createElement("template");
      template.innerHTML = html;
      const nodes = Array.from(template.content.childNodes);
      container.current!.append(template.content);
      list.push({ html, nodes });
    }
  }, [blocks]);
  return <div className="ai-chat-answer" ref={container} />;
}

let wholeOpenBlock = false;

function View({ session }: { session: ChatSession }) {
  // eslint-disable-next-line react-hooks/purity -- the benchmark times the render itself
  const began = performance.now();
  useLayoutEffect(() => {
    busy += performance.now() - began;
  });
  const view = useSessionView(session);
  return (
    <div className="ai-chat-messages">
      {view.messages
        .filter((m) => m.role === "assistant")
        .map((answer, at) => (
          <Stored key={at} answer={answer} />
        ))}
      {view.streaming ? (
        wholeOpenBlock ? (
          <WholeOpenBlockAnswer content={view.streaming.content} />
        ) : (
          <Answer content={view.streaming.content} />
        )
      ) : null}
    </div>
  );
}

let root: Root | null = null;
let holder: HTMLElement | null = null;

function mount(session: ChatSession): void {
  root?.unmount();
  holder?.remove();
  holder = document.createElement("div");
  document.body.append(holder);
  root = createRoot(holder);
  flushSync(() => root!.render(<View session={session} />));
}

function memoryRecords(stored: ChatMessage[] = []): ChatRecords {
  const kept = [...stored];
  return {
    get: async () => kept.map((message) => structuredClone(message)),
    add: async (_hash, messages) => void kept.push(...messages),
    edit: async () => undefined,
  };
}

/** Waits, frame by frame, until every stored answer of `session` is in the document. */
async function shownAll(session: ChatSession): Promise<void> {
  const stored = () => session.state().messages.filter((m) => m.role === "assistant").length;
  while (holder!.querySelectorAll(".ai-chat-answer").length !== stored() || session.state().streaming)
    await new Promise((resolve) => requestAnimationFrame(resolve));
}

let made = 0;

function newSession(records: ChatRecords, pieces: string[][] = [], gapMs = 0): ChatSession {
  let asked = 0;
  const encoder = new TextEncoder();
  const respond = (chunks: string[]) =>
    new Response(
      new ReadableStream<Uint8Array>({
        async start(controller) {
          for (const chunk of chunks) {
            if (gapMs > 0) await new Promise((resolve) => setTimeout(resolve, gapMs));
            controller.enqueue(encoder.encode(chunk));
          }
          controller.close();
        },
      }),
      { headers: { "Content-Type": "text/event-stream" } },
    );
  return new ChatSession(
    { hash: "book", bookId: "book", title: "Book", author: "" },
    {
      records,
      api: { vote: async () => undefined },
      uuid: () => `id-${++made}`,
      podcastQuestion: () => "podcast",
      ask: (request, options) =>
        askQuestion(request, { ...options, fetch: async () => respond(pieces[asked++] ?? []) }),
    },
  );
}

/** One answer streamed from `chunks` (pieces of the event stream's text), each `gapMs` after the
 *  last: time to the stored answer shown, the longest gap between frames and the longest task.
 *  With `wholeOpen`, the streaming answer's open block is rendered whole on each update. */
async function streamAnswer(chunks: string[], gapMs = 0, wholeOpen = false) {
  wholeOpenBlock = wholeOpen;
  const session = newSession(memoryRecords(), [chunks], gapMs);
  mount(session);
  let longest = 0;
  let last = performance.now();
  let frames = true;
  const frame = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (frames) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  let longTask = 0;
  const observer =
    typeof PerformanceObserver !== "undefined" &&
    PerformanceObserver.supportedEntryTypes?.includes("longtask")
      ? new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) longTask = Math.max(longTask, entry.duration);
        })
      : null;
  observer?.observe({ type: "longtask" });
  busy = 0;
  const started = performance.now();
  await session.ask("Question?", { kind: "auto", rag: false });
  await shownAll(session);
  const elapsed = performance.now() - started;
  frames = false;
  for (const entry of observer?.takeRecords() ?? []) longTask = Math.max(longTask, entry.duration);
  observer?.disconnect();
  const final = session.state().messages.find((m) => m.role === "assistant") ?? null;
  return {
    elapsed,
    busy,
    final,
    longestFrameGap: longest,
    longestTask: observer ? longTask : null,
    ...shownState(),
  };
}

/** The final answer rendered once (the baseline). */
async function renderOnce(message: ChatMessage) {
  busy = 0;
  const started = performance.now();
  const session = newSession(memoryRecords([message]));
  mount(session);
  await session.load();
  await shownAll(session);
  return { elapsed: performance.now() - started, busy, ...shownState() };
}

/** `count` answers streamed one after another into one conversation, all kept shown. */
async function streamMany(chunks: string[], count: number) {
  const session = newSession(
    memoryRecords(),
    Array.from({ length: count }, () => chunks),
  );
  mount(session);
  for (let at = 0; at < count; at += 1) await session.ask(`Question ${at}?`, { kind: "auto", rag: false });
  await shownAll(session);
  return { answers: session.state().messages.filter((m) => m.role === "assistant").length };
}

/** The conversation mounted empty (the heap's starting point). */
async function mountEmpty() {
  mount(newSession(memoryRecords()));
  await new Promise((resolve) => requestAnimationFrame(resolve));
}

/** What the shown messages hold: text length, the elements a hostile answer would need. */
function shownState() {
  const scope = holder!;
  return {
    text: scope.textContent ?? "",
    citations: scope.querySelectorAll(".source-index").length,
    dangerous: scope.querySelectorAll(
      "img, script, style, iframe, svg, object, embed, [onclick], [onerror], [onload], [style], [srcdoc]",
    ).length,
    badLinks: [...scope.querySelectorAll("a[href]")].filter(
      (a) => !/^https?:/i.test(a.getAttribute("href") ?? ""),
    ).length,
    pwned: (window as unknown as { __pwned?: unknown }).__pwned ?? null,
  };
}

async function clear(): Promise<void> {
  root?.unmount();
  root = null;
  holder?.remove();
  holder = null;
}

Object.assign(window, { chatAnswerPage: { streamAnswer, renderOnce, streamMany, mountEmpty, clear } });
