import { createHmac } from "node:crypto";
import { describe, expect, it, vi } from "vitest";
import { choosePreferred } from "@/tts/endpoints/probe";
import { getAuthToken } from "@/tts/endpoints/token";
import { closeReasonDetails, likelyCause } from "@/tts/endpoints/candidate";
import {
  endpointLabel,
  getTTSAccessRegion,
  getTTSDeviceRegion,
  getWebSocketUrl,
  normalizeEndpointList,
  normalizeHost,
  resolveTokenUrl,
  urlForLog,
} from "@/tts/endpoints/urls";
import { answerAll, FakeSpeechNet } from "./fakeSpeech";

const settings = new FakeSpeechNet().deps().settings!;
const SYNTH = "/wapi/v1/tts/oneshot/user/tts";

describe("speech URLs", () => {
  it.each([
    ["http://h.test", `ws://h.test${SYNTH}`],
    ["HTTPS://h.test/", `wsS://h.test${SYNTH}`],
    ["wss://h.test/wapi/v2/x//", "wss://h.test/wapi/v2/x"],
    ["  h.test:9000/ ", `wss://h.test:9000${SYNTH}`],
    ["WS://h.test", `WS://h.test${SYNTH}`],
  ])("normalises the host %j", (host, url) => expect(normalizeHost(host)).toBe(url));

  it("keeps three distinct WebSocket endpoints in order", () => {
    expect(
      normalizeEndpointList([
        " wss://a/x ",
        "https://b/x",
        "wss://a/x",
        7,
        "WS://c/x",
        "wss://d/x",
        "wss://e/x",
      ]),
    ).toEqual(["wss://a/x", "WS://c/x", "wss://d/x"]);
  });

  it.each([
    ["wss://gw.test:8443/x", settings.gatewayTokenUrl],
    ["wss://gw.test/x", settings.overseasTokenUrl],
    ["wss://tts.example.cn/x", settings.domesticTokenUrl],
    ["wss://tts.example.ai/x", settings.overseasTokenUrl],
    ["not a url", settings.overseasTokenUrl],
  ])("takes the token endpoint of %s", (url, tokenUrl) =>
    expect(resolveTokenUrl(settings, url)).toBe(tokenUrl),
  );

  it("builds region, override and demonstration URLs, with the token only where one belongs", () => {
    expect(getWebSocketUrl(settings, "speech-auth-v2 t", "domestic", false)).toBe(
      `wss://dom.test${SYNTH}?authorization=speech-auth-v2+t`,
    );
    expect(getWebSocketUrl(settings, "t", "overseas", true)).toBe(settings.demoUrl);
    expect(getWebSocketUrl(settings, "t", "overseas", false, "roles.test")).toBe(
      `wss://roles.test${SYNTH}?authorization=t`,
    );
    expect(getWebSocketUrl(settings, "t", "overseas", false, "demo.roles.test")).toBe(
      `wss://demo.roles.test${SYNTH}`,
    );
    expect(() => getWebSocketUrl(settings, "t", "mars", false)).toThrow("Unsupported TTS region: mars");
  });

  it("logs a URL without its query", () => {
    expect(urlForLog("wss://h.test:1/p?authorization=secret")).toBe("wss://h.test:1/p");
    expect(urlForLog("::")).toBe("[invalid-websocket-url]");
  });

  it("maps regions, the device's time zone and endpoint labels", () => {
    expect([getTTSAccessRegion("CN"), getTTSAccessRegion("GLOBAL")]).toEqual(["domestic", "overseas"]);
    expect(() => getTTSAccessRegion("EU")).toThrow("Unsupported service region: EU");
    expect([getTTSDeviceRegion(-480), getTTSDeviceRegion(0), getTTSDeviceRegion(-540)]).toEqual([
      "domestic",
      "overseas",
      "overseas",
    ]);
    const endpoints = ["wss://a.cn/x", "wss://b.quorvelai.com/x", "wss://c.test/x"];
    expect(endpoints.map((url) => endpointLabel(url, endpoints, "domestic"))).toEqual([
      "国内1",
      "国外1",
      "国内2",
    ]);
  });
});

describe("probe choice", () => {
  const results = (pairs: [string, number][]) => pairs.map(([key, elapsedMs]) => ({ key, elapsedMs }));
  it.each([
    [
      "the preferred one within 300 ms",
      results([
        ["a", 400],
        ["b", 100],
      ]),
      "a",
      true,
      "a",
    ],
    [
      "the fastest when the preferred is slower by more",
      results([
        ["a", 401],
        ["b", 100],
      ]),
      "a",
      true,
      "b",
    ],
    [
      "the fastest when the preferred failed",
      results([
        ["b", 900],
        ["c", 100],
      ]),
      "a",
      true,
      "c",
    ],
    ["the preferred when all of a complete set failed", [], "a", true, "a"],
  ])("takes %s", (_name, outcome, preferred, complete, chosen) =>
    expect(choosePreferred(outcome, preferred, complete)).toBe(chosen),
  );
  it("throws when all of a partial set failed", () =>
    expect(() => choosePreferred([], "a", false)).toThrow("All TTS endpoint probes failed"));

  it("probes both regions on a UTC+8 machine for a GLOBAL region and keeps the overseas one when both answer alike", async () => {
    const net = new FakeSpeechNet();
    const manager = net.manager({ timezoneOffset: () => -480 });
    await manager.ensureConnected();
    expect(manager.activeRegion).toBe("overseas");
    expect(net.sockets.map((socket) => new URL(socket.url).host).sort()).toEqual([
      "dom.test",
      "over.test",
      "over.test",
    ]);
  });
});

