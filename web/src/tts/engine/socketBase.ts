// One speech connection: connecting with a time-out under a connect epoch, parsed messages
// handed to waiters in order (or buffered), and the disconnect handling that rejects every
// waiter. There is no timer-driven reconnection; the next `ensureConnected` connects again.
import { logger } from "@/log";
import { discardSocket, SOCKET_OPEN, type SpeechSocket, type WebSocketFactory } from "./socketPort";
import { parseResponse, type SynthesisResponse } from "./messages";

interface Waiter {
  resolve(message: SynthesisResponse): void;
  reject(error: Error): void;
  timer?: ReturnType<typeof setTimeout>;
}

export function abortError(message: string): Error {
  return Object.assign(new Error(message), { name: "AbortError" });
}

export function isAbortError(error: unknown): boolean {
  return error instanceof Error && error.name === "AbortError";
}

export const BASE_CONNECT_TIMEOUT_MS = 10_000;

export abstract class SpeechSocketBase {
  ws: SpeechSocket | null = null;
  connected = false;
  connectPromise: Promise<void> | null = null;
  connectionEpoch = 0;
  cancelConnect: (() => void) | null = null;
  waitQueue: Waiter[] = [];
  /** Parsed messages not yet taken; a refused frame keeps its place as its error. */
  messageBuffer: (SynthesisResponse | Error)[] = [];
  receivedMessageCount = 0;
  connectTimeout = BASE_CONNECT_TIMEOUT_MS;
  lastMessageTime = 0;
  lastSendTime = 0;
  waitingFirstResponse = false;
  lastSentTextLength = 0;

  protected constructor(
    protected readonly socketFactory: WebSocketFactory,
    protected readonly prefix: string,
    protected readonly clock: () => number,
  ) {}

  /** The URL of the next connection. */
  protected abstract buildUrl(): Promise<string>;
  /** Runs after every successful connect. */
  protected onConnected(): void {}
  /** Sees every parsed message before it is handed on. */
  protected onParsedMessage(_message: SynthesisResponse): void {}

  isConnected(): boolean {
    return this.connected && this.ws?.readyState === SOCKET_OPEN;
  }

  ensureConnected(): Promise<void> {
    if (this.isConnected()) return Promise.resolve();
    this.connectPromise ??= this.connect().finally(() => {
      this.connectPromise = null;
    });
    return this.connectPromise;
  }

  protected async connect(): Promise<void> {
    const epoch = this.connectionEpoch;
    const url = await this.buildUrl();
    if (epoch !== this.connectionEpoch) throw abortError("Connection cancelled");
    const socket = this.socketFactory(url);
    await new Promise<void>((resolve, reject) => {
      const finish = (error?: Error) => {
        clearTimeout(timer);
        this.cancelConnect = null;
        if (error) {
          discardSocket(socket);
          reject(error);
        } else resolve();
      };
      const timer = setTimeout(
        () => finish(new Error(`${this.prefix} WebSocket connection timeout`)),
        this.connectTimeout,
      );
      this.cancelConnect = () => finish(abortError("Connection cancelled"));
      socket.onopen = () => {
        if (epoch !== this.connectionEpoch) return finish(abortError("Connection cancelled"));
        finish();
        this.attach(socket);
      };
      socket.onerror = () => finish(new Error(`${this.prefix} WebSocket connection failed`));
      socket.onclose = (event) =>
        finish(new Error(`${this.prefix} WebSocket connection failed; closeCode=${event.code}`));
    });
    this.onConnected();
  }

  /** Makes the socket the connection and routes its events. */
  protected attach(socket: SpeechSocket): void {
    this.ws = socket;
    this.connected = true;
    this.messageBuffer = [];
    socket.onmessage = (event) => this.ws === socket && this.handleRawMessage(event.data);
    socket.onerror = () => this.ws === socket && this.handleDisconnect(false, null);
    socket.onclose = (event) => this.ws === socket && this.handleDisconnect(false, event);
  }

  protected handleRawMessage(raw: unknown): void {
    let message: SynthesisResponse;
    try {
      message = parseResponse(raw);
    } catch (error) {
      const failure = new Error(`${this.prefix} Invalid message: ${(error as Error).message}`);
      if (this.waitQueue.length > 0) this.rejectWaiters(failure);
      else this.messageBuffer.push(failure);
      return;
    }
    this.deliver(message);
  }

  protected deliver(message: SynthesisResponse): void {
    this.receivedMessageCount += 1;
    this.lastMessageTime = this.clock();
    this.waitingFirstResponse = false;
    this.onParsedMessage(message);
    const waiter = this.waitQueue.shift();
    if (!waiter) {
      this.messageBuffer.push(message);
      return;
    }
    clearTimeout(waiter.timer);
    waiter.resolve(message);
  }

  protected handleDisconnect(manual: boolean, event: { code: number; wasClean: boolean } | null): void {
    // Messages already received stay buffered: they are the stream's, whatever came after.
    const socket = this.ws;
    this.ws = null;
    this.connected = false;
    discardSocket(socket);
    if (!manual && !(event?.wasClean && event.code === 1000)) {
      logger.warn("tts.connection.abnormal_close", { closeCode: event?.code ?? 0 });
    }
    this.rejectWaiters(new Error(`${this.prefix} Connection disconnected`));
  }

  rejectWaiters(error: Error): void {
    for (const waiter of this.waitQueue.splice(0)) {
      clearTimeout(waiter.timer);
      waiter.reject(error);
    }
  }

  private takeBuffered(): SynthesisResponse | undefined {
    const entry = this.messageBuffer.shift();
    if (entry instanceof Error) throw entry;
    return entry;
  }

  async waitForNextMessage(timeoutMs?: number): Promise<SynthesisResponse> {
    const early = this.takeBuffered();
    if (early) return early;
    await this.ensureConnected();
    const buffered = this.takeBuffered();
    if (buffered) return buffered;
    return new Promise((resolve, reject) => {
      const waiter: Waiter = { resolve, reject };
      if (timeoutMs !== undefined) {
        waiter.timer = setTimeout(() => {
          const at = this.waitQueue.indexOf(waiter);
          if (at >= 0) this.waitQueue.splice(at, 1);
          reject(new Error(`${this.prefix} WebSocket response timeout`));
        }, timeoutMs);
      }
      this.waitQueue.push(waiter);
    });
  }

  /** Closes the connection without reconnecting; waiters are rejected with `reason`. */
  protected closeSocket(reason: string): void {
    this.connectionEpoch += 1;
    this.cancelConnect?.();
    const socket = this.ws;
    this.ws = null;
    this.connected = false;
    this.messageBuffer = [];
    discardSocket(socket);
    this.rejectWaiters(new Error(`${this.prefix} ${reason}`));
  }

  protected sendText(text: string, textLength: number): void {
    const socket = this.ws;
    if (!socket || socket.readyState !== SOCKET_OPEN) {
      throw new Error(`${this.prefix} WebSocket not connected when sending message`);
    }
    socket.send(text);
    this.lastSendTime = this.clock();
    this.lastSentTextLength = textLength;
    this.waitingFirstResponse = true;
  }
}
