// The installation's telemetry device (`get_telemetry_device`), asked once; while the shell
// cannot answer, a fallback id kept in local storage stands in for it.
import { invokeNative } from "@/bridge";
import { packageDescription } from "./config";

export interface TelemetryDevice {
  deviceId: string;
  version: string;
  osType: string;
  osVersion: string;
  arch: string;
}

export const TELEMETRY_FALLBACK_KEY = "pcTelemetryFallbackId";

function fallbackId(): string {
  try {
    const stored = window.localStorage.getItem(TELEMETRY_FALLBACK_KEY);
    if (stored) return stored;
  } catch {
    // No storage: a fresh id for this call.
  }
  const created = `pc-${crypto.randomUUID()}`;
  try {
    window.localStorage.setItem(TELEMETRY_FALLBACK_KEY, created);
  } catch {
    // Kept for this call only.
  }
  return created;
}

function fallbackDevice(): TelemetryDevice {
  return {
    deviceId: fallbackId(),
    version: packageDescription.version,
    osType: "unknown",
    osVersion: "unknown",
    arch: "unknown",
  };
}

function text(record: Record<string, unknown>, key: string): string {
  return typeof record[key] === "string" ? (record[key] as string) : "unknown";
}

function parseDevice(value: unknown): TelemetryDevice {
  if (typeof value !== "object" || value === null) throw new TypeError("not a telemetry device");
  const record = value as Record<string, unknown>;
  if (typeof record.deviceId !== "string" || record.deviceId === "") throw new TypeError("no device id");
  return {
    deviceId: record.deviceId,
    version: text(record, "version"),
    osType: text(record, "osType"),
    osVersion: text(record, "osVersion"),
    arch: text(record, "arch"),
  };
}

let device: Promise<TelemetryDevice> | null = null;

export const telemetryDevice = {
  getDevice(): Promise<TelemetryDevice> {
    if (device) return device;
    const asked: Promise<TelemetryDevice> = invokeNative("get_telemetry_device")
      .then(parseDevice)
      .catch(() => {
        if (device === asked) device = null;
        return fallbackDevice();
      });
    device = asked;
    return asked;
  },
};
