// Usage events as they leave the page: the common fields of the user and the device, the rule
// that keeps them off listed hosts, and our analytics client, one JSON POST per event to the
// build's analytics endpoint (this computer unless a build names another).
import type { TelemetryDevice } from "@/services/telemetryDevice";

export const ANALYTICS_ENDPOINT: string = (() => {
  const value: unknown = import.meta.env.VITE_QV_ANALYTICS_ENDPOINT;
  return typeof value === "string" && value.trim() !== ""
    ? value.trim()
    : "https://localhost/analytics/events";
})();

export interface UsageUser {
  userId?: string | number;
  email?: unknown;
}

export interface UsageEvent {
  /** The analytics event name (the table's id). */
  event: string;
  /** The analytics user id: the device. */
  userId: string;
  userProperties: { channel: "pc"; palvex_id: string | null };
  properties: Record<string, unknown>;
}

function userIdOf(user: UsageUser | null): string | null {
  const id = user?.userId;
  if (typeof id === "number") return String(id);
  return typeof id === "string" && id !== "" ? id : null;
}

export function buildUsageEvent(
  event: string,
  payload: Record<string, unknown>,
  user: UsageUser | null,
  device: TelemetryDevice,
): UsageEvent {
  const palvexId = userIdOf(user);
  const email = typeof user?.email === "string" ? user.email.replaceAll("@", "*") : "";
  return {
    event,
    userId: device.deviceId,
    userProperties: { channel: "pc", palvex_id: palvexId },
    properties: {
      action: "click",
      ...payload,
      palvexId,
      uuid: device.deviceId,
      platform: "pc",
      channel: "pc",
      email,
      version: device.version,
      ua: `PC/${device.version}`,
      os_type: device.osType,
      os_version: device.osVersion,
      device_arch: device.arch,
      device_model: "unknown",
      device_brand: "unknown",
    },
  };
}

/** Events are not sent from a listed host (a page served where they would only add noise). */
export function isSilentHost(hostname: string, webLogHosts: readonly string[]): boolean {
  return webLogHosts.includes(hostname);
}

export type EventSender = (event: UsageEvent) => Promise<void>;

/** Posts one event as JSON, without cookies; a refused answer is a failure. */
export function createAnalyticsSender(
  endpoint: string = ANALYTICS_ENDPOINT,
  transport: typeof fetch = (input, init) => fetch(input, init),
): EventSender {
  return async (event) => {
    const response = await transport(endpoint, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(event),
      credentials: "omit",
      keepalive: true,
    });
    if (!response.ok) throw new Error(`usage event refused: HTTP ${response.status}`);
  };
}
