import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installNativeFake, nativeEntryBytes, type NativeFake } from "../support/nativeFake";

type LogModule = typeof import("@/log");
type ForwarderModule = typeof import("@/log/forwarder");
type EntryModule = typeof import("@/log/entry");

const OPERATION_ID = "3f2b8c1e-6a4d-4e8f-9b2a-1c3d5e7f9a0b";
const ONE_MIB = 1_048_576;

let fake: NativeFake;
let log: LogModule;
let forwarding: ForwarderModule;
let entries: EntryModule;

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
  vi.resetModules();
  fake = installNativeFake();
  log = await import("@/log");
  forwarding = await import("@/log/forwarder");
  entries = await import("@/log/entry");
});

afterEach(() => {
  vi.useRealTimers();
  fake.uninstall();
});

async function settle(): Promise<void> {
  for (let i = 0; i < 50; i += 1) await Promise.resolve();
}

/** An info entry whose native size (with the session id the native side adds) is `bytes`. */
function entryOfNativeSize(bytes: number, seq: number, level: "info" | "warn" | "error" = "info") {
  const make = (pad: number) => entries.makeEntry(level, "test.sized", { seq, pad: "x".repeat(pad) });
  const base = nativeEntryBytes(make(0));
  const entry = make(bytes - base);
  expect(nativeEntryBytes(entry)).toBe(bytes);
  return entry;
}

const seqs = () => fake.log.entries.map((entry) => (entry.metadata as { seq: number }).seq);

describe("queued entries are valid for the native side", () => {
  const fit = 8192;
  it.each([
    [
      "an event over 128 characters",
      () => entries.makeEntry("info", `a.${"b".repeat(300)}`),
      { event: `a.${"b".repeat(126)}` },
    ],
    [
      "an event outside the name characters",
      () => entries.makeEntry("info", "import book✓😀.done"),
      { event: "import_book__.done", module: "import_book__" },
    ],
    ["an empty event", () => entries.makeEntry("info", ""), { event: "unnamed", module: "unnamed" }],
    ["an event starting with a dot", () => entries.makeEntry("info", ".x"), { event: ".x", module: "app" }],
    [
      "a non-UUID operation id",
      () => entries.makeEntry("info", "a.b", { operationId: "step-1" }),
      { operationId: undefined, metadata: { operationId: "step-1" } },
    ],
    [
      "a UUID operation id",
      () => entries.makeEntry("info", "a.b", { operationId: OPERATION_ID }),
      { operationId: OPERATION_ID },
    ],
    [
      "an entry of 9,000 bytes",
      () => entries.makeEntry("info", "big.entry", { blob: "y".repeat(9000) }),
      { event: "big.entry", metadata: { truncated: true } },
    ],
    [
      "an entry that fits only without the session id",
      () => entryOfNativeSize(fit + 5, 1),
      { event: "test.sized", metadata: { truncated: true } },
    ],
    [
      "an entry of exactly 8,192 native bytes",
      () => entryOfNativeSize(fit, 2),
      { event: "test.sized", metadata: { seq: 2 } },
    ],
    [
      "numbers the native side writes longer",
      () => {
        const make = (pad: number) =>
          entries.makeEntry("info", "n.x", { values: Array(50).fill(1e-7), pad: "x".repeat(pad) });
        const jsBytes = (pad: number) => new TextEncoder().encode(JSON.stringify(make(pad))).length + 15;
        return make(fit - 10 - jsBytes(0));
      },
      { metadata: { truncated: true } },
    ],
    [
      "a lone surrogate in a text",
      () => entries.makeEntry("info", "s.x", { message: "half \uD83D" }),
      { metadata: { message: "half \uFFFD" } },
    ],
    [
      "a surrogate pair cut at the end of a long text",
      () => entries.makeEntry("info", "s.y", { message: `${"m".repeat(4000)}${"😀".repeat(3000)}` }),
      { metadata: { truncated: true } },
    ],
  ])("%s", async (_name, make, expected) => {
    const forwarder = new forwarding.LogForwarder();
    forwarder.add(make());
    await forwarder.flush();
    expect(fake.log.refusals).toEqual([]);
    expect(fake.log.entries).toHaveLength(1);
    const [accepted] = fake.log.entries;
    const { metadata, ...rest } = expected as { metadata?: Record<string, unknown> };
    expect(accepted).toMatchObject(
      Object.fromEntries(Object.entries(rest).filter(([, value]) => value !== undefined)),
    );
    if ("operationId" in rest && rest.operationId === undefined)
      expect(accepted).not.toHaveProperty("operationId");
    if (metadata) expect(accepted?.metadata).toMatchObject(metadata);
  });

  it("writes the native side's own message for a text cut inside a surrogate pair", async () => {
    const forwarder = new forwarding.LogForwarder();
    forwarder.add(entries.makeEntry("info", "s.z", { message: `${"m".repeat(8191)}😀` }));
    await forwarder.flush();
    expect(fake.log.refusals).toEqual([]);
  });
});

