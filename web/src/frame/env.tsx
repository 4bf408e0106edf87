// `EnvProvider` and `useEnv`, with the service region and the service's runtime configuration
// ("/api/configs", kept as "sysConfig"). The app services (`envConfig`, `appService`,
// `appGuestService`) join with the browser-side store.
import { createContext, useContext, useEffect, useMemo } from "react";
import type { ReactNode } from "react";
import { isDesktopShell } from "@/bridge";
import { eventBus } from "@/services/eventBus";
import { refreshServiceConfigs } from "@/services/serviceConfigs";
import type { ServiceRegion } from "@/services/serviceRegion";

export interface EnvValue {
  serviceRegion: ServiceRegion;
  // True when the region is "CN" (the domestic market).
  domestic: boolean;
}

const EnvContext = createContext<EnvValue | null>(null);

export const VISITOR_UUID_KEY = "visitorUuid";

// "visitorUuid" is created once as "web-" followed by a random UUID.
export function ensureVisitorUuid(): string {
  try {
    const existing = window.localStorage.getItem(VISITOR_UUID_KEY);
    if (existing) return existing;
    const created = `web-${crypto.randomUUID()}`;
    window.localStorage.setItem(VISITOR_UUID_KEY, created);
    return created;
  } catch (error) {
    console.error("failed to keep the visitor id", error);
    return "";
  }
}

export function EnvProvider({ region, children }: { region: ServiceRegion; children?: ReactNode }) {
  useEffect(() => {
    ensureVisitorUuid();
    // Service access needs the shell's request context; a plain browser has none.
    if (!isDesktopShell()) return;
    const refresh = () => {
      // The HTTP layer has already printed and reported a failure.
      refreshServiceConfigs().catch(() => undefined);
    };
    refresh();
    eventBus.on("globalUserChange", refresh);
    return () => eventBus.off("globalUserChange", refresh);
  }, []);
  const value = useMemo<EnvValue>(
    () => ({ serviceRegion: region, domestic: region.region === "CN" }),
    [region],
  );
  return <EnvContext.Provider value={value}>{children}</EnvContext.Provider>;
}

export function useEnv(): EnvValue {
  const value = useContext(EnvContext);
  if (!value) throw new Error("useEnv must be used within EnvProvider");
  return value;
}
