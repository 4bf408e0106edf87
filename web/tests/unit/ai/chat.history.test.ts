import { describe, expect, it } from "vitest";
import { buildHistory } from "@/ai/chat/history";
import type { ChatMessage } from "@/ai/chat/types";

const PODCAST = "podcast of the talk";
const cite = '<span class="source-index" data-source="source-ab12">1</span>';

function pair(n: number, answer = true): ChatMessage[] {
  const sequenceId = `q${n}`;
  const asked: ChatMessage = {
    role: "user",
    content: `question ${n}`,
    sessionId: "s",
    sequenceId,
    reference: null,
  };
  const answered: ChatMessage = {
    role: "assistant",
    content: `answer ${n}${cite}`,
    sessionId: "s",
    sequenceId,
  };
  return answer ? [asked, answered] : [asked];
}

function podcast(n: number, podcastId?: string): ChatMessage[] {
  const sequenceId = `p${n}`;
  return [
    { role: "user", content: "make a podcast", sessionId: "s", sequenceId },
    {
      role: "assistant",
      content: "",
      sessionId: "s",
      sequenceId,
      podcastLocalId: `local${n}`,
      podcast: podcastId ? { podcastId } : {},
    },
  ];
}

const questions = (messages: ChatMessage[]) => buildHistory(messages, PODCAST).map((entry) => entry.question);
const range = (from: number, to: number) =>
  Array.from({ length: to - from + 1 }, (_, at) => `question ${from + at}`);

describe("the history sent with a question", () => {
  it.each([
    [
      "eleven pairs send the last ten",
      Array.from({ length: 11 }, (_, at) => pair(at + 1)).flat(),
      range(2, 11),
    ],
    [
      "an unanswered question is left out",
      [...pair(1), ...pair(2, false), ...pair(3)],
      ["question 1", "question 3"],
    ],
    [
      "an unanswered newest question does not cut the ten",
      [...Array.from({ length: 11 }, (_, at) => pair(at + 1)).flat(), ...pair(12, false)],
      range(2, 11),
    ],
    [
      "a podcast is one turn and its request is skipped",
      [...pair(1), ...podcast(1, "pod-1"), ...pair(2)],
      ["question 1", PODCAST, "question 2"],
    ],
    ["a podcast without an id is not sent", [...pair(1), ...podcast(1)], ["question 1"]],
  ])("%s", (_name, messages, expected) => {
    expect(questions(messages)).toEqual(expected);
  });

  it("sends turns without citation elements and podcasts with their id", () => {
    const messages = [...pair(1), ...podcast(1, "pod-1")];
    messages[0]!.reference = "the passage";
    expect(buildHistory(messages, PODCAST)).toEqual([
      { question: "question 1", reference: "the passage", answer: "answer 1" },
      { type: "PODCAST", podcastId: "pod-1", question: PODCAST, answer: "" },
    ]);
  });
});