describe("batches", () => {
  // 40 entries of 6,400 bytes with their separators plus one filler: the batch's native text is
  // 1 + 40 × 6,400 + filler bytes.
  it.each([
    [6143, [41]],
    [6144, [40, 1]],
  ])("with a filler of %i bytes: batches %j", async (filler, sizes) => {
    const forwarder = new forwarding.LogForwarder();
    for (let seq = 0; seq < 40; seq += 1) forwarder.add(entryOfNativeSize(6399, seq));
    forwarder.add(entryOfNativeSize(filler - 1, 40));
    await forwarder.flush();
    expect(fake.log.refusals).toEqual([]);
    expect(fake.log.batches.map((batch) => batch.length)).toEqual(sizes);
    expect(seqs()).toEqual(Array.from({ length: 41 }, (_, seq) => seq));
  });

  it("hold at most 1,024 entries", async () => {
    const forwarder = new forwarding.LogForwarder();
    for (let seq = 0; seq < 2100; seq += 1) forwarder.add(entries.makeEntry("info", "tiny.entry", { seq }));
    await forwarder.flush();
    expect(fake.log.refusals).toEqual([]);
    expect(fake.log.batches.map((batch) => batch.length)).toEqual([1024, 1024, 52]);
    expect(seqs()).toEqual(Array.from({ length: 2100 }, (_, seq) => seq));
  });

  it("carry the dropped total", async () => {
    const forwarder = new forwarding.LogForwarder();
    forwarder.dropped = 7;
    forwarder.add(entries.makeEntry("info", "a.b"));
    await forwarder.flush();
    expect(fake.log.frontendDropped).toBe(7);
  });
});

describe("eviction at 1 MiB", () => {
  const fill = (forwarder: InstanceType<ForwarderModule["LogForwarder"]>, level: "info" | "warn") => {
    let seq = 0;
    while (forwarder.queuedBytes + 8001 <= ONE_MIB) forwarder.add(entryOfNativeSize(8000, seq++, level));
    return seq;
  };

  it.each([
    ["a new error entry evicts the oldest info entry", "info", "error", true],
    ["a new info entry evicts the oldest info entry", "info", "info", true],
    ["a new info entry is dropped when only warn entries are queued", "warn", "info", false],
  ] as const)("%s", async (_name, queued, level, admitted) => {
    const forwarder = new forwarding.LogForwarder();
    const count = fill(forwarder, queued);
    expect(forwarder.dropped).toBe(0);
    forwarder.add(entryOfNativeSize(8000, 999, level));
    expect(forwarder.dropped).toBe(1);
    expect(forwarder.queuedBytes).toBeLessThanOrEqual(ONE_MIB);
    await forwarder.flush();
    const all = Array.from({ length: count }, (_, seq) => seq);
    expect(seqs()).toEqual(admitted ? [...all.slice(1), 999] : all);
  });

  it("a new debug entry never reaches the queue", async () => {
    const uninstall = log.installLogForwarder();
    log.logger.debug("debug.only");
    await log.flushLogs();
    expect(fake.callsOf("append_diagnostic_logs")).toEqual([]);
    uninstall();
  });

  it("in-flight entries count against the bound", async () => {
    const forwarder = new forwarding.LogForwarder();
    fake.log.stall();
    for (let seq = 0; seq < 100; seq += 1) forwarder.add(entryOfNativeSize(8000, seq));
    const flushing = forwarder.flush();
    for (let seq = 100; seq < 140; seq += 1) forwarder.add(entryOfNativeSize(8000, seq));
    expect(forwarder.queuedBytes).toBeLessThanOrEqual(ONE_MIB);
    expect(forwarder.dropped).toBe(140 - Math.floor(ONE_MIB / 8001));
    fake.log.resume();
    await flushing;
  });
});

