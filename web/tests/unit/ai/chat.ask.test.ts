import { describe, expect, it, vi } from "vitest";
import { ASK_ACCEPT, ASK_PATH, askQuestion, chatApi, type AskRequest } from "@/ai/chat/ask";
import { createHttpClient } from "@/services/httpClient";

const REQUEST: AskRequest = {
  bookId: "b1",
  mode: "NORMAL",
  title: "T",
  author: "A",
  question: "Why?",
  sessionId: "s1",
  sequenceId: "q1",
  reference: "the passage",
  referenceExtends: "before the passage after",
  history: [{ question: "q0", reference: null, answer: "a0" }],
};

const streamed = (text: string) => new Response(text, { headers: { "content-type": "text/event-stream" } });
const chunk = (data: string) =>
  `event:AI_ANSWER_CHUNK\ndata:${JSON.stringify({ data, sessionId: "s9", sequenceId: "q9" })}\n\n`;

describe("asking a question", () => {
  it("posts the question as JSON, accepting a stream, and folds the answer", async () => {
    const send = vi.fn(async () => streamed(chunk("Hello ") + chunk("there") + "event:END\ndata:\n\n"));
    const updates: string[] = [];
    const result = await askQuestion(REQUEST, {
      fetch: send,
      onUpdate: (answer) => updates.push(answer.content),
    });
    const [path, init] = send.mock.calls[0] as unknown as [string, RequestInit];
    expect(path).toBe(ASK_PATH);
    expect(init.method).toBe("POST");
    expect(init.headers).toEqual({ "Content-Type": "application/json", Accept: ASK_ACCEPT });
    expect(JSON.parse(init.body as string)).toEqual(REQUEST);
    expect(updates).toEqual(["Hello ", "Hello there", "Hello there"]);
    expect(result.outcome).toEqual({ kind: "answered" });
    expect([result.answer.sessionId, result.answer.sequenceId]).toEqual(["s9", "q9"]);
  });

  it("lets other tasks run between the events of a burst once a slice of folding took long", async () => {
    // Each reading of the clock is 10 ms later: the fold of every second event ends a slice.
    let clock = 0;
    const now = vi.spyOn(performance, "now").mockImplementation(() => (clock += 10));
    const burst = Array.from({ length: 6 }, (_, at) => chunk(`${at}`)).join("") + "event:END\ndata:\n\n";
    const seen: string[] = [];
    let ranAt: number | null = null;
    setTimeout(() => (ranAt = seen.length), 0);
    await askQuestion(REQUEST, { fetch: async () => streamed(burst), onUpdate: (a) => seen.push(a.content) });
    now.mockRestore();
    // Another task ran before the burst was folded to its end.
    expect(seen).toHaveLength(7);
    expect(ranAt).toBeLessThan(7);
  });

  it.each([
    ["a failed status", async () => new Response("x", { status: 500 }), "Fetch failed with status 500"],
    ["a network failure", async () => Promise.reject(new TypeError("Load failed")), "Load failed"],
    ["an ERROR event", async () => streamed(chunk("a") + "event:ERROR\ndata:42\n\n"), "42"],
  ])("fails on %s", async (_name, send, error) => {
    expect((await askQuestion(REQUEST, { fetch: send })).outcome).toEqual({ kind: "failed", error });
  });

  it("ends as aborted, not failed, when the user cancels mid-stream", async () => {
    const controller = new AbortController();
    let left = false;
    // As fetch does: aborting the request errors its body.
    const send = async (_input: RequestInfo | URL, init?: RequestInit) => {
      const body = new ReadableStream<Uint8Array>({
        start(stream) {
          stream.enqueue(new TextEncoder().encode(chunk("part")));
          init?.signal?.addEventListener("abort", () => {
            left = true;
            stream.error(init.signal?.reason);
          });
        },
      });
      return new Response(body, { headers: { "content-type": "text/event-stream" } });
    };
    const result = askQuestion(REQUEST, {
      fetch: send,
      signal: controller.signal,
      onUpdate: () => controller.abort(),
    });
    expect((await result).outcome).toEqual({ kind: "aborted" });
    expect(left).toBe(true);
  });
});

describe("guide questions and votes", () => {
  const api = (answer: () => Promise<Response>) => {
    const transport = vi.fn(answer);
    return { transport, chat: chatApi(createHttpClient({ transport })) };
  };
  const envelope = (body: unknown) => async () =>
    new Response(JSON.stringify(body), { headers: { "content-type": "application/json" } });

  it.each([
    ["a list", envelope({ code: 0, data: ["a", "b", 3, "c"] }), ["a", "b", "c"]],
    ["a business error", envelope({ code: 500100, message: "no" }), []],
    ["a failed request", async () => new Response("", { status: 503 }), []],
  ])("read %s", async (_name, answer, questions) => {
    const { chat } = api(answer);
    const request = { bookId: "b1", md5: "h", title: "T", author: "A", toc: "One,Two" };
    expect(await chat.guideQuestions(request)).toEqual(questions);
  });

  it("sends a vote with its ids", async () => {
    const { chat, transport } = api(envelope({ code: 0 }));
    await chat.vote("s1", "q1", -1);
    const [url, init] = transport.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toContain(`${ASK_PATH}/vote`);
    expect(JSON.parse(init.body as string)).toEqual({ sessionId: "s1", sequenceId: "q1", vote: -1 });
  });
});
