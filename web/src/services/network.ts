// What the page knows of its network, and the connectivity probe of read-aloud diagnostics.
import { probeTargets } from "./config";
import { serviceRegion } from "./serviceRegion";

interface Connection {
  type?: string;
  effectiveType?: string;
  downlink?: number;
  rtt?: number;
  saveData?: boolean;
}

function connection(): Connection | undefined {
  if (typeof navigator === "undefined") return undefined;
  return (navigator as Navigator & { connection?: Connection }).connection;
}

function online(): boolean {
  return typeof navigator === "undefined" || navigator.onLine !== false;
}

export interface NetworkInfo {
  netCarrier: string;
  netType: string;
  VPN: number;
}

export function networkInfo(): NetworkInfo {
  const link = connection();
  return {
    netCarrier: "",
    netType: link?.type || link?.effectiveType || (online() ? "online" : "offline"),
    VPN: 0,
  };
}

export const PROBE_TIMEOUT_MS = 3000;

export interface ProbeResult {
  pingTarget: string;
  pingTime: string;
  success: boolean;
  responseType?: string;
  status?: number;
  timedOut?: boolean;
  error?: string;
}

export interface ProbeOptions {
  fetch?: typeof fetch;
  now?: () => number;
}

/** One no-cors request to the region's probe target, aborted after 3 s. */
export async function probeNetwork(region?: string, options: ProbeOptions = {}): Promise<ProbeResult> {
  const send = options.fetch ?? fetch;
  const now = options.now ?? Date.now;
  const target = new URL(region === "CN" ? probeTargets.domestic : probeTargets.global);
  const started = now();
  target.searchParams.set("tts_ping", String(started));
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), PROBE_TIMEOUT_MS);
  const result: ProbeResult = { pingTarget: target.host, pingTime: "", success: false };
  try {
    const response = await send(target.href, {
      mode: "no-cors",
      cache: "no-store",
      signal: controller.signal,
    });
    result.responseType = response.type;
    const readable = response.type !== "opaque";
    if (readable) result.status = response.status;
    result.success = !readable || (response.status >= 200 && response.status <= 399);
  } catch (error) {
    if (controller.signal.aborted) result.timedOut = true;
    const named = error as { name?: unknown; message?: unknown };
    result.error = `${String(named?.name ?? "Error")}: ${String(named?.message ?? error)}`;
  } finally {
    clearTimeout(timer);
  }
  result.pingTime = `${Math.round(now() - started)}ms`;
  console.info("[TTS网络探测] 结果", result, online());
  return result;
}

export interface NetworkReport {
  vpn: boolean;
  netStatus: string;
  pingTime: ProbeResult;
  region: string;
  networkDetail: Partial<Connection> & { online: boolean };
}

function netStatus(link: Connection | undefined): string {
  if (!online()) return "无网络";
  if (link?.type === "wifi") return "wifi";
  if (link?.type === "cellular") return link.effectiveType || "cellular";
  if (link?.type) return link.type;
  return "online";
}

/** The fuller form of the probe that reports carry. */
export async function probeNetworkReport(options: ProbeOptions = {}): Promise<NetworkReport> {
  const region = await serviceRegion
    .getRegion()
    .then((value) => value.region as string)
    .catch(() => "unknown");
  const link = connection();
  const detail: NetworkReport["networkDetail"] = { online: online() };
  for (const key of ["type", "effectiveType", "downlink", "rtt", "saveData"] as const) {
    if (link?.[key] !== undefined) (detail as Record<string, unknown>)[key] = link[key];
  }
  return {
    vpn: link?.type === "vpn",
    netStatus: netStatus(link),
    pingTime: await probeNetwork(region, options),
    region,
    networkDetail: detail,
  };
}