describe("failures", () => {
  it("re-queue a failed batch in order and send nothing twice after recovery", async () => {
    const forwarder = new forwarding.LogForwarder();
    fake.log.failWith({ code: "LOG_WRITE_FAILED", message: "disk", retryable: true });
    for (let seq = 0; seq < 300; seq += 1)
      forwarder.add(entryOfNativeSize(7000, seq, seq % 3 === 0 ? "warn" : "info"));
    await forwarder.flush();
    await forwarder.flush();
    expect(forwarder.error).toBe("LOG_TRANSPORT_FAILED");
    expect(forwarder.queuedBytes).toBeLessThanOrEqual(ONE_MIB);
    const dropped = forwarder.dropped;
    expect(dropped).toBeGreaterThan(0);

    fake.log.recover();
    await forwarder.flush();
    expect(forwarder.error).toBeNull();
    const sent = seqs();
    expect(new Set(sent).size).toBe(sent.length);
    expect(sent).toEqual([...sent].sort((a, b) => a - b));
    expect(sent).toHaveLength(300 - dropped);
  });

  it.each([
    ["LOG_INVALID_BATCH", { code: "LOG_INVALID_BATCH", message: "m", retryable: false }, true],
    ["LOG_INVALID_ENTRY", { code: "LOG_INVALID_ENTRY", message: "m", retryable: false }, true],
    [
      "an argument error",
      "invalid args `entries` for command `append_diagnostic_logs`: invalid type: a sequence, expected a sequence of log entries",
      true,
    ],
    ["a missing key", "command append_diagnostic_logs missing required key entries", true],
    ["LOG_WRITE_FAILED", { code: "LOG_WRITE_FAILED", message: "m", retryable: true }, false],
    ["the bridge's refusal", "The command bridge is only available to the application's own pages", false],
  ])("%s: dropped for good = %s", async (_name, error, forGood) => {
    const forwarder = new forwarding.LogForwarder();
    let refuse = true;
    const rules = fake.log;
    fake.handle("append_diagnostic_logs", (args, call) => {
      if (refuse) {
        refuse = false;
        throw error;
      }
      return (rules as unknown as { append: (a: unknown, c: unknown) => unknown }).append(args, call);
    });
    for (let seq = 0; seq < 3; seq += 1) forwarder.add(entries.makeEntry("info", "a.b", { seq }));
    await forwarder.flush();
    forwarder.add(entries.makeEntry("info", "a.b", { seq: 3 }));
    await forwarder.flush();
    expect(forwarder.dropped).toBe(forGood ? 3 : 0);
    expect(seqs()).toEqual(forGood ? [3] : [0, 1, 2, 3]);
    expect(fake.log.frontendDropped).toBe(forGood ? 3 : 0);
  });
});

describe("flushLogs", () => {
  it("times out at 1.5 s", async () => {
    const uninstall = log.installLogForwarder();
    fake.log.stall();
    log.logger.info("slow.entry");
    const outcome = vi.fn();
    log.flushLogs().then(
      () => outcome("resolved"),
      (error: { code: string }) => outcome(error.code),
    );
    await vi.advanceTimersByTimeAsync(1499);
    expect(outcome).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(outcome).toHaveBeenCalledWith("LOG_FLUSH_TIMEOUT");
    fake.log.resume();
    uninstall();
  });

  it("sends what arrived during the first flush and reports a transport error", async () => {
    const uninstall = log.installLogForwarder();
    fake.log.stall();
    log.logger.info("first.entry");
    const flushing = log.flushLogs();
    log.logger.info("second.entry");
    fake.log.resume();
    await flushing;
    expect(fake.log.batches).toEqual([["first.entry"], ["second.entry"]]);

    fake.log.failWith({ code: "LOG_WRITE_FAILED", message: "disk", retryable: true });
    log.logger.info("third.entry");
    await expect(log.flushLogs()).rejects.toMatchObject({ code: "LOG_TRANSPORT_FAILED" });
    expect(log.logForwarderStatus()).toEqual({ dropped: 0, error: "LOG_TRANSPORT_FAILED" });
    uninstall();
  });
});

