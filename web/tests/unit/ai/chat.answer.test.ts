import { describe, expect, it } from "vitest";
import { copyText, rewriteCitations, stripCitations, type SourceMap } from "@/ai/chat/citations";
import {
  DAILY_LIMIT_ERROR,
  answerOutcome,
  applyEvent,
  emptyAnswer,
  type AnswerState,
} from "@/ai/chat/events";
import type { ChatStreamEvent } from "@/ai/chat/stream";

const chunk = (data: string, sequenceId = "q1"): ChatStreamEvent => ({
  event: "AI_ANSWER_CHUNK",
  data: JSON.stringify({ data, sessionId: "s1", sequenceId }),
});
const source = (contentId: string, content = `passage ${contentId}`): ChatStreamEvent => ({
  event: "AI_ANSWER_SOURCE_INDEX",
  data: JSON.stringify({ sequenceId: "q1", data: JSON.stringify({ contentId, content }) }),
});
const fold = (events: ChatStreamEvent[]): AnswerState => events.reduce(applyEvent, emptyAnswer());
const span = (id: string, n: number) => `<span class="source-index" data-source="source-${id}">${n}</span>`;

describe("citation markers", () => {
  const registered: SourceMap = {
    ab12: { index: -1, sourceName: "ab12", sources: "one" },
    CD34: { index: -1, sourceName: "CD34", sources: "two" },
  };

  it.each([
    ["square brackets", "see [ab12].", `see ${span("ab12", 1)}.`],
    ["corner brackets with marks inside", "see 【 #ab12* 】", `see ${span("ab12", 1)}`],
    ["an unregistered id vanishes", "a【zz99】b", "ab"],
    [
      "first citation order, repeats keep their number",
      "[CD34][ab12][CD34]",
      span("CD34", 1) + span("ab12", 2) + span("CD34", 1),
    ],
    ["five characters are no marker", "[ab123]", "[ab123]"],
    ["three characters are no marker", "[ab1]", "[ab1]"],
  ])("%s", (_name, raw, content) => {
    expect(rewriteCitations(raw, registered).content).toBe(content);
  });

  it("keeps given numbers and numbers new citations after them", () => {
    const given: SourceMap = { ...registered, ab12: { ...registered.ab12!, index: 3 } };
    const { content, sources } = rewriteCitations("[CD34] [ab12]", given);
    expect(content).toBe(`${span("CD34", 4)} ${span("ab12", 3)}`);
    expect(sources.CD34!.index).toBe(4);
  });

  it("copies and hands on answers without citations", () => {
    expect(stripCitations(`a${span("ab12", 1)}b`)).toBe("ab");
    expect(copyText(`line${span("ab12", 1)}\\nnext`)).toBe("line\nnext");
  });
});

describe("answer events", () => {
  it("restores a marker whose source arrives after it, and a later citation keeps the first number", () => {
    const state = fold([
      chunk("A [ab12] "),
      chunk("B [cd"),
      chunk("34]"),
      source("cd34"),
      source("ab12"),
      chunk(" [cd34]"),
    ]);
    expect(state.raw).toBe("A [ab12] B [cd34] [cd34]");
    expect(state.content).toBe(`A ${span("ab12", 2)} B ${span("cd34", 1)} ${span("cd34", 1)}`);
    expect(state.sources.cd34).toEqual({ index: 1, sourceName: "cd34", sources: "passage cd34" });
    expect([state.sessionId, state.sequenceId, state.chunks]).toEqual(["s1", "q1", 4]);
  });

  it("skips events it cannot read", () => {
    const broken: ChatStreamEvent[] = [
      { event: "AI_ANSWER_CHUNK", data: "{not json" },
      { event: "AI_ANSWER_SOURCE_INDEX", data: JSON.stringify({ data: "{}" }) },
      {
        event: "AI_ANSWER_SOURCE_INDEX",
        data: JSON.stringify({ data: JSON.stringify({ contentId: "x<y>" }) }),
      },
      { event: "SOMETHING_NEW", data: "1" },
    ];
    const state = fold([chunk("kept"), ...broken]);
    expect(state).toEqual(fold([chunk("kept")]));
  });

  it.each([
    ["chunks then END", [chunk("a"), { event: "END" }], { kind: "answered" }],
    ["END alone", [{ event: "END" }], { kind: "noAnswer" }],
    [
      "ERROR 100003 first",
      [{ event: "ERROR", data: "100003" }],
      { kind: "dailyLimit", error: DAILY_LIMIT_ERROR },
    ],
    [
      "ERROR 100003 after another error",
      [
        { event: "ERROR", data: "5" },
        { event: "ERROR", data: "100003" },
      ],
      { kind: "dailyLimit", error: DAILY_LIMIT_ERROR },
    ],
    [
      "another ERROR after chunks",
      [chunk("a"), { event: "ERROR", data: "500123" }],
      { kind: "failed", error: "500123" },
    ],
    [
      "a JSON answer with a code",
      [{ code: 200001, message: "too long" }],
      { kind: "failed", error: "too long" },
    ],
    ["a JSON answer with code 0", [{ code: 0, data: null }], { kind: "noAnswer" }],
  ] as [string, ChatStreamEvent[], unknown][])("ends %s", (_name, events, outcome) => {
    expect(answerOutcome(fold(events))).toEqual(outcome);
  });

  it("ends the loading state on ERROR and END only", () => {
    expect(fold([chunk("a")]).ended).toBe(false);
    expect(fold([chunk("a"), { event: "ERROR", data: "1" }]).ended).toBe(true);
    expect(fold([chunk("a"), { event: "END" }]).ended).toBe(true);
  });
});
