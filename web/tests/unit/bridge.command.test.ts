import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { invokeCommand, invokeNative, isDesktopShell, TRACED_COMMANDS } from "@/bridge";
import { installLogForwarder, logger, setLogSink, type LogEntry } from "@/log";
import { installNativeFake, type NativeFake } from "../support/nativeFake";

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

let fake: NativeFake;
let entries: LogEntry[];

beforeEach(() => {
  fake = installNativeFake();
  entries = [];
  setLogSink((entry) => entries.push(entry));
});

afterEach(() => {
  setLogSink(null);
  fake.uninstall();
});

const nativeError = { code: "AUTH_NETWORK_FAILED", message: "offline", retryable: true };
const outcomes: Array<{ name: string; error?: unknown; errorCode?: string }> = [
  { name: "success" },
  { name: "native error", error: nativeError, errorCode: "AUTH_NETWORK_FAILED" },
  { name: "plain text error", error: "window busy", errorCode: "NATIVE_COMMAND_FAILED" },
];

describe("invokeCommand", () => {
  const cases = Object.entries(TRACED_COMMANDS).flatMap(([command, group]) =>
    outcomes.map((outcome) => ({ command, group, ...outcome })),
  );

  it.each(cases)(
    "$command ($name) is traced as $group.$command",
    async ({ command, group, error, errorCode }) => {
      fake.handle(command, () => (errorCode ? Promise.reject(error) : { ok: 1 }));
      const call = invokeCommand(command, { profileId: "p1", operationId: "caller-chosen" });
      if (errorCode === undefined) await expect(call).resolves.toEqual({ ok: 1 });
      else await expect(call).rejects.toBe(error);

      const [sent] = fake.callsOf(command);
      const operationId = (sent?.args as { operationId: string }).operationId;
      expect(operationId).toMatch(UUID);
      expect(sent?.args).toEqual({ profileId: "p1", operationId });

      const traced = entries.filter((entry) => entry.event === `${group}.${command}`);
      expect(
        traced.map((entry) => [entry.level, entry.module, entry.operationId, entry.metadata.status]),
      ).toEqual([
        ["info", group, operationId, "started"],
        [errorCode ? "error" : "info", group, operationId, errorCode ? "failed" : "succeeded"],
      ]);
      const finished = traced[1]?.metadata ?? {};
      expect(Number.isInteger(finished.elapsedMs)).toBe(true);
      expect(finished.errorCode).toBe(errorCode);
    },
  );

  it("gives every call a fresh operation id", async () => {
    fake.handle("check_update", () => null);
    await invokeCommand("check_update");
    await invokeCommand("check_update", { operationId: "00000000-0000-4000-8000-000000000000" });
    const ids = fake
      .callsOf("check_update")
      .map((call) => (call.args as { operationId: string }).operationId);
    expect(new Set(ids).size).toBe(2);
    expect(ids).not.toContain("00000000-0000-4000-8000-000000000000");
  });

  it.each([
    ["get_api_session", { profileId: "p1" }, { profileId: "p1" }],
    ["desktop_ui_ready", { generation: 3 }, { generation: 3 }],
    ["get_auth_state", [1, 2], [1, 2]],
    ["check_update", new Uint8Array([1, 2]).buffer, [1, 2]],
    ["check_update", new Uint8Array([7]), [7]],
  ])("%s with %o passes through untraced", async (command, args, sentArgs) => {
    fake.handle(command, () => "done");
    await expect(invokeCommand(command, args)).resolves.toBe("done");
    expect(fake.callsOf(command).map((call) => call.args)).toEqual([sentArgs]);
    expect(entries).toEqual([]);
  });

  it.each(["install_update", "prepare_for_update"])(
    "flushes the log forwarder before %s",
    async (command) => {
      setLogSink(null);
      const uninstall = installLogForwarder();
      try {
        logger.info("update.ready", { version: "1.2.0" });
        fake.handle(command, () => null);
        await invokeCommand(command);
        const order = fake.calls.map((call) => call.command);
        expect(order.indexOf("append_diagnostic_logs")).toBeGreaterThanOrEqual(0);
        expect(order.indexOf("append_diagnostic_logs")).toBeLessThan(order.indexOf(command));
        expect(fake.log.entries.map((entry) => entry.event)).toEqual(["update.ready", `update.${command}`]);
      } finally {
        uninstall();
      }
    },
  );

  it("runs the command when the flush before it fails", async () => {
    setLogSink(null);
    const uninstall = installLogForwarder();
    try {
      fake.log.failWith({ code: "LOG_WRITE_FAILED", message: "disk", retryable: true });
      logger.info("update.ready");
      fake.handle("install_update", () => null);
      await expect(invokeCommand("install_update")).resolves.toBeNull();
    } finally {
      uninstall();
    }
  });
});

describe("invokeNative", () => {
  it("parses JSON results, passes bytes and error values unchanged", async () => {
    const bytes = new Uint8Array([1, 2, 3]);
    const failure = { code: "EXTERNAL_FILE_SIZE", message: "too large", retryable: false };
    fake
      .handle("get_telemetry_device", () => ({ version: "1.1.0" }))
      .handle("prepare_feedback_diagnostic_logs", () => bytes)
      .handle("read_external_file", () => Promise.reject(failure));
    await expect(invokeNative("get_telemetry_device")).resolves.toEqual({ version: "1.1.0" });
    const archive = await invokeNative<ArrayBuffer>("prepare_feedback_diagnostic_logs");
    expect(Array.from(new Uint8Array(archive))).toEqual([1, 2, 3]);
    await expect(invokeNative("read_external_file", { token: "t" })).rejects.toBe(failure);
    await expect(invokeNative("no_such_command")).rejects.toBe("Command no_such_command not found");
  });

  it("refuses outside the shell", async () => {
    fake.uninstall();
    expect(isDesktopShell()).toBe(false);
    await expect(invokeNative("get_auth_state")).rejects.toMatchObject({ code: "DESKTOP_SHELL_UNAVAILABLE" });
  });
});
