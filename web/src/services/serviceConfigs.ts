// The service's runtime configuration, GET "/api/configs"; the frame keeps its `data` as
// "sysConfig" and hands it to whoever listens, so the frame needs to know none of them.
import { apiBase } from "./config";
import { httpClient, type Envelope } from "./httpClient";

export const SYS_CONFIG_KEY = "sysConfig";

export type ServiceConfigsListener = (data: Record<string, unknown>) => void;

const listeners = new Set<ServiceConfigsListener>();
// The configuration this page fetched last: a feature whose code loads later (with its page)
// hears it when it starts listening.
let last: Record<string, unknown> | null = null;

function tell(listener: ServiceConfigsListener, data: Record<string, unknown>): void {
  try {
    listener(data);
  } catch (error) {
    console.error("a service configuration listener failed", error);
  }
}

/** Hears the configuration this page fetched last, at once, and every one fetched from now on; returns the removal. */
export function onServiceConfigs(listener: ServiceConfigsListener): () => void {
  listeners.add(listener);
  if (last) tell(listener, last);
  return () => listeners.delete(listener);
}

export function fetchServiceConfigs(): Promise<Envelope> {
  return httpClient.get<Envelope>(`${apiBase}/configs`);
}

/** Fetches the configuration and stores its `data` under "sysConfig"; the data, or undefined. */
export async function refreshServiceConfigs(): Promise<unknown> {
  const answer = await fetchServiceConfigs();
  if (answer?.data === undefined || answer.data === null) return undefined;
  window.localStorage.setItem(SYS_CONFIG_KEY, JSON.stringify(answer.data));
  if (typeof answer.data === "object") {
    last = answer.data as Record<string, unknown>;
    for (const listener of [...listeners]) tell(listener, last);
  }
  return answer.data;
}
