// The Server-Sent-Events client: a GET through the routed fetch (service paths get the
// authenticated fetch, which neither times out nor bounds an event stream), parsed as it
// arrives, with a heartbeat time-out and no automatic reconnection.
import { abortable } from "./abortable";
import { routedFetch } from "./routedFetch";

export const SSE_HEARTBEAT_TIMEOUT_MS = 180_000;
export const SSE_HEARTBEAT_TIMED_OUT = "SSE heartbeat timed out";
export const SSE_CLOSED_UNEXPECTEDLY = "SSE connection closed unexpectedly";
export const SSE_REQUEST_FAILED = "SSE request failed with status ";

export interface SseMessage {
  type: string;
  data: string;
  lastEventId: string;
}

/**
 * The event-stream parser: text in (as decoded), events out. Line ends "\r\n", "\r" and "\n"
 * are one, also when a "\r\n" is split between two pieces of text.
 */
export class SseParser {
  private buffer = "";
  private endedWithCr = false;
  private lastEventId = "";

  push(text: string): SseMessage[] {
    if (text === "") return [];
    let piece = text;
    if (this.endedWithCr && piece.startsWith("\n")) piece = piece.slice(1);
    this.endedWithCr = text.endsWith("\r");
    this.buffer += piece.replace(/\r\n?/g, "\n");
    const events: SseMessage[] = [];
    let end = this.buffer.indexOf("\n\n");
    while (end >= 0) {
      const event = this.block(this.buffer.slice(0, end));
      if (event) events.push(event);
      this.buffer = this.buffer.slice(end + 2);
      end = this.buffer.indexOf("\n\n");
    }
    return events;
  }

  private block(block: string): SseMessage | null {
    let type = "message";
    const data: string[] = [];
    for (const line of block.split("\n")) {
      if (line === "" || line.startsWith(":")) continue;
      const colon = line.indexOf(":");
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? "" : line.slice(colon + 1);
      if (value.startsWith(" ")) value = value.slice(1);
      if (field === "event") type = value === "" ? "message" : value;
      else if (field === "data") data.push(value);
      else if (field === "id" && !value.includes("\0")) this.lastEventId = value;
    }
    if (data.length === 0) return null;
    return { type, data: data.join("\n"), lastEventId: this.lastEventId };
  }
}

export interface PlatformEventSourceOptions {
  headers?: Record<string, string>;
  /** Receives every event: "open", each message and "error". */
  onEvent?: (event: Event) => void;
  heartbeatTimeout?: number;
  /** The transport (default: the routed fetch). */
  fetch?: (input: RequestInfo | URL, init?: RequestInit) => Promise<Response>;
}

type Listener = (event: Event) => void;

/** An "error" event carries the failure as its `cause`. */
export type SseErrorEvent = Event & { cause: unknown };

export class PlatformEventSource {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSED = 2;

  readyState = PlatformEventSource.CONNECTING;
  onerror: ((event: SseErrorEvent) => void) | null = null;
  readonly url: string;

  private readonly controller = new AbortController();
  private readonly listeners = new Map<string, Set<Listener>>();
  private readonly options: PlatformEventSourceOptions;
  private heartbeat: ReturnType<typeof setTimeout> | undefined;
  private closed = false;

  constructor(url: string, options: PlatformEventSourceOptions = {}) {
    this.url = url;
    this.options = options;
    void this.run();
  }

  addEventListener(type: string, listener: Listener): void {
    const set = this.listeners.get(type) ?? new Set<Listener>();
    set.add(listener);
    this.listeners.set(type, set);
  }

  removeEventListener(type: string, listener: Listener): void {
    this.listeners.get(type)?.delete(listener);
  }

  close(): void {
    this.closed = true;
    this.readyState = PlatformEventSource.CLOSED;
    clearTimeout(this.heartbeat);
    this.controller.abort();
  }

  private deliver(type: string, event: Event): void {
    for (const target of [this.options.onEvent, ...(this.listeners.get(type) ?? [])]) {
      try {
        target?.(event);
      } catch (error) {
        console.error(error);
      }
    }
  }

  private armHeartbeat(): void {
    clearTimeout(this.heartbeat);
    const timeout = this.options.heartbeatTimeout ?? SSE_HEARTBEAT_TIMEOUT_MS;
    this.heartbeat = setTimeout(
      () => this.controller.abort(new DOMException(SSE_HEARTBEAT_TIMED_OUT, "TimeoutError")),
      timeout,
    );
  }

  private async run(): Promise<void> {
    const send = this.options.fetch ?? routedFetch;
    try {
      const response = await send(this.url, {
        method: "GET",
        headers: { Accept: "text/event-stream", ...this.options.headers },
        signal: this.controller.signal,
      });
      if (!response.ok || !response.body) throw new Error(`${SSE_REQUEST_FAILED}${response.status}`);
      this.readyState = PlatformEventSource.OPEN;
      this.deliver("open", new Event("open"));
      if (this.closed) {
        await response.body.cancel().catch(() => undefined);
        return;
      }
      await this.read(response.body);
    } catch (error) {
      if (this.closed) return;
      const failure = this.controller.signal.aborted ? this.controller.signal.reason : error;
      this.fail(failure);
    }
  }

  private async read(body: ReadableStream<Uint8Array>): Promise<void> {
    const reader = body.getReader();
    const decoder = new TextDecoder("utf-8");
    const parser = new SseParser();
    this.armHeartbeat();
    try {
      for (;;) {
        const { done, value } = await abortable(reader.read(), this.controller.signal);
        if (this.closed) return;
        if (done) {
          this.dispatchAll(parser.push(decoder.decode()));
          throw new Error(SSE_CLOSED_UNEXPECTEDLY);
        }
        this.armHeartbeat();
        this.dispatchAll(parser.push(decoder.decode(value, { stream: true })));
      }
    } finally {
      clearTimeout(this.heartbeat);
      reader.cancel().catch(() => undefined);
    }
  }

  private dispatchAll(events: SseMessage[]): void {
    for (const message of events) {
      if (this.closed) return;
      this.deliver(
        message.type,
        new MessageEvent(message.type, { data: message.data, lastEventId: message.lastEventId }),
      );
    }
  }

  private fail(cause: unknown): void {
    this.readyState = PlatformEventSource.CLOSED;
    clearTimeout(this.heartbeat);
    this.controller.abort(cause);
    const event = Object.assign(new Event("error"), { cause }) as SseErrorEvent;
    this.deliver("error", event);
    try {
      this.onerror?.(event);
    } catch (error) {
      console.error(error);
    }
  }
}
