import { afterEach, describe, expect, it, vi } from "vitest";
import { installNativeFake } from "../support/nativeFake";
import { freshServices } from "./servicesSupport";

afterEach(() => {
  vi.useRealTimers();
  window.localStorage.clear();
  delete (window as { __QUORVEL_NATIVE__?: unknown }).__QUORVEL_NATIVE__;
});

describe("event bus", () => {
  it("awaits asynchronous listeners one after the other in registration order", async () => {
    const { createEventBus } = await freshServices();
    const bus = createEventBus();
    const order: string[] = [];
    bus.on("syncBooks", async (event) => {
      await new Promise((resolve) => setTimeout(resolve, 5));
      order.push(`slow:${String(event.detail)}`);
    });
    bus.on("syncBooks", (event) => void order.push(`fast:${String(event.detail)}`));
    await bus.dispatch("syncBooks", 1);
    expect(order).toEqual(["slow:1", "fast:1"]);
  });

  it("a listener that throws stops the dispatch and rejects it; off removes a listener", async () => {
    const { createEventBus } = await freshServices();
    const bus = createEventBus();
    const later = vi.fn();
    const failing = () => {
      throw new Error("listener failed");
    };
    bus.on("libraryPull", failing);
    bus.on("libraryPull", later);
    await expect(bus.dispatch("libraryPull")).rejects.toThrow("listener failed");
    expect(later).not.toHaveBeenCalled();
    bus.off("libraryPull", failing);
    await bus.dispatch("libraryPull");
    expect(later).toHaveBeenCalledOnce();
  });

  it("dispatchSync answers true at the first listener that takes the event", async () => {
    const { createEventBus } = await freshServices();
    const bus = createEventBus();
    const after = vi.fn();
    bus.onSync("globalLogout", () => 0);
    bus.onSync("globalLogout", (event) => event.detail === "take");
    bus.onSync("globalLogout", after);
    expect(bus.dispatchSync("globalLogout", "take")).toBe(true);
    expect(after).not.toHaveBeenCalled();
    expect(bus.dispatchSync("globalLogout", "leave")).toBe(false);
    expect(bus.dispatchSync("importFinal")).toBe(false);
  });
});

describe("normalizeError", () => {
  it.each([
    [
      { errorCode: 7, errorMsg: "own" },
      { errorCode: 7, errorMsg: "own" },
    ],
    [
      { code: "E1", message: "m" },
      { errorCode: "E1", errorMsg: "m" },
    ],
    [
      { status: 404, msg: "gone" },
      { errorCode: 404, errorMsg: "gone" },
    ],
    [{ reason: "why" }, { errorCode: "UNKNOWN", errorMsg: "why" }],
    [
      { response: { status: 500, data: { errorCode: 12, errorMsg: "data" } } },
      { errorCode: 12, errorMsg: "data" },
    ],
    [{ response: { status: 500, data: { code: true, msg: "m2" } } }, { errorCode: "true", errorMsg: "m2" }],
    [{ response: { status: 503 } }, { errorCode: 503, errorMsg: "Unknown error" }],
    [
      { code: null, message: 42 },
      { errorCode: "UNKNOWN", errorMsg: "42" },
    ],
    ["text", { errorCode: "UNKNOWN", errorMsg: "Unknown error" }],
    [null, { errorCode: "UNKNOWN", errorMsg: "Unknown error" }],
  ])("%j gives %j", async (error, expected) => {
    const { normalizeError } = await freshServices();
    expect(normalizeError(error)).toEqual(expected);
  });
});

describe("business exceptions", () => {
  it.each([
    ["TTS_FAILED", { errorCode: 3, url: "https://x/?token=1" }, { eventType: "TTS_FAILED", errorCode: 3 }],
    ["REQ_FAILED", { errorCode: "E" }, { eventType: "REQ_FAILED" }],
    ["lower_case", undefined, { eventType: "UNKNOWN" }],
    ["A".repeat(65), undefined, { eventType: "UNKNOWN" }],
  ])("%s is recorded as %j and resolves false", async (type, value, metadata) => {
    const services = await freshServices();
    const entries: { event: string; level: string; metadata: unknown }[] = [];
    (await import("@/log")).setLogSink((entry) => entries.push(entry));
    await expect(services.reportBusinessException(type, value)).resolves.toBe(false);
    expect(entries).toEqual([
      expect.objectContaining({ event: "app.business_exception", level: "error", metadata }),
    ]);
  });
});

