// The service's runtime configuration, GET "/api/configs"; the frame keeps its `data` as
// "sysConfig" and hands it to whoever listens, so the frame needs to know none of them.
import { apiBase } from "./config";
import { httpClient, type Envelope } from "./httpClient";

export const SYS_CONFIG_KEY = "sysConfig";

export type ServiceConfigsListener = (data: Record<string, unknown>) => void;

const listeners = new Set<ServiceConfigsListener>();

/** Hears every configuration fetched from now on; returns the removal. */
export function onServiceConfigs(listener: ServiceConfigsListener): () => void {
  listeners.add(listener);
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
    for (const listener of [...listeners]) {
      try {
        listener(answer.data as Record<string, unknown>);
      } catch (error) {
        console.error("a service configuration listener failed", error);
      }
    }
  }
  return answer.data;
}