describe("exit hand-shake", () => {
  it("runs the shutdown hooks, flushes, then finishes", async () => {
    const { registerShutdownHook } = await import("@/bridge");
    const order: string[] = [];
    registerShutdownHook(() => {
      order.push(`hook, sent ${fake.log.entries.length}`);
      throw new Error("sync stop failed");
    });
    fake.handle("finish_diagnostic_shutdown", () => {
      order.push(`finish, sent ${fake.log.entries.length}`);
      return null;
    });
    const uninstall = log.installLogForwarder();
    await settle();
    log.logger.info("last.line");
    fake.emit("quorvel://diagnostic-flush");
    await settle();
    expect(order).toEqual(["hook, sent 0", "finish, sent 1"]);
    expect(fake.log.entries.map((entry) => entry.event)).toEqual(["last.line"]);
    uninstall();
  });

  it("finishes after 1.5 s when the transport stalls", async () => {
    const uninstall = log.installLogForwarder();
    await settle();
    fake.log.stall();
    log.logger.info("last.line");
    fake.emit("quorvel://diagnostic-flush");
    await vi.advanceTimersByTimeAsync(1499);
    expect(fake.log.finished).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.log.finished).toBe(1);
    fake.log.resume();
    uninstall();
  });
});

describe("installLogForwarder", () => {
  it("does nothing outside the shell", () => {
    fake.uninstall();
    const info = console.info;
    const uninstall = log.installLogForwarder();
    expect(console.info).toBe(info);
    uninstall();
    expect(log.logForwarderStatus()).toEqual({ dropped: 0, error: null });
  });

  it("installs once and restores everything on uninstall", async () => {
    const original = console.warn;
    const uninstall = log.installLogForwarder();
    expect(log.installLogForwarder()).not.toBe(uninstall);
    expect(console.warn).not.toBe(original);
    await settle();
    expect(fake.listenerCount("quorvel://diagnostic-flush")).toBe(1);
    log.logger.info("before.uninstall");
    uninstall();
    await settle();
    expect(console.warn).toBe(original);
    expect(fake.listenerCount("quorvel://diagnostic-flush")).toBe(0);
    expect(fake.log.entries.map((entry) => entry.event)).toEqual(["before.uninstall"]);
  });

  it("records console calls by argument type only", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    vi.spyOn(console, "debug").mockImplementation(() => {});
    const uninstall = log.installLogForwarder();
    const error = new RangeError("bad /home/u/x");
    console.info("password: hunter2", 3, null, error);
    console.debug("not recorded");
    expect(info).toHaveBeenCalledWith("password: hunter2", 3, null, error);
    await log.flushLogs();
    expect(fake.log.entries).toHaveLength(1);
    expect(fake.log.entries[0]).toMatchObject({
      level: "info",
      module: "console",
      event: "console.message",
      metadata: {
        arguments: [
          { type: "string" },
          { type: "number" },
          { type: "null" },
          { name: "RangeError", message: "bad [LOCAL_PATH]" },
        ],
      },
    });
    expect(JSON.stringify(fake.log.entries)).not.toContain("hunter2");
    uninstall();
  });

  it("records uncaught errors and rejections and sends error entries at once", async () => {
    const uninstall = log.installLogForwarder();
    window.dispatchEvent(new ErrorEvent("error", { error: new Error("boom"), message: "boom" }));
    const rejection = new Event("unhandledrejection") as Event & { reason: unknown };
    Object.defineProperty(rejection, "reason", { value: "lost" });
    window.dispatchEvent(rejection);
    await settle();
    expect(fake.log.batches).toEqual([["app.unhandled"]]);
    // The second arrived while the first was in flight: the next flush takes it.
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.log.entries.map((entry) => [entry.level, entry.event])).toEqual([
      ["error", "app.unhandled"],
      ["error", "app.unhandledRejection"],
    ]);
    expect(fake.log.entries[0]?.metadata).toMatchObject({ name: "Error", message: "boom" });
    expect(fake.log.entries[1]?.metadata).toEqual({ reason: "lost" });
    uninstall();
  });

  it("flushes at 50 pending entries, every second and when the page is hidden", async () => {
    const uninstall = log.installLogForwarder();
    for (let seq = 0; seq < 49; seq += 1) log.logger.info("many.entries", { seq });
    await settle();
    expect(fake.log.batches).toEqual([]);
    log.logger.info("many.entries", { seq: 49 });
    await settle();
    expect(fake.log.batches.map((batch) => batch.length)).toEqual([50]);

    log.logger.warn("timer.entry");
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.log.batches.map((batch) => batch.length)).toEqual([50, 1]);

    log.logger.info("hidden.entry");
    Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
    await settle();
    delete (document as { visibilityState?: unknown }).visibilityState;
    expect(fake.log.batches.at(-1)).toEqual(["hidden.entry"]);
    uninstall();
  });
});