describe("telemetry device", () => {
  it("asks the shell once and keeps the answer", async () => {
    const device = { deviceId: "d-1", version: "1.1.0", osType: "linux", osVersion: "12", arch: "x86_64" };
    const fake = installNativeFake({ get_telemetry_device: () => device });
    const { telemetryDevice } = await freshServices();
    expect(await telemetryDevice.getDevice()).toEqual(device);
    expect(await telemetryDevice.getDevice()).toEqual(device);
    expect(fake.callsOf("get_telemetry_device")).toHaveLength(1);
  });

  it("falls back to a stored id while the shell fails, and asks again next time", async () => {
    let fail = true;
    const fake = installNativeFake({
      get_telemetry_device: () => {
        if (fail) throw { code: "STORAGE_INIT_FAILED", message: "x", retryable: false };
        return { deviceId: "d-2", version: "1.1.0", osType: "linux", osVersion: "12", arch: "x86_64" };
      },
    });
    const { telemetryDevice } = await freshServices();
    const first = await telemetryDevice.getDevice();
    expect(first).toEqual({
      deviceId: expect.stringMatching(/^pc-[0-9a-f-]{36}$/),
      version: "1.1.0",
      osType: "unknown",
      osVersion: "unknown",
      arch: "unknown",
    });
    expect(window.localStorage.getItem("pcTelemetryFallbackId")).toBe(first.deviceId);
    expect((await telemetryDevice.getDevice()).deviceId).toBe(first.deviceId);
    window.localStorage.setItem("pcTelemetryFallbackId", "");
    expect((await telemetryDevice.getDevice()).deviceId).not.toBe(first.deviceId);
    fail = false;
    expect((await telemetryDevice.getDevice()).deviceId).toBe("d-2");
    expect(fake.callsOf("get_telemetry_device")).toHaveLength(4);
  });
});

describe("book sources", () => {
  it.each([
    [{ sourceUrl: "https://a.test/b", bookFile: "https://f.test/" }, "https://a.test/b"],
    [{ bookFile: "https://f.test/x.epub", epubUrl: "https://e.test/x.epub" }, "https://f.test/x.epub"],
    [{ bookFile: "https://e.test/x.epub", epubUrl: "https://e.test/x.epub" }, undefined],
    [{}, undefined],
  ])("%j has the source %s", async (book, expected) => {
    const { bookSourceUrl } = await freshServices();
    expect(bookSourceUrl(book)).toBe(expected);
  });

  it.each([
    "file:///etc/passwd",
    "javascript:alert(1)",
    "quorvel://auth/callback",
    "not a url",
    "data:text/html,x",
  ])("%s is refused before the opener", async (url) => {
    const fake = installNativeFake({ "plugin:opener|open_url": () => null });
    const { openBookSource } = await freshServices();
    await expect(openBookSource(url)).rejects.toThrow("Unsupported book source URL");
    expect(fake.calls).toHaveLength(0);
  });

  it("http and https go to the shell's opener", async () => {
    const fake = installNativeFake({ "plugin:opener|open_url": () => null });
    const { openBookSource } = await freshServices();
    await openBookSource("HTTPS://Store.test/book?id=1");
    await openBookSource("http://store.test/b");
    expect(fake.callsOf("plugin:opener|open_url").map((call) => call.args)).toEqual([
      { url: "https://store.test/book?id=1" },
      { url: "http://store.test/b" },
    ]);
  });
});

describe("network", () => {
  it("networkInfo reports the connection type, else online or offline", async () => {
    const { networkInfo } = await freshServices();
    expect(networkInfo()).toEqual({ netCarrier: "", netType: "online", VPN: 0 });
    vi.spyOn(navigator, "onLine", "get").mockReturnValue(false);
    expect(networkInfo().netType).toBe("offline");
  });

  it.each([
    [
      "a readable 200",
      () => Promise.resolve(new Response(null, { status: 200 })),
      { success: true, status: 200 },
    ],
    ["a 500", () => Promise.resolve(new Response(null, { status: 500 })), { success: false, status: 500 }],
    [
      "a failure",
      () => Promise.reject(new TypeError("Failed to fetch")),
      { success: false, error: "TypeError: Failed to fetch" },
    ],
  ])("probeNetwork with %s", async (_what, answer, expected) => {
    const { probeNetwork } = await freshServices();
    vi.spyOn(console, "info").mockImplementation(() => undefined);
    let clock = 1000;
    const send = vi.fn(() => answer());
    const result = await probeNetwork("GLOBAL", {
      fetch: send as unknown as typeof fetch,
      now: () => (clock += 20),
    });
    expect(result).toMatchObject({ ...expected, pingTarget: "localhost", pingTime: "20ms" });
    const [url, init] = send.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("https://localhost/generate_204?tts_ping=1020");
    expect(init).toMatchObject({ mode: "no-cors", cache: "no-store" });
  });

  it("probeNetwork gives up after 3 s", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "info").mockImplementation(() => undefined);
    const { probeNetwork } = await freshServices();
    const send = (_url: string, init: RequestInit) =>
      new Promise<Response>((_resolve, reject) =>
        init.signal!.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))),
      );
    const result = probeNetwork("CN", { fetch: send as unknown as typeof fetch });
    await vi.advanceTimersByTimeAsync(3000);
    expect(await result).toMatchObject({
      success: false,
      timedOut: true,
      pingTarget: "localhost",
      error: "AbortError: aborted",
    });
  });
});
