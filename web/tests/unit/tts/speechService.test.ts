// The engine against the loopback speech stand-in over real TLS and WebSockets.
import { request as httpsRequest } from "node:https";
import { readFileSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { WebSocket } from "ws";
import { setLogSink, type LogEntry } from "@/log";
import { WebSocketTTSManager, type SpeechSocket, type SynthesizedSentence } from "@/tts";
import {
  QUICK_FAULT_SCRIPTS,
  SpeechService,
  TokenBook,
  type SpeechFaults,
} from "../../support/speechService";
import { collect } from "./fakeSpeech";

const credentials = { appId: "0123456789ABCDEF0123456789ABCDEF", appKey: "FEDCBA9876543210FEDCBA9876543210" };
const FIVE = "One little word. Two little words. Three little words here. Four of them now. Five is last.";
let services: SpeechService[] = [];
let ca: Buffer;

/** fetch over node:https trusting the test authority (the Node fetch takes no authority). */
const trustingFetch: typeof fetch = (input, init) =>
  new Promise((resolve, reject) => {
    const call = httpsRequest(
      String(input),
      { method: init?.method ?? "GET", headers: init?.headers as Record<string, string>, ca },
      (response) => {
        const chunks: Buffer[] = [];
        response.on("data", (chunk: Buffer) => chunks.push(chunk));
        response.on("end", () =>
          resolve(
            new Response(Buffer.concat(chunks), {
              status: response.statusCode ?? 500,
              statusText: response.statusMessage,
            }),
          ),
        );
      },
    );
    call.on("error", reject);
    init?.signal?.addEventListener("abort", () => call.destroy(new Error("aborted")));
    call.end(init?.body as string | undefined);
  });

function manager(endpoints: string[]): WebSocketTTSManager {
  const engine = new WebSocketTTSManager({
    socketFactory: (url) => new WebSocket(url, { ca }) as unknown as SpeechSocket,
    fetch: trustingFetch,
    settings: {
      domesticUrl: services[0]!.wsUrl,
      overseasUrl: services[0]!.wsUrl,
      demoUrl: services[0]!.wsUrl,
      gatewayHost: "gateway.invalid:8443",
      gatewayTokenUrl: `${services[0]!.origin}/speech-audio-gateway/token/get`,
      domesticTokenUrl: `${services[0]!.origin}/quorvel/token/get`,
      overseasTokenUrl: `${services[0]!.origin}/sys-audio-gateway/token/get`,
      ...credentials,
    },
    timezoneOffset: () => 0,
    forcedDefault: () => false,
    setProbing: () => undefined,
    sleep: async () => undefined,
  });
  engine.configureServiceRegion({ region: "GLOBAL", ttsEndpoints: endpoints });
  return engine;
}

const plain = (sentences: SynthesizedSentence[]) => sentences.map(({ textSeq, text }) => [textSeq, text]);
const expectedFive = FIVE.match(/[^.]+\./g)!.map((text, seq) => [seq, text.trim()]);

beforeAll(async () => {
  const book = new TokenBook();
  const first = await SpeechService.start({ credentials, book });
  services = [
    first,
    ...(await Promise.all([1, 2].map(() => SpeechService.start({ credentials, book, tls: first.tls })))),
  ];
  ca = readFileSync(first.tls.caFile);
}, 30_000);

afterAll(async () => {
  for (const service of services.reverse()) await service.stop();
});

describe("speech engine against the stand-in", () => {
  it("resends only the remainder after a processing failure at sentence 3: each sentence comes once", async () => {
    const [service] = services;
    service!.setFaults({ businessErrorAt: 3 });
    const engine = manager([service!.wsUrl]);
    const sentences = await collect(
      engine.createViaWebSocketStream({ voice: "v", text: FIVE, batchId: "b" }),
    );
    engine.disconnect();
    expect(plain(sentences)).toEqual(expectedFive);
    const requests = service!.log.requests.slice(-2);
    expect(requests.map((entry) => entry.text)).toEqual([FIVE, "Four of them now. Five is last."]);
    const served = service!.log.sentences.filter((entry) => requests.some((r) => r.bizId === entry.bizId));
    expect(served.map((entry) => entry.text)).toEqual(expectedFive.map(([, text]) => text));
  });

  it.each(["riff", "urlsafe"] as const)(
    "assembles %s audio to the same WAV as plain pieces",
    async (variant) => {
      const [service] = services;
      const engine = manager([service!.wsUrl]);
      const run = async (faults: SpeechFaults) => {
        service!.setFaults(faults);
        return collect(
          engine.createViaWebSocketStream({ voice: "v", text: "Two words. Then three words here." }),
        );
      };
      const reference = await run({});
      const other = await run({ variant });
      engine.disconnect();
      expect(other.map((sentence) => sentence.voiceData)).toEqual(
        reference.map((sentence) => sentence.voiceData),
      );
      expect(Buffer.from(reference[1]!.voiceData, "base64").length).toBe(44 + 4 * 1920 * 2);
    },
  );

  it("reads SSML as the texts of its voices", async () => {
    const [service] = services;
    const engine = manager([service!.wsUrl]);
    const ssml =
      '<speak><voice name="a">First voice here.</voice><voice name="b">Second one.</voice></speak>';
    const sentences = await collect(
      engine.createViaWebSocketStream({ voice: "v", text: ssml, options: '{"ssml":true}' }),
    );
    engine.disconnect();
    expect(plain(sentences)).toEqual([
      [0, "First voice here."],
      [1, "Second one."],
    ]);
  });

  it("keeps the token and the key out of every log line through every fault", async () => {
    const lines: string[] = [];
    setLogSink((entry: LogEntry) => lines.push(JSON.stringify(entry)));
    try {
      for (const faults of QUICK_FAULT_SCRIPTS) {
        for (const service of services) service.setFaults(faults);
        const engine = manager(services.map((service) => service.wsUrl));
        await collect(
          engine.createViaWebSocketStream({ voice: "v", text: FIVE, suppressFatalError: true }),
        ).catch(() => undefined);
        engine.disconnect();
      }
      const issued = [...services[0]!.book.issued];
      expect(issued.length).toBeGreaterThan(10);
      const text = lines.join("\n");
      for (const secret of [...issued, credentials.appKey, "authorization=", "speech-auth-v2 "]) {
        expect(text).not.toContain(secret);
      }
    } finally {
      setLogSink(null);
      for (const service of services) service.setFaults({});
    }
  }, 60_000);
});
