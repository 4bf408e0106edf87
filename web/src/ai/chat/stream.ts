// The ask answer's own stream reader. Values are kept exactly as sent (a blank after the colon is
// part of the value), so the shared SSE client, which drops that blank, is not used here.

export type ChatStreamEvent = Record<string, unknown>;

export const EMPTY_BODY = "The response body is empty.";
export const MISSING_SEPARATOR = 'The key-value separator ":" is not found in the sse line chunk!';

export function failedStatus(status: number): string {
  return `Fetch failed with status ${status}`;
}

export function unsupportedType(type: string): string {
  return `The response content-type: ${type} is not support!`;
}

const EVENT_STREAM = "text/event-stream";
const JSON_TYPE = "application/json";

/** One event's text (its lines, without the blank line) as key-value pairs. */
export function parseEventText(text: string): ChatStreamEvent {
  const event: ChatStreamEvent = {};
  for (const line of text.split("\n")) {
    if (line === "") continue;
    const colon = line.indexOf(":");
    if (colon < 0) throw new Error(MISSING_SEPARATOR);
    const key = line.slice(0, colon);
    if (key === "") continue;
    event[key] = line.slice(colon + 1);
  }
  return event;
}

/**
 * Cuts decoded text into event texts at blank lines. CR and CRLF count as LF; a CR at the end of
 * one piece waits for the next so that a CRLF split between pieces is one line end.
 */
export class EventTextSplitter {
  private buffer = "";
  private pendingCr = false;

  push(text: string): string[] {
    let piece = text;
    if (this.pendingCr) {
      piece = "\r" + piece;
      this.pendingCr = false;
    }
    if (piece.endsWith("\r")) {
      piece = piece.slice(0, -1);
      this.pendingCr = true;
    }
    this.buffer += piece.replace(/\r\n?/g, "\n");
    const parts = this.buffer.split("\n\n");
    this.buffer = parts.pop() ?? "";
    return parts.filter((part) => part !== "");
  }

  /** The text left at the end of the body, as a last event when it holds any. */
  finish(): string[] {
    if (this.pendingCr) this.buffer += "\n";
    this.pendingCr = false;
    const rest = this.buffer;
    this.buffer = "";
    return rest.replace(/^\n+|\n+$/g, "") === "" ? [] : [rest];
  }
}

function mediaType(response: Response): string {
  return (response.headers.get("content-type") ?? "").split(";")[0]!.trim().toLowerCase();
}

/** Yields the answer's events in order; throws the reader's errors as the service answer gives them. */
export async function* readChatStream(response: Response): AsyncGenerator<ChatStreamEvent> {
  if (!response.ok) throw new Error(failedStatus(response.status));
  if (!response.body) throw new Error(EMPTY_BODY);
  const type = mediaType(response);
  if (type === JSON_TYPE) {
    yield (await response.json()) as ChatStreamEvent;
    return;
  }
  if (type !== EVENT_STREAM) throw new Error(unsupportedType(response.headers.get("content-type") ?? ""));
  const reader = response.body.getReader();
  const decoder = new TextDecoder("utf-8");
  const splitter = new EventTextSplitter();
  let finished = false;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      const texts = done
        ? [...splitter.push(decoder.decode()), ...splitter.finish()]
        : splitter.push(decoder.decode(value, { stream: true }));
      for (const text of texts) yield parseEventText(text);
      if (done) {
        finished = true;
        return;
      }
    }
  } finally {
    // A reader that stops early (cancel, an error further up) lets the service go at once.
    if (!finished) await reader.cancel().catch(() => undefined);
    reader.releaseLock();
  }
}