describe("token request", () => {
  const creds = { appId: "A".repeat(32), appKey: "K".repeat(32) };
  const deps = (fetch: typeof globalThis.fetch) => ({ fetch, now: () => 1700, uuid: () => "n-1" });

  it("signs appId, nonce and ts with HMAC-SHA1 and posts them", async () => {
    const fetch = vi.fn(async () => new Response(JSON.stringify({ code: 10000, data: "abc" })));
    await expect(getAuthToken(creds, "wss://h/x?q", "https://h/token", deps(fetch))).resolves.toBe(
      "speech-auth-v2 abc",
    );
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("https://h/token");
    expect(init.headers).toEqual({ "Content-Type": "application/json;charset=UTF-8" });
    const signature = createHmac("sha1", creds.appKey)
      .update(`appId=${creds.appId}&nonce=n-1&ts=1700`)
      .digest("base64");
    expect(JSON.parse(init.body as string)).toEqual({
      appId: creds.appId,
      nonce: "n-1",
      signature,
      ts: 1700,
      path: SYNTH,
    });
  });

  it.each([
    [
      "an HTTP failure",
      () => new Response("", { status: 502, statusText: "Bad Gateway" }),
      "TTS 鉴权 HTTP 失败 502 Bad Gateway",
    ],
    [
      "a business failure",
      () => new Response(JSON.stringify({ code: 40001, msg: "bad sign" })),
      "TTS 鉴权业务失败 code=40001 msg=bad sign",
    ],
    [
      "a bare business failure",
      () => new Response(JSON.stringify({})),
      "TTS 鉴权业务失败 code=unknown msg=未知错误",
    ],
    ["a network failure", () => Promise.reject(new TypeError("refused")), "TTS 鉴权请求异常 refused"],
  ])("names %s a TTSAuthError with the URL without its query", async (_name, answer, message) => {
    const error = await getAuthToken(
      creds,
      "wss://h/x?authorization=old",
      "https://h/t",
      deps(async () => answer()),
    ).catch((failure: Error) => failure);
    expect(error).toMatchObject({ name: "TTSAuthError", message: `${message}; wsUrl=wss://h/x` });
  });

  it("fails a blank credential pair and a request that takes 10 s", async () => {
    await expect(
      getAuthToken({ appId: "", appKey: "" }, "wss://h/x", "https://h/t", deps(fetch)),
    ).rejects.toMatchObject({
      name: "TTSAuthError",
    });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const hang = (_url: unknown, init?: RequestInit) =>
        new Promise<Response>((_resolve, reject) => {
          if (init?.signal?.aborted) reject(new Error("aborted"));
          init?.signal?.addEventListener("abort", () => reject(new Error("aborted")));
        });
      const pending = getAuthToken(creds, "wss://h/x", "https://h/t", deps(hang as typeof fetch)).catch(
        (e: Error) => e,
      );
      await vi.advanceTimersByTimeAsync(10_000);
      expect(await pending).toMatchObject({ message: "TTS 鉴权超时 10000ms; wsUrl=wss://h/x" });
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("failover", () => {
  it("reads close reasons and likely causes", () => {
    expect(closeReasonDetails('{"code":4003,"msg":"token","traceId":"t1"}')).toBe(
      "; businessCode=4003; businessMessage=token; traceId=t1",
    );
    expect(closeReasonDetails("<<not json")).toBe("");
    expect(closeReasonDetails("[1]")).toBe("");
    expect(likelyCause("TTS 国外1 candidate first sentence timeout")).toBe(
      "node overloaded or voice unavailable",
    );
    expect(likelyCause("TTS 国外1 candidate connection closed; closeCode=4003; wasClean=true")).toBe(
      "the server closed for business reasons",
    );
  });

  it("uses the demonstration URL without a token and never switches in forced-default mode", async () => {
    const net = new FakeSpeechNet();
    const fetch = vi.fn();
    const manager = net.manager({ forcedDefault: () => true, fetch }, ["wss://a.test/x", "wss://b.test/x"]);
    await manager.ensureConnected();
    expect(net.sockets.map((socket) => socket.url)).toEqual([settings.demoUrl]);
    expect(fetch).not.toHaveBeenCalled();
    expect(await manager.switchEndpoint("x")).toBe(false);
    expect(await manager.handleBufferStallFallback(10_000)).toBe(false);
  });

  it("connects to the host override without failover, and a changed override ends the session", async () => {
    const net = new FakeSpeechNet();
    const manager = net.manager({}, ["wss://a.test/x"]);
    await manager.ensureConnected();
    manager.setWsTtsHost(" https://roles.test/ ");
    expect(net.open()).toEqual([]);
    net.behaviours.set("wss://roles.test", { open: "fail" });
    await expect(manager.ensureConnected()).rejects.toThrow("WebSocket connection failed");
    expect(net.sockets.map((socket) => socket.url.split("?")[0])).toEqual([
      "wss://a.test/x/wapi/v1/tts/oneshot/user/tts",
      "wss://roles.test/wapi/v1/tts/oneshot/user/tts",
    ]);
    expect(net.reports).toEqual([]);
    expect(manager.getCurrentWssUrl()).toBe("wss://roles.test/wapi/v1/tts/oneshot/user/tts");
  });

  it("refuses region work before the region is configured and keeps a still-listed endpoint", async () => {
    const net = new FakeSpeechNet();
    const { WebSocketTTSManager } = await import("@/tts");
    const bare = new WebSocketTTSManager(net.deps());
    await expect(bare.ensureConnected()).rejects.toThrow("TTS service region has not been configured");
    const manager = net.manager({}, ["wss://a.test/x", "wss://b.test/x"]);
    manager.activeEndpoint = "wss://b.test/x";
    manager.setTtsEndpoints(["wss://b.test/x", "wss://c.test/x"]);
    expect(manager.activeEndpoint).toBe("wss://b.test/x");
    manager.setTtsEndpoints(["wss://c.test/x"]);
    expect(manager.activeEndpoint).toBeNull();
  });

  it("adopts the faster candidate when playback waited 10 s for audio, numbering on", async () => {
    const net = new FakeSpeechNet();
    const manager = net.manager({}, ["wss://a.test/x", "wss://b.test/x"]);
    net.behaviours.set("wss://a.test", { answer: (request) => answerAll(request, net, (seq) => seq > 0) });
    const stream = manager.createViaWebSocketStream({ voice: "v", text: "One. Two. Three." });
    expect((await stream.next()).value).toMatchObject({ textSeq: 0, text: "One." });
    const next = stream.next();
    expect(await manager.handleBufferStallFallback(10_000)).toBe(true);
    expect((await next).value).toMatchObject({ textSeq: 1, text: "Two." });
    expect((await stream.next()).value).toMatchObject({ textSeq: 2, isLastSentence: true });
    expect(net.requests.map((request) => [new URL(request.url).host, request.body.text])).toEqual([
      ["a.test", "One. Two. Three."],
      ["b.test", "Two. Three."],
    ]);
    expect(net.reports.map((report) => [report.type, report.context.reason])).toEqual([
      ["TTS_ENDPOINT_CIRCUIT_OPEN", "buffer-stall"],
    ]);
    expect(manager.activeEndpoint).toBe("wss://b.test/x");
    expect(net.open().map((socket) => new URL(socket.url).host)).toEqual(["b.test"]);
  });

  it.each([
    ["a message arrived on the current connection meanwhile", "message"],
    ["the candidate is not faster than the current connection", "slow"],
    ["the stream was aborted", "abort"],
  ])("keeps the connection when %s", async (_name, kind) => {
    const net = new FakeSpeechNet();
    const manager = net.manager({}, ["wss://a.test/x", "wss://b.test/x"]);
    net.behaviours.set("wss://a.test", { answer: () => undefined });
    const controller = new AbortController();
    const stream = manager.createViaWebSocketStream({
      voice: "v",
      text: "One. Two.",
      signal: controller.signal,
    });
    const first = stream.next();
    await vi.waitFor(() => expect(net.requests).toHaveLength(1));
    const current = net.requests[0]!.socket;
    net.behaviours.set("wss://b.test", {
      answer: (request) => {
        if (kind === "message") current.frame({ code: 10000, data: { audio: "" } });
        if (kind === "abort") controller.abort();
        void Promise.resolve().then(() =>
          request.socket.frame({ code: 10000, data: { textLastPkg: 1, textSeq: 0, text: "One." } }),
        );
      },
    });
    const latency = kind === "slow" ? -1 : 60_000;
    expect(await manager.switchAfterReliabilityCheck("buffer-stall", latency, false, controller.signal)).toBe(
      false,
    );
    expect(manager.activeEndpoint).toBe("wss://a.test/x");
    expect(net.reports).toEqual([]);
    expect(net.open().map((socket) => new URL(socket.url).host)).toEqual(kind === "abort" ? [] : ["a.test"]);
    controller.abort();
    await first;
  });
});
