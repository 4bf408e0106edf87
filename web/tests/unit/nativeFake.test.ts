import { afterEach, describe, expect, it } from "vitest";
import {
  dumpDouble,
  installNativeFake,
  judgeDiagnosticBatch,
  nativeEntryBytes,
  SESSION_ID,
} from "../support/nativeFake";

const entry = (overrides: Record<string, unknown> = {}) => ({
  timestamp: "2026-12-16T06:00:00.000Z",
  level: "info",
  source: "frontend",
  module: "app",
  event: "app.test",
  metadata: {},
  ...overrides,
});
const batch = (entries: unknown[], extra: Record<string, unknown> = {}) =>
  JSON.stringify({ entries, dropped: 0, ...extra });
const invalid = (code: string) => ({
  code,
  message: "Diagnostic logging operation failed.",
  retryable: false,
});

describe("the fake session log's batch rules", () => {
  // `{"pad":""}` in place of `{}` adds 8 bytes.
  const base = nativeEntryBytes(entry());
  const sized = (bytes: number) => entry({ metadata: { pad: "x".repeat(bytes - base - 8) } });

  it("counts the session id the native side adds", () => {
    expect(base).toBe(new TextEncoder().encode(JSON.stringify(entry())).length + 15);
    expect(nativeEntryBytes(sized(8192))).toBe(8192);
  });

  it.each([
    ["a valid batch", batch([entry(), entry({ operationId: "3F2B8C1E-6A4D-4E8F-9B2A-1C3D5E7F9A0B" })]), null],
    ["1,024 entries", batch(Array(1024).fill(entry())), null],
    ["1,025 entries", batch(Array(1025).fill(entry())), invalid("LOG_INVALID_BATCH")],
    ["an entry of 8,192 bytes", batch([sized(8192)]), null],
    ["an entry of 8,193 bytes", batch([sized(8193)]), invalid("LOG_INVALID_ENTRY")],
    ["a batch over 262,144 bytes", batch(Array(33).fill(sized(8000))), invalid("LOG_INVALID_BATCH")],
    ["an event of 129 characters", batch([entry({ event: "e".repeat(129) })]), invalid("LOG_INVALID_ENTRY")],
    ["a module with a blank", batch([entry({ module: "a b" })]), invalid("LOG_INVALID_ENTRY")],
    ["a non-UUID operation id", batch([entry({ operationId: "op-1" })]), invalid("LOG_INVALID_ENTRY")],
    ["a null operation id", batch([entry({ operationId: null })]), null],
    ["a native source", batch([entry({ source: "native" })]), invalid("LOG_INVALID_ENTRY")],
    [
      "a timestamp without zone",
      batch([entry({ timestamp: "2026-12-16T06:00:00" })]),
      invalid("LOG_INVALID_ENTRY"),
    ],
    ["February 30", batch([entry({ timestamp: "2026-02-30T06:00:00Z" })]), invalid("LOG_INVALID_ENTRY")],
    [
      "an unknown level",
      batch([entry({ level: "log" })]),
      "invalid args `entries` for command `append_diagnostic_logs`: invalid type: a sequence, expected a sequence of log entries",
    ],
    [
      "an unknown member",
      batch([entry({ extra: 1 })]),
      "invalid args `entries` for command `append_diagnostic_logs`: invalid type: a sequence, expected a sequence of log entries",
    ],
    [
      "a lone surrogate",
      batch([entry({ metadata: { text: "\uD800" } })]),
      "command append_diagnostic_logs missing required key entries",
    ],
    [
      "no entries",
      JSON.stringify({ dropped: 1 }),
      "command append_diagnostic_logs missing required key entries",
    ],
    [
      "a negative dropped total",
      batch([entry()], { dropped: -1 }),
      "invalid args `dropped` for command `append_diagnostic_logs`: invalid value: integer `-1`, expected u64",
    ],
  ])("%s", (_name, args, error) => {
    const verdict = judgeDiagnosticBatch(args);
    if (error === null) expect(verdict.ok).toBe(true);
    else expect(verdict).toEqual({ ok: false, error });
  });

  it("stamps its session id and keeps the dropped total", () => {
    const verdict = judgeDiagnosticBatch(batch([entry()], { dropped: 5 }));
    expect(verdict).toMatchObject({
      ok: true,
      dropped: 5,
      entries: [{ event: "app.test", sessionId: SESSION_ID }],
    });
  });

  it.each([
    [1.5, "1.5"],
    [100.25, "100.25"],
    [1e-7, "1e-07"],
    [0.00001, "1e-05"],
    [0.0001, "0.0001"],
    [1e21, "1e+21"],
    [2 ** 64, "1.8446744073709552e+19"],
    [123456789012345.6, "123456789012345.6"],
    [-2.5e-300, "-2.5e-300"],
  ])("writes the double %d as nlohmann does: %s", (value, text) => {
    expect(dumpDouble(value)).toBe(text);
  });
});

describe("installNativeFake", () => {
  let uninstall = () => {};
  afterEach(() => uninstall());

  it("answers scripted commands and dispatches events", async () => {
    const fake = installNativeFake({ echo: (args: unknown) => args });
    uninstall = fake.uninstall;
    const native = window.__QUORVEL_NATIVE__;
    await expect(native?.call("echo", '{"a":1}')).resolves.toBe('{"a":1}');
    await expect(native?.call("missing", "{}")).rejects.toBe("Command missing not found");
    const seen: string[] = [];
    const unlisten = await native?.listen("quorvel://x", (payload) => seen.push(payload));
    fake.emit("quorvel://x", { n: 1 });
    fake.emit("quorvel://x");
    unlisten?.();
    fake.emit("quorvel://x", 2);
    expect(seen).toEqual(['{"n":1}', "null"]);
    expect(fake.callsOf("echo")).toEqual([
      { command: "echo", argsText: '{"a":1}', args: { a: 1 }, binary: false },
    ]);
    fake.uninstall();
    expect(window.__QUORVEL_NATIVE__).toBeUndefined();
  });
});
