import { afterEach, describe, expect, it, vi } from "vitest";
import { FATAL_ERROR_EVENT, PARAGRAPH_COMPLETE_EVENT, type SynthesizedSentence } from "@/tts";
import {
  answerAll,
  collect,
  FakeSpeechNet,
  sentenceFrames,
  sentencesOf,
  type SentRequest,
} from "./fakeSpeech";

const FIVE = "One is here. Two is here. Three is here. Four is here. Five is here.";
const voice = { voice: "v1", text: FIVE, batchId: "b1" };

function seqs(sentences: SynthesizedSentence[]): number[] {
  return sentences.map((sentence) => sentence.textSeq);
}

/** Answers the first request up to sentence `k` (exclusive) and then runs `then`; later ones fully. */
function firstRequestStopsAt(net: FakeSpeechNet, k: number, then: (request: SentRequest) => void) {
  net.behaviours.set("wss://", {
    answer: (request) => {
      if (net.requests.length > 1) return answerAll(request, net);
      answerAll(request, net, (seq) => {
        if (seq < k) return false;
        if (seq === k) then(request);
        return true;
      });
    },
  });
}

afterEach(() => vi.useRealTimers());

/** Waits on a condition without timers, which some tests hold still. */
async function until(condition: () => boolean): Promise<void> {
  while (!condition()) await new Promise((resolve) => setImmediate(resolve));
}

