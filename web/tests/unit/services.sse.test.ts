import { afterEach, describe, expect, it, vi } from "vitest";
import { PlatformEventSource, type SseMessage } from "@/services";
import { encodedFixture, sseFixtures } from "../support/sseFixtures";
import { manualStream } from "./servicesSupport";

afterEach(() => {
  vi.useRealTimers();
});

function chunked(parts: Uint8Array[]): ReadableStream<Uint8Array> {
  let at = 0;
  return new ReadableStream({
    pull(controller) {
      const part = parts[at++];
      if (part) controller.enqueue(part);
      else controller.close();
    },
  });
}

// Reads every message of the stream until the client reports the (unexpected) end.
function collect(body: ReadableStream<Uint8Array>): Promise<{ events: SseMessage[]; error: unknown }> {
  return new Promise((resolve) => {
    const events: SseMessage[] = [];
    const source = new PlatformEventSource("https://elsewhere.test/events", {
      fetch: async () => new Response(body, { headers: { "content-type": "text/event-stream" } }),
      onEvent: (event) => {
        if (event instanceof MessageEvent)
          events.push({ type: event.type, data: event.data, lastEventId: event.lastEventId });
      },
    });
    source.onerror = (event) => resolve({ events, error: event.cause });
  });
}

describe("event-stream parsing", () => {
  for (const fixture of sseFixtures) {
    it(`${fixture.name}: the same events at every split offset and byte by byte`, async () => {
      const bytes = encodedFixture(fixture);
      const whole = await collect(chunked([bytes]));
      expect(whole.events).toEqual(fixture.events);
      expect((whole.error as Error).message).toBe("SSE connection closed unexpectedly");
      for (let offset = 0; offset <= bytes.length; offset += 1) {
        const split = await collect(chunked([bytes.subarray(0, offset), bytes.subarray(offset)]));
        expect(split.events, `split at ${offset}`).toEqual(fixture.events);
      }
      const single = await collect(chunked(Array.from(bytes, (byte) => Uint8Array.of(byte))));
      expect(single.events).toEqual(fixture.events);
    });
  }

  it("a stream split inside \\r\\n and inside a UTF-8 character reads as one", async () => {
    const bytes = new TextEncoder().encode("data: 读\r\n\r\n");
    const inside = [bytes.subarray(0, 7), bytes.subarray(7, 9), bytes.subarray(9)];
    expect((await collect(chunked(inside))).events).toEqual([
      { type: "message", data: "读", lastEventId: "" },
    ]);
  });
});

describe("event-stream client", () => {
  it("opens, then delivers typed events to their listeners and to onEvent", async () => {
    const body = manualStream();
    const seen: string[] = [];
    const source = new PlatformEventSource("https://elsewhere.test/e", {
      fetch: async (_url, init) => {
        expect(new Headers(init?.headers).get("accept")).toBe("text/event-stream");
        return new Response(body.stream);
      },
      headers: { "x-caller": "1" },
      onEvent: (event) => seen.push(`all:${event.type}`),
    });
    source.addEventListener("open", () => seen.push("open"));
    source.addEventListener("progress", (event) => seen.push(`progress:${(event as MessageEvent).data}`));
    body.push("event: progress\ndata: 5\n\ndata: plain\n\n");
    await vi.waitFor(() => expect(seen).toContain("all:message"));
    expect(source.readyState).toBe(PlatformEventSource.OPEN);
    expect(seen).toEqual(["all:open", "open", "all:progress", "progress:5", "all:message"]);
    source.close();
    expect(source.readyState).toBe(PlatformEventSource.CLOSED);
  });

  it.each([
    ["a failed status", () => new Response("no", { status: 503 }), "SSE request failed with status 503"],
    ["no body", () => new Response(null, { status: 200 }), "SSE request failed with status 200"],
  ])("%s fails with an error event", async (_what, answer, message) => {
    const failure = await new Promise<unknown>((resolve) => {
      const source = new PlatformEventSource("https://elsewhere.test/e", { fetch: async () => answer() });
      source.addEventListener("error", (event) => resolve((event as Event & { cause: unknown }).cause));
    });
    expect((failure as Error).message).toBe(message);
  });

  it("is aborted after 180 s without a chunk; each chunk, a heartbeat too, restarts the wait", async () => {
    vi.useFakeTimers();
    const body = manualStream();
    let signal: AbortSignal | undefined;
    const errors: unknown[] = [];
    const source = new PlatformEventSource("https://elsewhere.test/e", {
      fetch: async (_url, init) => {
        signal = init?.signal ?? undefined;
        return new Response(body.stream);
      },
    });
    source.onerror = (event) => errors.push(event.cause);
    await vi.advanceTimersByTimeAsync(179_000);
    body.push(":\n\n");
    await vi.advanceTimersByTimeAsync(179_000);
    expect(errors).toEqual([]);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(signal?.aborted).toBe(true);
    await vi.waitFor(() => expect(errors).toHaveLength(1));
    expect(errors[0]).toMatchObject({ name: "TimeoutError", message: "SSE heartbeat timed out" });
    expect(source.readyState).toBe(PlatformEventSource.CLOSED);
  });

  it("a close by the caller reports no error", async () => {
    const body = manualStream();
    const errors: unknown[] = [];
    const source = new PlatformEventSource("https://elsewhere.test/e", {
      fetch: async () => new Response(body.stream),
    });
    source.onerror = (event) => errors.push(event.cause);
    await vi.waitFor(() => expect(source.readyState).toBe(PlatformEventSource.OPEN));
    source.close();
    body.end();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(errors).toEqual([]);
  });
});
