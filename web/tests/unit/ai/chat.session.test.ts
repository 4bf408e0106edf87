import { describe, expect, it, vi } from "vitest";
import type { AskRequest, AskResult } from "@/ai/chat/ask";
import { applyEvent, emptyAnswer, type AnswerState } from "@/ai/chat/events";
import { ChatSession, SERVER_ERROR_KEY, type ChatRecords } from "@/ai/chat/session";
import type { ChatMessage } from "@/ai/chat/types";

function memoryRecords(initial: ChatMessage[] = []): ChatRecords & { stored: ChatMessage[] } {
  const stored = [...initial];
  return {
    stored,
    get: async () => [...stored],
    add: async (_hash, messages) => void stored.push(...messages),
    edit: async (_hash, message) => {
      const at = stored.findIndex((m) => m.role === message.role && m.sequenceId === message.sequenceId);
      stored[at] = { ...stored[at]!, ...message };
    },
  };
}

const answered = (text: string): AnswerState =>
  applyEvent(emptyAnswer(), {
    event: "AI_ANSWER_CHUNK",
    data: JSON.stringify({ data: text, sessionId: "s-answer", sequenceId: "id-3" }),
  });

function setUp(result: (request: AskRequest) => AskResult, initial: ChatMessage[] = []) {
  const records = memoryRecords(initial);
  let next = 0;
  const requests: AskRequest[] = [];
  const vote = vi.fn(async () => undefined);
  const guest = vi.fn();
  const session = new ChatSession(
    { hash: "h1", bookId: "b1", title: "T", author: "A" },
    {
      records,
      api: { vote },
      uuid: () => `id-${++next}`,
      podcastQuestion: () => "podcast",
      countGuestQuestion: guest,
      ask: async (request) => {
        requests.push(request);
        return result(request);
      },
    },
  );
  return { session, records, requests, vote, guest };
}

const ANSWER = (): AskResult => ({ answer: answered("The answer"), outcome: { kind: "answered" } });
const CONTEXT = { reference: "the passage", referenceExtends: "before the passage after" };

describe("a book's conversation", () => {
  it("stores an answer that ends after a switch of profile in neither profile", async () => {
    let profile = "account-1";
    const records = memoryRecords();
    const session = new ChatSession(
      { hash: "h1", bookId: "b1", title: "T", author: "A" },
      {
        records,
        api: { vote: async () => undefined },
        uuid: () => "id",
        podcastQuestion: () => "podcast",
        profile: () => profile,
        ask: async () => {
          profile = "account-2";
          return ANSWER();
        },
      },
    );
    await session.ask("Why?", { kind: "auto", rag: false });
    expect(records.stored.map((m) => m.role)).toEqual(["user"]);
    expect(session.state()).toMatchObject({ loading: false, streaming: null, error: null });
  });

  it("stores the question and its answer and counts a guest's question", async () => {
    const { session, records, requests, guest } = setUp(ANSWER);
    await session.ask("  Why?  ", { kind: "auto", rag: false, ...CONTEXT });
    expect(requests[0]).toMatchObject({
      question: "Why?",
      mode: "NORMAL",
      sequenceId: "id-3",
      ...CONTEXT,
      history: [],
    });
    expect(records.stored.map((m) => [m.role, m.content])).toEqual([
      ["user", "Why?"],
      ["assistant", "The answer"],
    ]);
    expect(records.stored[1]).toMatchObject({
      vote: 0,
      reGenerateWithRag: false,
      rag: false,
      sequenceId: "id-3",
    });
    expect(guest.mock.calls).toEqual([["id-1"]]);
    expect(session.state()).toMatchObject({ loading: false, error: null, streaming: null });
  });

  it("sends a suggested question without context, in deep mode when asked so, and drops the suggestions", async () => {
    const { session, requests } = setUp(ANSWER);
    session.showSuggestions(["a", "b", "c"]);
    await session.ask("a", { kind: "suggestion", rag: true, ...CONTEXT });
    expect(requests[0]).toMatchObject({ mode: "DEEP_SOURCE_INDEX", reference: null, referenceExtends: null });
    expect(session.state().messages.some((m) => m.role === "suggestion")).toBe(false);
  });

  it("ignores a blank question", async () => {
    const { session, requests, records } = setUp(ANSWER);
    await session.ask(" \n ", { kind: "auto", rag: false });
    expect([requests.length, records.stored.length]).toEqual([0, 0]);
  });

  it.each([
    [
      "the daily limit",
      { kind: "dailyLimit", error: "Daily max request limit reached" },
      { dailyLimit: true, error: null },
    ],
    ["a failure", { kind: "failed", error: "500" }, { dailyLimit: false, error: SERVER_ERROR_KEY }],
    ["a cancel", { kind: "aborted" }, { dailyLimit: false, error: null }],
  ] as const)("keeps the question without an answer on %s", async (_name, outcome, view) => {
    const { session, records } = setUp(() => ({ answer: emptyAnswer(), outcome }));
    await session.ask("Why?", { kind: "auto", rag: false });
    expect(records.stored.map((m) => m.role)).toEqual(["user"]);
    expect(session.state()).toMatchObject({ loading: false, ...view });
  });

  it("sends the earlier turns as history", async () => {
    const { session, requests } = setUp(ANSWER);
    await session.ask("First?", { kind: "auto", rag: false });
    await session.ask("Second?", { kind: "auto", rag: false });
    expect(requests[1]!.history).toEqual([{ question: "First?", reference: null, answer: "The answer" }]);
  });

  it("cancels the streaming answer and aborts its request", async () => {
    let seen: AbortSignal | undefined;
    const cancelled = new ChatSession(
      { hash: "h1", bookId: "b1", title: "T", author: "A" },
      {
        records: memoryRecords(),
        api: { vote: async () => undefined },
        uuid: () => "u",
        podcastQuestion: () => "",
        ask: (_request, options) =>
          new Promise((resolve) => {
            seen = options?.signal;
            seen?.addEventListener("abort", () =>
              resolve({ answer: emptyAnswer(), outcome: { kind: "aborted" } }),
            );
          }),
      },
    );
    const asking = cancelled.ask("Slow?", { kind: "auto", rag: false });
    await vi.waitFor(() => expect(cancelled.state().loading).toBe(true));
    cancelled.cancel();
    await asking;
    expect(seen?.aborted).toBe(true);
    expect(cancelled.state()).toMatchObject({ loading: false, error: null });
  });

  it("leaves the vote at 0 after liking twice, sent and stored each time", async () => {
    const { session, records, vote } = setUp(ANSWER);
    await session.ask("Why?", { kind: "auto", rag: false });
    for (let click = 0; click < 2; click++) {
      const answer = session.state().messages.find((m) => m.role === "assistant")!;
      await session.vote(answer, 1);
    }
    expect(vote.mock.calls).toEqual([
      ["s-answer", "id-3", 1],
      ["s-answer", "id-3", 0],
    ]);
    expect(records.stored[1]!.vote).toBe(0);
  });
});
