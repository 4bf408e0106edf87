// Speech URLs: regions, the host override's normal form, configured endpoints, token endpoints,
// the device region and the logged form of a URL (never with its query, which holds the token).
import { SYNTHESIS_PATH, type SpeechSettings } from "./settings";

export const TTS_REGION_DOMESTIC = "domestic";
export const TTS_REGION_OVERSEAS = "overseas";
export type TtsRegion = typeof TTS_REGION_DOMESTIC | typeof TTS_REGION_OVERSEAS;

export const MAX_TTS_ENDPOINTS = 3;
export const INVALID_URL_TEXT = "[invalid-websocket-url]";
export const REGION_NOT_CONFIGURED = "TTS service region has not been configured";

/** "CN" is the domestic region, "GLOBAL" the overseas one. */
export function getTTSAccessRegion(serviceRegion: string): TtsRegion {
  if (serviceRegion === "CN") return TTS_REGION_DOMESTIC;
  if (serviceRegion === "GLOBAL") return TTS_REGION_OVERSEAS;
  throw new Error(`Unsupported service region: ${serviceRegion}`);
}

export function otherRegion(region: TtsRegion): TtsRegion {
  return region === TTS_REGION_DOMESTIC ? TTS_REGION_OVERSEAS : TTS_REGION_DOMESTIC;
}

/** UTC+8 is the domestic region; any other offset (minutes, as `getTimezoneOffset`) overseas. */
export function getTTSDeviceRegion(timezoneOffset: number = new Date().getTimezoneOffset()): TtsRegion {
  return timezoneOffset === -480 ? TTS_REGION_DOMESTIC : TTS_REGION_OVERSEAS;
}

const WS_SCHEME = /^wss?:\/\//i;

/** The configured endpoints: trimmed, WebSocket URLs only, no duplicates, at most three. */
export function normalizeEndpointList(urls: readonly unknown[]): string[] {
  const out: string[] = [];
  for (const entry of urls) {
    if (typeof entry !== "string") continue;
    const url = entry.trim();
    if (!WS_SCHEME.test(url) || out.includes(url)) continue;
    out.push(url);
    if (out.length === MAX_TTS_ENDPOINTS) break;
  }
  return out;
}

/** A host override (or configured endpoint) as a WebSocket URL with the synthesis path. */
export function normalizeHost(host: string): string {
  let url = host.trim().replace(/^http/i, "ws");
  if (!WS_SCHEME.test(url)) url = `wss://${url}`;
  url = url.replace(/\/+$/, "");
  return url.includes("/wapi/") ? url : `${url}${SYNTHESIS_PATH}`;
}

export function urlWithToken(url: string, token: string | null): string {
  if (!token) return url;
  const target = new URL(url);
  target.searchParams.set("authorization", token);
  return target.toString();
}

/** Protocol, host and path only. */
export function urlForLog(url: string): string {
  try {
    const parsed = new URL(url);
    return `${parsed.protocol}//${parsed.host}${parsed.pathname}`;
  } catch {
    return INVALID_URL_TEXT;
  }
}

export function needsNoToken(url: string, hostOverride: string): boolean {
  return /demo/i.test(hostOverride) || /demo/i.test(url);
}

/** The region's URL, the override's, or the demonstration one in forced-default mode. */
export function getWebSocketUrl(
  settings: SpeechSettings,
  token: string | null,
  region: string,
  forcedDefault: boolean,
  hostOverride = "",
): string {
  if (region !== TTS_REGION_DOMESTIC && region !== TTS_REGION_OVERSEAS) {
    throw new Error(`Unsupported TTS region: ${region}`);
  }
  let url: string;
  if (hostOverride) url = normalizeHost(hostOverride);
  else if (forcedDefault) url = settings.demoUrl;
  else url = region === TTS_REGION_DOMESTIC ? settings.domesticUrl : settings.overseasUrl;
  return needsNoToken(url, hostOverride) ? url : urlWithToken(url, token);
}

/** The token endpoint that serves the WebSocket URL. */
export function resolveTokenUrl(settings: SpeechSettings, wsUrl: string): string {
  try {
    const parsed = new URL(wsUrl);
    const hostPort = parsed.port ? `${parsed.hostname}:${parsed.port}` : parsed.hostname;
    if (hostPort === settings.gatewayHost) return settings.gatewayTokenUrl;
    if (parsed.hostname.endsWith(".cn")) return settings.domesticTokenUrl;
  } catch {
    // An unparsable URL takes the overseas endpoint.
  }
  return settings.overseasTokenUrl;
}

function hostName(url: string): string {
  try {
    return new URL(url).hostname;
  } catch {
    return "";
  }
}

export function endpointRegion(url: string, preferred: TtsRegion): TtsRegion {
  const host = hostName(url);
  if (host.endsWith(".cn")) return TTS_REGION_DOMESTIC;
  if (host.includes(".ai") || host.includes("quorvelai")) return TTS_REGION_OVERSEAS;
  return preferred;
}

export const REGION_LABEL: Readonly<Record<TtsRegion, string>> = Object.freeze({
  domestic: "国内",
  overseas: "国外",
});

/** "国内1", "国外2": the region's label and the endpoint's place among that region's endpoints. */
export function endpointLabel(url: string, endpoints: readonly string[], preferred: TtsRegion): string {
  const region = endpointRegion(url, preferred);
  const place = endpoints.filter((entry) => endpointRegion(entry, preferred) === region).indexOf(url) + 1;
  return `${REGION_LABEL[region]}${place}`;
}
