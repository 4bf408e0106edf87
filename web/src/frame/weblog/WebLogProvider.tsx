// `WebLogProvider` and `useWebLog`: pages report what users do by short action names; the
// provider turns them into event ids, adds the user's and the device's fields and sends them.
// It sits outside the sign-in state: the user is the stored "user" record, then each
// "globalUserChange".
import { createContext, useCallback, useContext, useEffect, useMemo, useRef } from "react";
import type { ReactNode } from "react";
import { runtimeConfig } from "@/services/config";
import { eventBus } from "@/services/eventBus";
import { telemetryDevice, type TelemetryDevice } from "@/services/telemetryDevice";
import { usePathname } from "../navigation/hooks";
import { lookupAction, showEventOf } from "./actions";
import {
  buildUsageEvent,
  createAnalyticsSender,
  isSilentHost,
  type EventSender,
  type UsageUser,
} from "./events";

export const WEB_LOG_OUTSIDE_PROVIDER = "useWebLog must be used within WebLogProvider";

export interface DynamicAction extends Record<string, unknown> {
  id: string;
  action?: string;
}

export interface WebLogValue {
  logAction: (name: string, action?: string) => void;
  logActionDynamic: (event: DynamicAction) => void;
}

const WebLogContext = createContext<WebLogValue | null>(null);

function storedUser(): UsageUser | null {
  try {
    const value = JSON.parse(window.localStorage.getItem("user") ?? "null") as unknown;
    return typeof value === "object" && value !== null ? (value as UsageUser) : null;
  } catch {
    return null;
  }
}

export interface WebLogProviderProps {
  children?: ReactNode;
  send?: EventSender;
  device?: () => Promise<TelemetryDevice>;
  webLogHosts?: readonly string[];
}

export function WebLogProvider({ children, send, device, webLogHosts }: WebLogProviderProps) {
  const user = useRef<UsageUser | null>(null);
  const sender = useMemo(() => send ?? createAnalyticsSender(), [send]);
  const readDevice = device ?? telemetryDevice.getDevice;
  const hosts = webLogHosts ?? runtimeConfig.webLogHosts;

  useEffect(() => {
    user.current = storedUser();
    const follow = (event: CustomEvent<unknown>) => {
      const detail = event.detail;
      user.current = typeof detail === "object" && detail !== null ? (detail as UsageUser) : null;
    };
    eventBus.on("globalUserChange", follow);
    return () => eventBus.off("globalUserChange", follow);
  }, []);

  const emit = useCallback(
    (event: string | undefined, payload: Record<string, unknown>) => {
      if (!event || isSilentHost(window.location.hostname, hosts)) return;
      const current = user.current;
      void readDevice()
        .then((found) => sender(buildUsageEvent(event, payload, current, found)))
        .catch((error: unknown) => console.error("usage event not sent", error));
    },
    [hosts, readDevice, sender],
  );

  const value = useMemo<WebLogValue>(
    () => ({
      logAction: (name, action) => emit(lookupAction(name), { id: name, action: action ?? "click" }),
      logActionDynamic: ({ id, action, ...extra }) =>
        emit(lookupAction(id), { ...extra, id, action: action ?? "click" }),
    }),
    [emit],
  );

  const pathname = usePathname();
  useEffect(() => {
    const show = showEventOf(pathname);
    if (show) emit(show, { id: show, action: "show" });
  }, [emit, pathname]);

  return <WebLogContext.Provider value={value}>{children}</WebLogContext.Provider>;
}

export function useWebLog(): WebLogValue {
  const value = useContext(WebLogContext);
  if (!value) throw new Error(WEB_LOG_OUTSIDE_PROVIDER);
  return value;
}
