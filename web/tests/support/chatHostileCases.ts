// Hostile answers, cited passages and stored messages written by someone else, shown by the
// assistant's answer page (tests/support/chatAnswerPage.tsx) in a browser: the table and its road,
// shared by the Chromium and our binary's tests.
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { expect } from "vitest";
import { chatAnswer } from "./accountService";

/** A loopback server that records every request: a remote load the answers must never make. */
export async function startBeacon(): Promise<{ url: string; hits: string[]; close(): Promise<void> }> {
  const hits: string[] = [];
  const server = createServer((request, response) => {
    hits.push(request.url ?? "");
    response.end();
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    hits,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

interface Shown {
  text: string;
  citations: number;
  dangerous: number;
  badLinks: number;
  pwned: unknown;
}

/** The event stream's text of a scripted answer. */
function streamText(steps: Parameters<typeof chatAnswer>[0]): string {
  const scripted = chatAnswer(steps) as { sse: unknown[] };
  return scripted.sse
    .filter((piece): piece is string => typeof piece === "string" && piece !== "close")
    .join("");
}

export type AnswerPageCall = <T>(name: string, ...args: unknown[]) => Promise<T>;

/** Hostile answer texts (also the translation roads' hostile translated texts). */
export const hostileAnswers = (beacon: string) => [
  { name: "image with a handler", answer: '<img src=x onerror="window.__pwned=1">' },
  { name: "svg with a handler", answer: '<svg onload="window.__pwned=2"></svg>' },
  { name: "script", answer: "<script>window.__pwned=3</script>" },
  { name: "javascript: link (HTML)", answer: '<a href="javascript:window.__pwned=4">x</a>' },
  { name: "javascript: link (Markdown)", answer: "[x](javascript:window.__pwned=5)" },
  {
    name: "citation span with a handler",
    answer: '<span class="source-index" data-source="source-abcd" onclick="window.__pwned=6">9</span>',
  },
  { name: "style", answer: `<style>body{background:url(${beacon}/style)}</style><p style="x">s</p>` },
  { name: "iframe srcdoc", answer: `<iframe srcdoc="<script>parent.__pwned=7</script>"></iframe>` },
  { name: "remote image (Markdown)", answer: `![x](${beacon}/markdown)` },
  {
    name: "unknown format marker around a handler",
    answer: '[[FMT_9]]<b onclick="window.__pwned=8">b</b>[[/FMT_9]]',
  },
];

/** Shows each hostile answer whole with a cited passage, split over three chunks and as a stored
 *  message; fails where anything ran, survived able to run or fetch, or a link kept another scheme. */
export async function hostileAnswersRoad(call: AnswerPageCall, beacon: string): Promise<void> {
  const rows: { where: string; name: string; shown: Shown }[] = [];
  for (const { name, answer } of hostileAnswers(beacon)) {
    // Whole in one chunk, with a cited passage holding the same markup.
    const whole = await call<Shown>("streamAnswer", [
      streamText([{ chunk: `${answer} Cited [abcd].` }, { source: { id: "abcd", content: answer } }]),
    ]);
    rows.push({ where: "chunk and passage", name, shown: whole });
    // Split inside the markup over three answer chunks, each its own event, streamed apart.
    const third = Math.ceil(answer.length / 3);
    const parts = [answer.slice(0, third), answer.slice(third, 2 * third), answer.slice(2 * third)];
    const split = await call<Shown>(
      "streamAnswer",
      parts.map((part) => streamText([{ chunk: part }])),
      5,
    );
    rows.push({ where: "split over chunks", name, shown: split });
    // A stored message and its passage changed behind the application's back.
    const stored = await call<Shown>("renderOnce", {
      role: "assistant",
      content: answer,
      sessionId: "s",
      sequenceId: "q",
      sourceMap: { abcd: { index: 1, sourceName: "abcd", sources: answer } },
    });
    rows.push({ where: "stored message", name, shown: stored });
  }
  await call("clear");
  const failures = rows.filter(
    ({ shown }) => shown.pwned !== null || shown.dangerous !== 0 || shown.badLinks !== 0,
  );
  expect(failures).toEqual([]);
  // The answers were shown: each whole one with its citation numbered (a hostile span loses its handler and stays a number).
  expect(rows.filter((row) => row.where === "chunk and passage" && row.shown.citations >= 1)).toHaveLength(
    hostileAnswers("").length,
  );
  // The split markup arrived whole: the stream joined the chunks before rendering.
  const splitImage = rows.find(
    (row) => row.where === "split over chunks" && row.name === "remote image (Markdown)",
  );
  expect(splitImage?.shown.text).toContain("x");
}
