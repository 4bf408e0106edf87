// An in-page stand-in for the speech service behind the engine's socket port: every URL's
// sockets follow a scripted behaviour; requests, sockets and sleeps are recorded.
import type { SpeechSocket } from "@/tts";
import { WebSocketTTSManager, type ManagerDeps } from "@/tts";

export interface SentRequest {
  url: string;
  socket: FakeSocket;
  body: Record<string, unknown> & { text: string; bizId: string };
}

type OpenHow = "now" | "never" | "fail";

export interface Behaviour {
  /** "now" (default), "never" (handshake hang) or "fail"; a function decides per socket. */
  open?: OpenHow | (() => OpenHow);
  /** Answers a request; by default every sentence in two pieces. */
  answer?: (request: SentRequest, net: FakeSpeechNet) => void;
}

export class FakeSocket implements SpeechSocket {
  readyState = 0;
  onopen: SpeechSocket["onopen"] = null;
  onmessage: SpeechSocket["onmessage"] = null;
  onerror: SpeechSocket["onerror"] = null;
  onclose: SpeechSocket["onclose"] = null;
  constructor(
    readonly url: string,
    private readonly net: FakeSpeechNet,
  ) {}
  send(data: string): void {
    const request = { url: this.url, socket: this, body: JSON.parse(data) as SentRequest["body"] };
    this.net.requests.push(request);
    (this.net.behaviour(this.url).answer ?? answerAll)(request, this.net);
  }
  close(): void {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({ code: 1000, reason: "", wasClean: true });
  }
  /** The server side: open, deliver a frame, drop the connection. */
  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }
  frame(value: unknown): void {
    if (this.readyState !== 1) return;
    this.onmessage?.({ data: typeof value === "string" ? value : JSON.stringify(value) });
  }
  drop(code = 1006, reason = ""): void {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({ code, reason, wasClean: false });
  }
}

export function sentencesOf(text: string): string[] {
  return text.split(/(?<=[.!?])\s+/).filter((part) => part.trim() !== "");
}

/** Two PCM pieces of one sentence: byte `seed` repeated. */
export function pieces(seed: number): string[] {
  const bytes = (count: number) => Buffer.from(new Uint8Array(count).fill(seed)).toString("base64");
  return [bytes(6), bytes(4)];
}

export function sentenceFrames(
  text: string,
  textSeq: number,
  last: boolean,
  extra: Record<string, unknown> = {},
) {
  const [first, second] = pieces(text.length % 200);
  return [
    { code: 10000, data: { audio: first, textTime: [], textSeq, text, ...extra } },
    {
      code: 10000,
      data: {
        audio: second,
        textTime: [{ txt: text, bg: 0, ed: 100 }],
        textLastPkg: 1,
        lastPkg: last ? 1 : 0,
        textSeq,
        text,
        ...extra,
      },
    },
  ];
}

/** Answers every sentence of the request, asynchronously, unless `until` stops it first. */
export function answerAll(request: SentRequest, _net: FakeSpeechNet, until?: (seq: number) => boolean): void {
  const sentences = sentencesOf(request.body.text);
  void (async () => {
    for (const [seq, text] of sentences.entries()) {
      await Promise.resolve();
      if (until?.(seq)) return;
      for (const frame of sentenceFrames(text, seq, seq === sentences.length - 1))
        request.socket.frame(frame);
    }
  })();
}

export class FakeSpeechNet {
  readonly sockets: FakeSocket[] = [];
  readonly requests: SentRequest[] = [];
  readonly reports: { type: string; context: Record<string, unknown> }[] = [];
  readonly events: { name: string; detail: unknown }[] = [];
  readonly sleeps: number[] = [];
  behaviours = new Map<string, Behaviour>();

  behaviour(url: string): Behaviour {
    const prefixes = [...this.behaviours.keys()].filter((prefix) => url.startsWith(prefix));
    const longest = prefixes.sort((a, b) => b.length - a.length)[0];
    return longest === undefined ? {} : (this.behaviours.get(longest) ?? {});
  }

  open(): FakeSocket[] {
    return this.sockets.filter((socket) => socket.readyState === 1 || socket.readyState === 0);
  }

  deps(overrides: Partial<ManagerDeps> = {}): Partial<ManagerDeps> {
    let uuid = 0;
    return {
      socketFactory: (url) => {
        const socket = new FakeSocket(url, this);
        this.sockets.push(socket);
        const open = this.behaviour(url).open ?? "now";
        const how = typeof open === "function" ? open() : open;
        if (how === "now") void Promise.resolve().then(() => socket.readyState === 0 && socket.open());
        if (how === "fail") void Promise.resolve().then(() => socket.drop(1006));
        return socket;
      },
      fetch: async () => new Response(JSON.stringify({ code: 10000, data: "tok" }), { status: 200 }),
      uuid: () => `uuid-${++uuid}`,
      timezoneOffset: () => 0,
      forcedDefault: () => false,
      report: (type, context) => void this.reports.push({ type, context }),
      dispatch: (name, detail) => void this.events.push({ name, detail }),
      setProbing: () => undefined,
      sleep: async (ms) => void this.sleeps.push(ms),
      settings: {
        domesticUrl: "wss://dom.test/wapi/v1/tts/oneshot/user/tts",
        overseasUrl: "wss://over.test/wapi/v1/tts/zeroshot/user/tts",
        demoUrl: "wss://dom.test/tts-zeroshot-service-demo/wapi/v1/tts/oneshot/user/tts",
        gatewayHost: "gw.test:8443",
        gatewayTokenUrl: "https://gw.test:8443/speech-audio-gateway/token/get",
        domesticTokenUrl: "https://dom.test/quorvel/token/get",
        overseasTokenUrl: "https://over.test/sys-audio-gateway/token/get",
        appId: "A".repeat(32),
        appKey: "B".repeat(32),
      },
      ...overrides,
    };
  }

  manager(overrides: Partial<ManagerDeps> = {}, endpoints: string[] = []): WebSocketTTSManager {
    const manager = new WebSocketTTSManager(this.deps(overrides));
    manager.configureServiceRegion({ region: "GLOBAL", ttsEndpoints: endpoints });
    return manager;
  }
}

export async function collect<T>(stream: AsyncIterable<T>): Promise<T[]> {
  const out: T[] = [];
  for await (const item of stream) out.push(item);
  return out;
}
