import { describe, expect, it } from "vitest";
import {
  EMPTY_BODY,
  MISSING_SEPARATOR,
  failedStatus,
  readChatStream,
  unsupportedType,
  type ChatStreamEvent,
} from "@/ai/chat/stream";

const encoder = new TextEncoder();

function streamOf(parts: Uint8Array[]): ReadableStream<Uint8Array> {
  let at = 0;
  return new ReadableStream({
    pull(controller) {
      const part = parts[at++];
      if (part) controller.enqueue(part);
      else controller.close();
    },
  });
}

function response(
  body: BodyInit | ReadableStream<Uint8Array> | null,
  type = "text/event-stream",
  status = 200,
) {
  return new Response(body, { status, headers: type ? { "content-type": type } : {} });
}

async function readAll(answer: Response): Promise<ChatStreamEvent[]> {
  const events: ChatStreamEvent[] = [];
  for await (const event of readChatStream(answer)) events.push(event);
  return events;
}

const STREAM =
  'event:AI_ANSWER_CHUNK\ndata:{"data":" 你好 ","sessionId":"s","sequenceId":"q"}\n\n' +
  ": a comment line\nevent: END\ndata: \n\n";
const EXPECTED = [
  { event: "AI_ANSWER_CHUNK", data: '{"data":" 你好 ","sessionId":"s","sequenceId":"q"}' },
  { event: " END", data: " " },
];

describe("the ask stream reader", () => {
  it("keeps values as sent, skips empty keys and reads every line end as LF", async () => {
    for (const ends of ["\n", "\r", "\r\n"]) {
      const text = STREAM.replace(/\n/g, ends);
      expect(await readAll(response(text)), JSON.stringify(ends)).toEqual(EXPECTED);
    }
  });

  it("gives the same events for every split offset, inside UTF-8 characters and CRLF pairs too", async () => {
    for (const ends of ["\n", "\r\n"]) {
      const bytes = encoder.encode(STREAM.replace(/\n/g, ends));
      for (let cut = 1; cut < bytes.length; cut++) {
        const events = await readAll(response(streamOf([bytes.slice(0, cut), bytes.slice(cut)])));
        expect(events, `cut at ${cut}`).toEqual(EXPECTED);
      }
    }
  });

  it("reads a last event that has no blank line after it", async () => {
    expect(await readAll(response("event:END\ndata:x"))).toEqual([{ event: "END", data: "x" }]);
  });

  it("counts a JSON answer as one event", async () => {
    const answer = response(JSON.stringify({ code: 100, message: "no" }), "application/json; charset=utf-8");
    expect(await readAll(answer)).toEqual([{ code: 100, message: "no" }]);
  });

  it.each([
    ["a failed status", response("x", "text/event-stream", 502), failedStatus(502)],
    ["an empty body", response(null), EMPTY_BODY],
    ["another type", response("<p>", "text/html"), unsupportedType("text/html")],
    ["a line without a colon", response("event:END\nnonsense\n\n"), MISSING_SEPARATOR],
  ])("fails on %s", async (_name, answer, message) => {
    await expect(readAll(answer)).rejects.toThrow(message);
  });

  it("cancels the body when the reader stops early", async () => {
    let cancelled = false;
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        controller.enqueue(encoder.encode("event:END\n\n"));
      },
      cancel() {
        cancelled = true;
      },
    });
    for await (const event of readChatStream(response(body))) {
      expect(event.event).toBe("END");
      break;
    }
    expect(cancelled).toBe(true);
  });
});