describe("streaming speech engine", () => {
  it("sends the request in the service's member order and yields WAV sentences in order", async () => {
    const net = new FakeSpeechNet();
    const manager = net.manager();
    const sentences = await collect(
      manager.createViaWebSocketStream({
        ...voice,
        voice: "xclone_palvex_abc",
        lang: "en",
        options: '{"ssml":true}',
      }),
    );
    const body = net.requests[0]!.body;
    expect(Object.keys(body)).toEqual([
      "lan",
      "voiceLib",
      "voiceId",
      "text",
      "stream",
      "bizId",
      "enableEmotion",
      "options",
      "ap",
    ]);
    expect(body).toMatchObject({
      lan: "en",
      voiceLib: "palvex",
      voiceId: "abc",
      stream: 2,
      enableEmotion: 0,
    });
    expect(body.bizId).toMatch(/^quorvel_web_/);
    expect(body.ap).toEqual({ sampleRate: 16000, speed: 100 });
    expect(seqs(sentences)).toEqual([0, 1, 2, 3, 4]);
    expect(sentences.map((sentence) => sentence.text)).toEqual(sentencesOf(FIVE));
    expect(sentences.at(-1)!.isLastSentence).toBe(true);
    const wav = Buffer.from(sentences[0]!.voiceData, "base64");
    expect(wav.subarray(0, 4).toString()).toBe("RIFF");
    expect(wav.length).toBe(44 + 10);
    expect(sentences[0]!.voiceTime).toEqual([{ txt: "One is here.", startTime: 0, endTime: 100 }]);
    // The replies carry no batch id: the one registered batch is completed.
    expect(net.events).toEqual([{ name: PARAGRAPH_COMPLETE_EVENT, detail: { batchId: "b1" } }]);
    expect(manager.preloadBatchRecords).toEqual([]);
  });

  it.each([
    ["the other region answers: it is adopted", "now", "wss://dom.test", [], ["TTS_ENDPOINT_CIRCUIT_OPEN"]],
    ["the other region is down: the same one again", "fail", "wss://over.test", [1000], []],
  ] as const)(
    "continues a stream dropped after 3 sentences on its remaining text when %s",
    async (_name, other, host, sleeps, reports) => {
      const net = new FakeSpeechNet();
      firstRequestStopsAt(net, 3, (request) => request.socket.drop(1006));
      net.behaviours.set("wss://dom.test", { open: other });
      const sentences = await collect(net.manager().createViaWebSocketStream(voice));
      expect(seqs(sentences)).toEqual([0, 1, 2, 3, 4]);
      const next = net.requests[1]!;
      expect(next.url.startsWith(host)).toBe(true);
      expect(next.body.text).toBe("Four is here. Five is here.");
      expect(next.body.bizId).not.toBe(net.requests[0]!.body.bizId);
      expect(net.sleeps).toEqual(sleeps);
      expect(net.reports.map((report) => report.type)).toEqual(reports);
      if (reports.length) expect(net.reports[0]!.context.reason).toBe("stream-disconnected");
    },
  );

  it("counts a continuation whose connect fails as an attempt and goes on with the next", async () => {
    const net = new FakeSpeechNet();
    firstRequestStopsAt(net, 2, (request) => request.socket.drop(1006));
    const opens = ["now", "fail", "now"] as const;
    let overSockets = 0;
    net.behaviours.set("wss://over.test", {
      open: () => opens[overSockets++] ?? "now",
      answer: net.behaviours.get("wss://")!.answer,
    });
    net.behaviours.set("wss://dom.test", { open: "fail" });
    const sentences = await collect(net.manager().createViaWebSocketStream(voice));
    expect(seqs(sentences)).toEqual([0, 1, 2, 3, 4]);
    expect(net.sleeps).toEqual([1000, 2000]);
    expect(net.reports.map((report) => [report.type, report.context.phase])).toEqual([
      ["TTS_FAILED", "websocket-connect-failed"],
    ]);
    expect(net.requests.at(-1)!.body.text).toBe("Three is here. Four is here. Five is here.");
  });

  it("drops a sentence's partial audio when the connection is lost in its middle", async () => {
    const net = new FakeSpeechNet();
    net.behaviours.set("wss://", {
      answer: (request) => {
        if (net.requests.length > 1) return answerAll(request, net);
        const [piece] = sentenceFrames("One is here.", 0, false);
        request.socket.frame({ code: 10000, data: { ...piece!.data, audio: "AAAAAAAAAAAAAAAA" } });
        request.socket.drop(1006);
      },
    });
    const sentences = await collect(net.manager().createViaWebSocketStream(voice));
    expect(seqs(sentences)).toEqual([0, 1, 2, 3, 4]);
    expect(Buffer.from(sentences[0]!.voiceData, "base64").length).toBe(44 + 10);
    expect(net.requests[1]!.body.text).toBe(FIVE);
  });

  it("ends with the fatal event after two failed continuations", async () => {
    const net = new FakeSpeechNet();
    net.behaviours.set("wss://", { answer: (request) => request.socket.drop(1006) });
    await expect(collect(net.manager().createViaWebSocketStream(voice))).rejects.toThrow(
      "Connection disconnected",
    );
    // Three requests to the instance in use; the other region was tried as a candidate between them.
    expect(net.requests.filter((request) => request.url.startsWith("wss://over.test"))).toHaveLength(3);
    expect(net.events.filter((event) => event.name === FATAL_ERROR_EVENT)).toEqual([
      {
        name: FATAL_ERROR_EVENT,
        detail: { error: expect.any(Error), messageKey: "reader_tts_service_error" },
      },
    ]);
  });

  it("resends only the text after the last finished sentence after a processing failure", async () => {
    const net = new FakeSpeechNet();
    firstRequestStopsAt(net, 3, (request) => request.socket.frame({ code: 50001, msg: "busy", data: {} }));
    const sentences = await collect(net.manager().createViaWebSocketStream(voice));
    expect(seqs(sentences)).toEqual([0, 1, 2, 3, 4]);
    expect(net.requests.map((request) => request.body.text)).toEqual([FIVE, "Four is here. Five is here."]);
    expect(net.sleeps).toEqual([2000]);
  });

  it.each([
    ["a frame that is not JSON", "<html>", "Invalid message"],
    ["a frame that is a JSON array", "[1,2]", "Invalid message"],
    ["a reply without data", { code: 10000 }, "TTS response without data"],
    ["a sentence out of order", sentenceFrames("One is here.", 4, false)[1], "TTS response out of order"],
    ["a business error", { code: 40003, msg: "voice" }, "TTS API error: 40003 - voice"],
  ])("ends %s that keeps coming with a defined error", async (_name, frame, message) => {
    const net = new FakeSpeechNet();
    net.behaviours.set("wss://", {
      answer: (request) => void Promise.resolve().then(() => request.socket.frame(frame)),
    });
    await expect(collect(net.manager().createViaWebSocketStream(voice))).rejects.toThrow(message);
    expect(net.requests).toHaveLength(3);
    expect(net.events.map((event) => event.name)).toEqual([FATAL_ERROR_EVENT]);
  });

  it("reads from the other region when the first sentence does not come in 20 s", async () => {
    const net = new FakeSpeechNet();
    net.behaviours.set("wss://over.test", { answer: () => undefined });
    const manager = net.manager();
    await manager.ensureConnected();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const done = collect(manager.createViaWebSocketStream(voice));
    await until(() => net.requests.length === 1);
    await vi.advanceTimersByTimeAsync(19_999);
    expect(net.reports).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    const sentences = await done;
    expect(seqs(sentences)).toEqual([0, 1, 2, 3, 4]);
    expect(net.reports.map((report) => [report.type, report.context.phase ?? report.context.reason])).toEqual(
      [
        ["TTS_FAILED", "first-sentence-timeout"],
        ["TTS_ENDPOINT_CIRCUIT_OPEN", "first-sentence-timeout"],
      ],
    );
    expect(net.reports[1]!.context.beforeWssUrl).toBe("wss://over.test/wapi/v1/tts/zeroshot/user/tts");
    expect(manager.activeRegion).toBe("domestic");
    expect(net.requests.map((request) => request.url.split("?")[0])).toEqual([
      "wss://over.test/wapi/v1/tts/zeroshot/user/tts",
      "wss://dom.test/wapi/v1/tts/oneshot/user/tts",
    ]);
    // Only the adopted connection is left open.
    expect(net.open().map((socket) => socket.url.split("?")[0])).toEqual([
      "wss://dom.test/wapi/v1/tts/oneshot/user/tts",
    ]);
  });

  it("makes one switch for concurrent connect failures and another instance serves the batch", async () => {
    const net = new FakeSpeechNet();
    const endpoints = ["wss://a.test/x", "wss://b.test/x", "wss://c.test/x"];
    net.behaviours.set("wss://a.test", { open: "fail" });
    const manager = net.manager({}, endpoints);
    const [first, second] = await Promise.allSettled([manager.ensureConnected(), manager.ensureConnected()]);
    expect([first.status, second.status]).toEqual(["fulfilled", "fulfilled"]);
    expect(net.reports.map((report) => report.type)).toEqual(["TTS_FAILED", "TTS_ENDPOINT_CIRCUIT_OPEN"]);
    expect(net.reports[0]!.context.phase).toBe("websocket-connect-failed");
    expect(["wss://b.test/x", "wss://c.test/x"]).toContain(manager.activeEndpoint);
    const sentences = await collect(manager.createViaWebSocketStream(voice));
    expect(sentences).toHaveLength(5);
    expect(new URL(net.requests[0]!.url).host).not.toBe("a.test");
  });

  it("cancels a connect begun before a disconnect, without a report or a socket left", async () => {
    const net = new FakeSpeechNet();
    net.behaviours.set("wss://over.test", { open: "never" });
    const manager = net.manager();
    const connecting = manager.ensureConnected();
    await vi.waitFor(() => expect(net.sockets).toHaveLength(1));
    manager.disconnect();
    await expect(connecting).rejects.toMatchObject({ name: "AbortError", message: "Connection cancelled" });
    expect(net.open()).toEqual([]);
    expect(net.reports).toEqual([]);
  });

  it("leaves no socket when disconnected in the middle of a switch", async () => {
    const net = new FakeSpeechNet();
    let release: () => void = () => undefined;
    const manager = net.manager(
      {
        sleep: (ms) => {
          net.sleeps.push(ms);
          return new Promise((resolve) => (release = resolve));
        },
      },
      ["wss://a.test/x", "wss://b.test/x"],
    );
    net.behaviours.set("wss://a.test", { open: "fail" });
    const connecting = manager.ensureConnected();
    await vi.waitFor(() => expect(net.sleeps).toEqual([500]));
    manager.disconnect();
    release();
    await expect(connecting).rejects.toThrow();
    expect(net.open()).toEqual([]);
    expect(net.reports.map((report) => report.type)).toEqual(["TTS_FAILED"]);
  });

  it("keeps sending until submission is resumed, while a sent batch keeps receiving", async () => {
    const net = new FakeSpeechNet();
    const manager = net.manager();
    await manager.ensureConnected();
    const first = collect(manager.createViaWebSocketStream(voice));
    await vi.waitFor(() => expect(net.requests).toHaveLength(1));
    manager.suspendTextSubmission();
    const second = collect(manager.createViaWebSocketStream({ ...voice, text: "Six.", batchId: "b2" }));
    expect(await first).toHaveLength(5);
    await Promise.resolve();
    expect(net.requests).toHaveLength(1);
    manager.resumeTextSubmission();
    expect(seqs(await second)).toEqual([0]);
  });
});
