// The service region: `serviceRegion.getRegion()` reads `get_service_region`
// once and keeps the promise for the page's lifetime; `openProfiles()` opens the region's account
// pages in the system browser. In a plain browser (tests, development server) there is no shell
// to ask; the region is a loopback default.
import { invokeNative, isDesktopShell } from "@/bridge";

export interface ServiceRegion {
  environment: string;
  // "CN" marks the domestic market.
  region: "CN" | "GLOBAL";
  // The https origin of the account service (scheme and host, no trailing slash).
  base: string;
  source: string;
  ttsEndpoints: string[];
}

export const BROWSER_DEFAULT_REGION: Readonly<ServiceRegion> = Object.freeze({
  environment: "development",
  region: "GLOBAL",
  base: "http://127.0.0.1",
  source: "browser-default",
  ttsEndpoints: [],
});

export function parseServiceRegion(value: unknown): ServiceRegion {
  if (typeof value !== "object" || value === null) {
    throw Object.assign(new Error("The service region is not an object."), { code: "REGION_INVALID" });
  }
  const record = value as Record<string, unknown>;
  const text = (name: string) => (typeof record[name] === "string" ? (record[name] as string) : "");
  const base = text("base").replace(/\/+$/, "");
  if (!base) throw Object.assign(new Error("The service region has no base."), { code: "REGION_INVALID" });
  const endpoints = Array.isArray(record.ttsEndpoints)
    ? record.ttsEndpoints.filter((entry): entry is string => typeof entry === "string")
    : [];
  return {
    environment: text("environment"),
    region: text("region") === "CN" ? "CN" : "GLOBAL",
    base,
    source: text("source"),
    ttsEndpoints: endpoints,
  };
}

let region: Promise<ServiceRegion> | null = null;

async function readRegion(): Promise<ServiceRegion> {
  if (!isDesktopShell()) return { ...BROWSER_DEFAULT_REGION, ttsEndpoints: [] };
  return parseServiceRegion(await invokeNative("get_service_region"));
}

export const serviceRegion = {
  getRegion(): Promise<ServiceRegion> {
    region ??= readRegion();
    return region;
  },
  openProfiles(): Promise<void> {
    return invokeNative("open_service_profiles").then(() => undefined);
  },
};
